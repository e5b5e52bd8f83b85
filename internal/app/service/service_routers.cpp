/*
 * Dispatches the "service", "installer", "auth" and "cache" command words to the operations behind
 * them. Each router treats its first word as the subcommand and hands the rest to a handler that
 * parses its own flags and rejects extra positional words. Start and restart are followed by a
 * readiness check, stop is not. Install, uninstall and upgrade fill option structs and pass them,
 * with the signal-aware command context, to the management operations.
 */
#include "app/service/service_routers.h"

#include "app/core/cli_failure.h"
#include "app/core/cli_flags.h"
#include "app/core/error_codes.h"
#include "app/core/output.h"
#include "app/service/docker_daemon.h"
#include "app/service/health.h"
#include "app/service/installer_menu.h"
#include "app/service/login.h"
#include "app/service/management_operations.h"
#include "app/service/service_control.h"
#include "platform/signals.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/strings.h"

namespace tw {

namespace {

// Each line gets a trailing line feed and the whole text goes out in one write, whose error is
// returned.
Error writeLines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) {
    out += l;
    out += '\n';
  }
  return cliOutput->write(out);
}

Error printServiceUsage() {
  return writeLines({"Usage:", "  tw-cli service install --mode auto|native|docker [options]",
                     "  tw-cli service uninstall [--yes] [--purge-data]",
                     "  tw-cli service upgrade [--yes] [--version-url URL]", "  tw-cli service status|start|stop|restart"});
}

Error printInstallerUsage() {
  return writeLines({"Usage:", "  tw-cli installer", "  tw-cli installer [--version-url URL]",
                     "  tw-cli installer install [--version-url URL] [--cache-path PATH] [--listen :5443] [--admin :5003] "
                     "[--yes] [--force-docker]",
                     "  tw-cli installer uninstall [--yes] [--purge-data]", "  tw-cli installer set-default-mirror",
                     "  tw-cli installer service status|start|stop|restart"});
}

Error printAuthUsage() {
  return cliOutput->write(format("Usage:\n  %s\n  %s\n  %s\n", authStatusUsage, authLoginUsage, authLogoutUsage));
}

// Drops the first word; an empty list stays empty, since begin()+1 would pass its end.
std::vector<std::string> tail(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end());
}

}  // namespace

// The capability list is used only by the upgrade subcommand.
Error runCLIService(const std::vector<std::string>& args, const std::vector<std::string>& upgradeCapabilities) {
  if (args.empty() || isHelpWord(args[0])) return printServiceUsage();
  const std::string& sub = args[0];
  std::vector<std::string> rest = tail(args);
  if (sub == "install") return runCLIInstallCommand(rest, "service install", false);
  if (sub == "uninstall") return runCLIUninstallCommand(rest, "service uninstall");
  if (sub == "upgrade") return runCLIServiceUpgrade(rest, upgradeCapabilities);
  if (sub == "start" || sub == "stop" || sub == "restart" || sub == "status") {
    // The control words take no further arguments.
    if (!rest.empty()) return newError("usage: tw-cli service " + sub);
    if (sub == "start") {
      if (Error e = StartTarnwickService()) return e;
      // A start counts as done only after EnsureTarnwickReady succeeds; its error replaces the
      // start's success.
      return EnsureTarnwickReady(signals::commandContext(), false);
    }
    if (sub == "stop") return StopTarnwickService();
    if (sub == "restart") {
      if (Error e = RestartTarnwickService()) return e;
      return EnsureTarnwickReady(signals::commandContext(), false);
    }
    auto [label, err] = ServiceStatusLabel();
    // The label is written even when the status query failed; the query's error takes precedence
    // over a write error.
    Error written = cliOutput->write(label + "\n");
    return err ? err : written;
  }
  return errorf("unknown service command %q", sub);
}

Error runCLIInstaller(const std::vector<std::string>& args, const std::vector<std::string>& upgradeCapabilities) {
  // No words opens the interactive installer menu with no version URL; this test comes before
  // args[0] is read.
  if (args.empty()) return runInstallerMenu("");
  const std::string& sub = args[0];
  std::vector<std::string> rest = tail(args);
  if (isHelpWord(sub)) return printInstallerUsage();
  if (sub == "install") return runCLIInstallCommand(rest, "installer install", true);
  if (sub == "uninstall") return runCLIUninstallCommand(rest, "installer uninstall");
  if (sub == "service") {
    // "installer service" alone opens the service menu; with more words it behaves as "tw-cli
    // service".
    if (rest.empty()) return runServiceMenu();
    return runCLIService(rest, upgradeCapabilities);
  }
  if (sub == "set-default-mirror") {
    if (!rest.empty()) return newError("usage: tw-cli installer set-default-mirror");
    return runSetDefaultMirror();
  }
  // A first word starting with "-" is a flag of the menu command, so the whole list, that word
  // included, goes to runCLIInstallerMenu.
  if (hasPrefix(sub, "-")) return runCLIInstallerMenu(args);
  return errorf("unknown installer command %q", sub);
}

Error runCLIInstallerMenu(const std::vector<std::string>& args) {
  FlagSet fs("installer");
  std::string versionURL;
  fs.stringVar(&versionURL, "version-url", "", "version.txt download URL");
  if (Error e = parseCLIFlags(fs, args)) return e;
  // Only --version-url is accepted; any positional word is a usage error.
  if (!fs.args().empty()) return newError("usage: tw-cli installer [--version-url URL]");
  return runInstallerMenu(trimSpace(versionURL));
}

Error runCLIInstallCommand(const std::vector<std::string>& args, const std::string& commandName, bool legacy) {
  FlagSet fs(commandName);
  std::string versionURL, cachePath, listen, admin, mode;
  bool yes = false, forceDocker = false, elevated = false;
  fs.stringVar(&versionURL, "version-url", "", "version.txt download URL");
  fs.stringVar(&cachePath, "cache-path", "", "cache path");
  fs.stringVar(&listen, "listen", "", "Tarnwick TLS listen address");
  fs.stringVar(&admin, "admin", "", "Tarnwick admin listen address");
  fs.boolVar(&yes, "yes", false, "skip interactive confirmation and use defaults");
  fs.stringVar(&mode, "mode", "auto", "installation mode: auto, native, or docker");
  // --force-docker exists only for the legacy installer spelling; elsewhere it is an unknown flag.
  if (legacy) fs.boolVar(&forceDocker, "force-docker", false, "install with Docker Compose instead of native service");
  fs.boolVar(&elevated, "elevated", false, "internal elevated install marker");
  if (Error e = parseCLIFlags(fs, args)) return e;

  const auto& positional = fs.args();
  // Legacy form: a single positional word stands for the version URL when --version-url is empty,
  // so "installer install URL" works while "service install URL" fails with the usage error.
  if (legacy && versionURL.empty() && !positional.empty()) versionURL = positional[0];
  if (positional.size() > (legacy ? 1u : 0u))
    return errorf("usage: tw-cli %s [--mode auto|native|docker] [options]", commandName);

  InstallOptions opts;
  opts.VersionURL = trimSpace(versionURL);
  opts.Listen = trimSpace(listen);
  opts.Admin = trimSpace(admin);
  opts.CachePath = trimSpace(cachePath);
  opts.Yes = yes;
  opts.Elevated = elevated;
  opts.ForceDocker = false;
  // --force-docker overrides --mode and becomes the docker mode, which is why ForceDocker itself
  // is always false.
  opts.Mode = legacy && forceDocker ? serviceInstallModeDocker : trimSpace(mode);
  // Only the validation's failure is used here; it becomes an invalid-argument error that points
  // to the install help.
  if (auto valid = effectiveServiceInstallMode(opts); !valid)
    return cliError(errorcode::invalidArgument, valid.error().text(), valid.error(), {"tw-cli", "help", "service", "install"});
  return installTarnwick(signals::commandContext(), opts);
}

Error runCLIUninstallCommand(const std::vector<std::string>& args, const std::string& commandName) {
  FlagSet fs(commandName);
  UninstallOptions opts;
  // The flags write straight into the option struct.
  fs.boolVar(&opts.Yes, "yes", false, "skip interactive confirmation");
  fs.boolVar(&opts.PurgeData, "purge-data", false, "delete Tarnwick data directories and Docker volumes");
  fs.boolVar(&opts.Elevated, "elevated", false, "internal elevated uninstall marker");
  if (Error e = parseCLIFlags(fs, args)) return e;
  if (!fs.args().empty()) return errorf("usage: tw-cli %s [--yes] [--purge-data]", commandName);
  return uninstallTarnwick(signals::commandContext(), opts);
}

Error runCLIServiceUpgrade(const std::vector<std::string>& args, const std::vector<std::string>& requiredCapabilities) {
  FlagSet fs("service upgrade");
  ServiceUpgradeOptions opts;
  fs.boolVar(&opts.Yes, "yes", false, "skip interactive confirmation");
  fs.stringVar(&opts.VersionURL, "version-url", "", "version.txt download URL");
  if (Error e = parseCLIFlags(fs, args)) return e;
  if (!fs.args().empty()) return newError("usage: tw-cli service upgrade [--yes] [--version-url URL]");
  opts.VersionURL = trimSpace(opts.VersionURL);
  // The required capabilities come from the caller, not from the command line.
  opts.RequiredCapabilities = requiredCapabilities;
  return upgradeTarnwick(signals::commandContext(), opts);
}

// Thin entry points fixing the command name and the legacy switch.
Error runCLIServiceInstall(const std::vector<std::string>& args) {
  return runCLIInstallCommand(args, "service install", false);
}
Error runCLIInstallerInstall(const std::vector<std::string>& args) {
  return runCLIInstallCommand(args, "installer install", true);
}
Error runCLIServiceUninstall(const std::vector<std::string>& args) {
  return runCLIUninstallCommand(args, "service uninstall");
}
Error runCLIInstallerUninstall(const std::vector<std::string>& args) {
  return runCLIUninstallCommand(args, "installer uninstall");
}

Error runCLIAuth(const std::vector<std::string>& args) {
  // No words or a help word prints the auth usage.
  if (args.empty() || isHelpWord(args[0])) return printAuthUsage();
  const std::string& sub = args[0];
  std::vector<std::string> rest = tail(args);
  if (sub == "login") return runCLIAuthLogin(rest);
  if (sub == "logout") return runCLIAuthLogout(rest);
  if (sub == "status") return runCLIAuthStatus(rest);
  return errorf("unknown auth command %q", sub);
}

Error runCLICache(const std::vector<std::string>& args) {
  // Only exactly "clean" runs; no words, other words or extra words all give the usage error.
  if (args.size() == 1 && args[0] == "clean") return clearTarnwickCache(signals::commandContext(), ClearCacheOptions{});
  return newError("usage: tw-cli cache clean");
}

}  // namespace tw
