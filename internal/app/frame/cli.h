// The command-line frame: the process-wide output state, RunTWCLI and the
// dispatcher.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/flags.h"
#include "platform/io.h"

namespace tw {

// Process-wide output state. Set at start-up; RunTWCLI switches cliJSONMode,
// readinessOutput and dockerDiagnostics for one command and restores them.
extern Writer* cliOutput;          // results, help, JSON documents
extern Writer* cliErrorOutput;     // JSON errors, deprecation warnings
extern Writer* readinessOutput;    // readiness lines (discarded in JSON mode)
extern Writer* dockerDiagnostics;  // Docker front end lines (discarded in JSON mode)
extern Writer* healthStatusOutput; // health progress and status lines
extern Writer* loginOutput;        // the auth commands
extern Writer* adminOutput;
extern Writer* adminErrorOutput;
extern bool cliJSONMode;

// Writes `line` and a newline on cliOutput: the progress and result lines of
// the service commands. A failed write does not fail the command.
void sayLine(std::string_view line);

struct globalCLIOptions {
  bool strict = false;
  bool verbose = false;
  bool explain = false;
  bool json = false;
};

// The download engine's command line, replaceable: (arguments, stdout, stderr) -> exit code.
using DownloadCLIFunc = std::function<int(const std::vector<std::string>&, Writer&, Writer&)>;
extern DownloadCLIFunc runDownloadCLI;

// Program identity.
extern const char* const Version;
extern const char* const BuildCommit;
extern const char* const BuildNumber;

// Set only while the command catalog collects a handler's declared flags:
// parseCLIFlags then hands the flag set over instead of parsing.
using HelpFlagCapture = std::function<void(const FlagSet&)>;
extern HelpFlagCapture captureHelpFlags;

// Parses a management command's flags: flag errors become INVALID_ARGUMENT
// with the flag set's help command; a help request prints the usage listing
// on cliOutput and returns the help sentinel, which the frame turns into
// success. Every handler with flags calls this before any other work.
Error parseCLIFlags(FlagSet& fs, const std::vector<std::string>& args);

// Whether the error is, or wraps, the help sentinel of parseCLIFlags.
bool isCLIHelpRequest(const Error& err);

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
