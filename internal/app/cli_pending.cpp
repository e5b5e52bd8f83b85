// Entry points whose subsystems are not part of this build yet. Each parses
// the flags its command declares (the catalog lists them) and then reports
// that the command is not available; none of them reports success.
#include "app/cli.h"
#include "app/cli_failure.h"
#include "app/cli_handlers.h"
#include "app/service_options.h"
#include "platform/strings.h"

namespace tw {
namespace {

Error notAvailable(const std::string& what) {
  return cliError("OPERATION_FAILED", what + " is not available in this build");
}

}  // namespace

Error runCLIStatus(const std::vector<std::string>& args) {
  FlagSet fs("status");
  bool json = false;
  fs.boolVar(&json, "json", false, "print machine-readable JSON");
  if (Error e = parseCLIFlags(fs, args)) return e;
  return notAvailable("tw-cli status");
}

Error runCLIDoctor(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0].empty() || !hasPrefix(args[0], "-"))) return notAvailable("tw-cli doctor " + args[0]);
  FlagSet fs("doctor");
  bool fix = false, json = false;
  fs.boolVar(&fix, "fix", false, "attempt to start or repair Tarnwick");
  fs.boolVar(&json, "json", false, "print machine-readable readiness checks");
  if (Error e = parseCLIFlags(fs, args)) return e;
  return notAvailable("tw-cli doctor");
}

Error runCLIAdmin(const std::vector<std::string>&) { return notAvailable("tw-cli admin"); }

namespace {

Error authCommand(const std::string& name, bool login, const std::vector<std::string>& args) {
  FlagSet fs(name);
  std::string adminURL;
  std::chrono::nanoseconds timeout{}, interval{};
  bool noQR = false;
  fs.stringVar(&adminURL, "admin-url", "http://127.0.0.1:5003", "Tarnwick admin base URL");
  if (login) {
    fs.durationVar(&timeout, "timeout", std::chrono::seconds(120), "login timeout");
    fs.durationVar(&interval, "interval", std::chrono::seconds(2), "login poll interval");
    fs.boolVar(&noQR, "no-qr", false, "print QR content instead of terminal QR code");
  }
  if (Error e = parseCLIFlags(fs, args)) return e;
  return notAvailable("tw-cli " + name);
}

}  // namespace

Error runCLILoginWithUsage(const std::string& flagName, const std::string&, const std::vector<std::string>& args) {
  return authCommand(flagName, true, args);
}
Error runCLILogoutWithUsage(const std::string& flagName, const std::string&, const std::vector<std::string>& args) {
  return authCommand(flagName, false, args);
}
Error runCLIAuthLogin(const std::vector<std::string>& args) { return authCommand("auth login", true, args); }
Error runCLIAuthLogout(const std::vector<std::string>& args) { return authCommand("auth logout", false, args); }
Error runCLIAuthStatus(const std::vector<std::string>& args) { return authCommand("auth status", false, args); }

Error runToolCommand(const Context&, const std::string& tool, const std::vector<std::string>&) {
  return notAvailable("tw-cli " + tool);
}
Error explainToolCommand(const std::string& tool, const std::vector<std::string>&, bool) {
  return notAvailable("tw-cli --explain " + tool);
}
std::string toolMinimumVersion(const std::string&) { return ""; }

Error runDockerCommand(const Context&, const std::vector<std::string>&, const dockerCommandOptions&) {
  return notAvailable("tw-cli docker");
}
Error explainDockerCommand(const std::vector<std::string>&, bool, bool) {
  return notAvailable("tw-cli --explain docker");
}

std::unique_ptr<FlagSet> downloadCommandFlagSet() { return nullptr; }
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
int RunRuntimeWatchdog(const std::vector<std::string>&) { return 3; }
Error runWingetCommand(const std::vector<std::string>&, bool, bool) { return notAvailable("tw-cli winget"); }

std::function<Error(const Context&, const InstallOptions&)> installTarnwick =
    [](const Context&, const InstallOptions&) { return notAvailable("tw-cli service install"); };
std::function<Error(const Context&, const UninstallOptions&)> uninstallTarnwick =
    [](const Context&, const UninstallOptions&) { return notAvailable("tw-cli service uninstall"); };
std::function<Error(const Context&, const ServiceUpgradeOptions&)> upgradeTarnwick =
    [](const Context&, const ServiceUpgradeOptions&) { return notAvailable("tw-cli service upgrade"); };
std::function<Error(const Context&, const ClearCacheOptions&)> clearTarnwickCache =
    [](const Context&, const ClearCacheOptions&) { return notAvailable("tw-cli cache clean"); };
std::function<Error(const std::string&)> runInstallerMenu = [](const std::string&) {
  return notAvailable("tw-cli installer");
};

Error StartTarnwickService() { return notAvailable("tw-cli service start"); }
Error StopTarnwickService() { return notAvailable("tw-cli service stop"); }
Error RestartTarnwickService() { return notAvailable("tw-cli service restart"); }
std::pair<std::string, Error> ServiceStatusLabel() { return {"unknown", notAvailable("tw-cli service status")}; }
Error EnsureTarnwickReady(const Context&, bool) { return notAvailable("service readiness"); }
Error runServiceMenu() { return notAvailable("tw-cli installer service"); }
Error runSetDefaultMirror() { return notAvailable("tw-cli installer set-default-mirror"); }

}  // namespace tw
