// Entry points whose subsystems are not part of this build yet. Each parses
// the flags its command declares (the catalog lists them) and then reports
// that the command is not available; none of them reports success.
#include "app/cli.h"
#include "app/cli_failure.h"
#include "app/cli_handlers.h"
#include "app/service_options.h"
#include "app/tool_doctor.h"
#include "platform/strings.h"

namespace tw {
namespace {

// Every stub fails here as OPERATION_FAILED with no cause and no next command, so makeCLIFailure
// gives it exit code 1.
Error notAvailable(const std::string& what) {
  return cliError("OPERATION_FAILED", what + " is not available in this build");
}

}  // namespace

// Flags are parsed first, so --help still prints the usage and a bad flag still yields
// INVALID_ARGUMENT, both before the unavailable report.
Error runCLIStatus(const std::vector<std::string>& args) {
  FlagSet fs("status");
  bool json = false;
  fs.boolVar(&json, "json", false, "print machine-readable JSON");
  if (Error e = parseCLIFlags(fs, args)) return e;
  return notAvailable("tw-cli status");
}

Error runCLIDoctor(const std::vector<std::string>& args) {
  // A first word that is empty or does not start with '-' names a tool: scoop is reported
  // unavailable and any other goes to runToolDoctor; a command line that starts with flags reaches
  // the general doctor below.
  if (!args.empty() && (args[0].empty() || !hasPrefix(args[0], "-"))) {
    if (args[0] == "scoop") return notAvailable("tw-cli doctor scoop");
    return runToolDoctor(args);
  }
  FlagSet fs("doctor");
  bool fix = false, json = false;
  fs.boolVar(&fix, "fix", false, "attempt to start or repair Tarnwick");
  fs.boolVar(&json, "json", false, "print machine-readable readiness checks");
  if (Error e = parseCLIFlags(fs, args)) return e;
  return notAvailable("tw-cli doctor");
}

Error runDockerCommand(const Context&, const std::vector<std::string>&, const dockerCommandOptions&) {
  return notAvailable("tw-cli docker");
}
Error explainDockerCommand(const std::vector<std::string>&, bool, bool) {
  return notAvailable("tw-cli --explain docker");
}

// Gives callers a null flag set for download.
std::unique_ptr<FlagSet> downloadCommandFlagSet() { return nullptr; }
// Reports only through the error writer and returns 40; standard output and the arguments are not
// touched.
int runDownloadCommandLine(const std::vector<std::string>&, Writer&, Writer& err) {
  (void)err.write("tw-cli download: not available in this build\n");
  return 40;
}

Error runScoopCommand(const Context&, const std::vector<std::string>&, bool, bool) {
  return notAvailable("tw-cli scoop");
}
Error runRuntimeCommand(const Context&, const std::vector<std::string>&, bool) {
  return notAvailable("tw-cli runtime");
}
// The watchdog entry returns exit code 3 at once.
int RunRuntimeWatchdog(const std::vector<std::string>&) { return 3; }
Error runWingetCommand(const std::vector<std::string>&, bool, bool) { return notAvailable("tw-cli winget"); }

// Replaceable hooks whose default lambdas report the service operation as unavailable, the same
// way as the functions above.
std::function<Error(const Context&, const UninstallOptions&)> uninstallTarnwick =
    [](const Context&, const UninstallOptions&) { return notAvailable("tw-cli service uninstall"); };
std::function<Error(const Context&, const ServiceUpgradeOptions&)> upgradeTarnwick =
    [](const Context&, const ServiceUpgradeOptions&) { return notAvailable("tw-cli service upgrade"); };


}  // namespace tw
