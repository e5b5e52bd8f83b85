// The entry points of the other subsystems that the frame dispatches to.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/flags.h"

namespace tw {

// Service management.
Error runCLIStatus(const std::vector<std::string>& args);
Error runCLIDoctor(const std::vector<std::string>& args);
Error runCLIAdmin(const std::vector<std::string>& args);
Error runCLILoginWithUsage(const std::string& flagName, const std::string& usage, const std::vector<std::string>& args);
Error runCLILogoutWithUsage(const std::string& flagName, const std::string& usage, const std::vector<std::string>& args);
Error runCLIAuthLogin(const std::vector<std::string>& args);
Error runCLIAuthLogout(const std::vector<std::string>& args);
Error runCLIAuthStatus(const std::vector<std::string>& args);

// Tool acceleration.
Error runToolCommand(const Context& ctx, const std::string& tool, const std::vector<std::string>& args);
Error explainToolCommand(const std::string& tool, const std::vector<std::string>& args, bool jsonOutput);
// The minimum tool version that network acceleration requires ("" for none).
std::string toolMinimumVersion(const std::string& tool);

// Docker acceleration: the front end with the process-wide Docker runner.
struct dockerCommandOptions {
  bool strict = false;
  bool verbose = false;
  bool explain = false;
};
Error runDockerCommand(const Context& ctx, const std::vector<std::string>& args, const dockerCommandOptions& options);
Error explainDockerCommand(const std::vector<std::string>& args, bool jsonOutput, bool strict);

// Scoop workflows and verified runtimes.
Error runScoopCommand(const Context& ctx, const std::vector<std::string>& args, bool explain, bool jsonOutput);
Error runRuntimeCommand(const Context& ctx, const std::vector<std::string>& args, bool jsonOutput);
int RunRuntimeWatchdog(const std::vector<std::string>& args);

// The Scoop doctor behind `doctor scoop`; `args` are the words after "scoop".
Error runScoopDoctor(const std::vector<std::string>& args);

// WinGet workflows.
Error runWingetCommand(const std::vector<std::string>& args, bool explain, bool jsonOutput);

}  // namespace tw
