// The handlers of the command table: one per first word, each calling its
// subsystem's entry point with what that entry needs from the call.
#pragma once

#include <string>

#include "app/frame/command_table.h"
#include "platform/error.h"

namespace tw {

Error runToolWord(const commandCall& call);
Error runDockerWord(const commandCall& call);
Error runScoopWord(const commandCall& call);
Error runRuntimeWord(const commandCall& call);
Error runWingetWord(const commandCall& call);
Error runDownloadWord(const commandCall& call);
Error runStatusWord(const commandCall& call);
Error runDoctorWord(const commandCall& call);
Error runAdminWord(const commandCall& call);
Error runAuthWord(const commandCall& call);
Error runCacheWord(const commandCall& call);
Error runServiceWord(const commandCall& call);
Error runInstallerWord(const commandCall& call);
Error runVersionWord(const commandCall& call);

// The targets `help doctor <word>` documents: the tool words and "scoop".
bool documentedDoctorTarget(const std::string& word);

}  // namespace tw
