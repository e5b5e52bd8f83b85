// The command-line frame: RunTWCLI and the dispatcher.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/flags.h"
#include "platform/io.h"

#include "app/core/cli_flags.h"
#include "app/core/output.h"
#include "app/core/program_version.h"

namespace tw {

struct globalCLIOptions {
  bool strict = false;
  bool verbose = false;
  bool explain = false;
  bool json = false;
};

// The download engine's command line, replaceable: (arguments, stdout, stderr) -> exit code.
using DownloadCLIFunc = std::function<int(const std::vector<std::string>&, Writer&, Writer&)>;
extern DownloadCLIFunc runDownloadCLI;

// The management routers and the handlers they reach.
Error runCLIService(const std::vector<std::string>& args);
Error runCLIInstaller(const std::vector<std::string>& args);
Error runCLIAuth(const std::vector<std::string>& args);
Error runCLICache(const std::vector<std::string>& args);
Error runCLIInstallCommand(const std::vector<std::string>& args, const std::string& commandName, bool legacy);
Error runCLIUninstallCommand(const std::vector<std::string>& args, const std::string& commandName);
Error runCLIServiceUpgrade(const std::vector<std::string>& args);
Error runCLIInstallerMenu(const std::vector<std::string>& args);
Error runCLIServiceInstall(const std::vector<std::string>& args);
Error runCLIInstallerInstall(const std::vector<std::string>& args);
Error runCLIServiceUninstall(const std::vector<std::string>& args);
Error runCLIInstallerUninstall(const std::vector<std::string>& args);
Error runCLIVersion();

// The deprecated command words and their rewrites.
struct compatibilityCommandDescriptor {
  std::string Name;
  std::string Replacement;
  std::string Status;
  std::string ReplacementUsage;
  bool preserveLegacy = false;
  bool dropVerboseFlags = false;
};
const std::vector<compatibilityCommandDescriptor>& compatibilityCommandCatalog();
std::vector<std::string> resolveCompatibilityCommand(const std::vector<std::string>& args,
                                                     const compatibilityCommandDescriptor** matched);

// Runs one command; `args` are the process arguments without the program name.
Error RunTWCLI(const std::vector<std::string>& args);

bool commandRequestsJSON(const std::vector<std::string>& args);

Error dispatchTWCLI(const std::vector<std::string>& args, const globalCLIOptions& options, bool jsonOutput);

}  // namespace tw
