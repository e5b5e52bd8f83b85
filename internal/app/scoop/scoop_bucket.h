// `tw-cli scoop bucket update`: fast-forwards one Git-backed Scoop bucket,
// with the fetch routed through the gateway's GitHub mirror by two
// configuration assignments on Git's own command line. The user's Git
// configuration and the bucket's remote URL are never written.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/tools/tool_command.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// `args` are the words after "bucket", beginning with "update".
Error runScoopBucketCommand(const Context& ctx, const std::vector<std::string>& args, bool jsonOutput);

// The `git pull --ff-only` of one bucket directory. Command policy
// "required" rewrites the public GitHub address to the mirror on `port` and
// switches Git's proxy off; "none" adds nothing.
Expected<toolCommand> buildScoopBucketUpdateCommand(const std::string& bucketRoot, const std::string& policy,
                                                    const std::string& port);

// Runs the bucket's Git command. Default: packageToolRunner's Run.
extern std::function<Error(const Context&, const toolCommand&)> runScoopBucketGit;

}  // namespace tw
