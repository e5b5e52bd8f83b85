// `tw-cli scoop`: the front of the Scoop workflows.
#pragma once

#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// Picks the work by the first word ("install", "download", "update",
// "bucket", "bootstrap") and hands the rest to its parser; `explain` is the
// global "--explain".
Error runScoopCommand(const Context& ctx, const std::vector<std::string>& args, bool explain, bool jsonOutput);

}  // namespace tw
