// The frame in process: error normalisation, exit codes, the dispatcher's
// hooks and the output state.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "app/core/cli_failure.h"
#include "app/core/command_display.h"
#include "app/frame/cli.h"
#include "app/frame/cli_help.h"
#include "app/frame/command_catalog.h"
#include "app/service/health.h"
#include "app/service/management_operations.h"
#include "app/service/native/native_service.h"
#include "app/service/service_config.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scope_exit.h"
#include "support/cli_runner.h"
#include "support/scoped.h"
#include "support/service_env.h"

namespace tw {
namespace {

// Records a failure when the error chain holds no cliFailure, then hands back a static default one
// so callers can read its fields without a null check.
const cliFailure& asFailure(const Error& err) {
  auto* f = findError<cliFailure>(err);
  EXPECT_NE(f, nullptr) << err.text();
  static cliFailure empty;
  return f ? *f : empty;
}

// Each case is normalised with the help command derived from its arguments, then checked for its
// final text, next command and exit code.
TEST(NormalizeCLIError, RulesInOrder) {
  struct Case {
    Error err;
    std::vector<std::string> args;
    std::string text;
    std::vector<std::string> next;
    int exitCode;
  };
  // Already normalised, with its own next command; wrapped with "context" below, the outer prefix
  // is dropped and the inner code, text and next command survive.
  Error inner = cliError("TOOL_VERSION_UNSUPPORTED", "too old", Error(), {"tw-cli", "help", "npm"});
  // The TARNWICK_ code becomes SERVICE_NOT_INSTALLED; a missing executable gets TOOL_NOT_FOUND
  // with no next command; ExitError(3, 0) keeps exit 3 while a signal gives 1; a plain error falls
  // through to OPERATION_FAILED.
  const Case cases[] = {
      {wrapError("context", inner), {}, "TOOL_VERSION_UNSUPPORTED: too old; next action: tw-cli help npm",
       {"tw-cli", "help", "npm"}, 1},
      {newCodedError("TARNWICK_SERVICE_NOT_INSTALLED", "服务未安装", errServiceNotInstalled()),
       {},
       "SERVICE_NOT_INSTALLED: 服务未安装: the service is not installed; next action: tw-cli service install",
       {"tw-cli", "service", "install"},
       1},
      {newCodedError("OPENWRT_PACKAGE_MANAGED",
                     "OPENWRT_PACKAGE_MANAGED: run uninstall on the router; next action: use opkg/Orbfen",
                     newError("OpenWrt Tarnwick is managed by opkg/Orbfen")),
       {},
       "OPENWRT_PACKAGE_MANAGED: OPENWRT_PACKAGE_MANAGED: run uninstall on the router; next action: use opkg/Orbfen: "
       "OpenWrt Tarnwick is managed by opkg/Orbfen; next action: use opkg/Orbfen",
       {},
       1},
      {errorf("exec: %q: %w", "npm", proc::execNotFound()), {"npm"},
       "TOOL_NOT_FOUND: exec: \"npm\": executable file not found in $PATH; next action: install the required "
       "executable and retry",
       {}, 1},
      {wrapError("query", errServiceNotInstalled()), {},
       "SERVICE_NOT_INSTALLED: query: the service is not installed; next action: tw-cli service install",
       {"tw-cli", "service", "install"}, 1},
      {fs::pathError("open", "/etc/x", EACCES), {},
       "PERMISSION_DENIED: open /etc/x: permission denied; next action: check the required permissions", {}, 1},
      {errorf("unknown service command %q", "x"), {"service", "x"},
       "UNKNOWN_COMMAND: unknown service command \"x\"; next action: tw-cli help service", {"tw-cli", "help", "service"},
       1},
      {newError("unsupported accelerated tool \"x\""), {},
       "UNKNOWN_TOOL: unsupported accelerated tool \"x\"; next action: tw-cli help doctor", {"tw-cli", "help", "doctor"},
       1},
      {newError("usage: tw-cli cache clean"), {"cache", "clean", "x"},
       "INVALID_ARGUMENT: usage: tw-cli cache clean; next action: tw-cli help cache clean",
       {"tw-cli", "help", "cache", "clean"}, 1},
      {newError("usage: x"), {"scoop", "bucket", "fetch"}, "INVALID_ARGUMENT: usage: x; next action: tw-cli help scoop bucket",
       {"tw-cli", "help", "scoop", "bucket"}, 1},
      {wrapError("npm", Error(std::make_shared<proc::ExitError>(3, 0))), {}, "TOOL_EXECUTION_FAILED: npm: exit status 3",
       {}, 3},
      {Error(std::make_shared<proc::ExitError>(-1, 9)), {}, "TOOL_EXECUTION_FAILED: signal: killed", {}, 1},
      {newError("Tarnwick is unhealthy"), {}, "OPERATION_FAILED: Tarnwick is unhealthy", {}, 1},
  };
  for (const auto& c : cases) {
    // Arguments such as {"cache", "clean", "x"} give "tw-cli help cache clean", while {"scoop",
    // "bucket", "fetch"} stops at "scoop bucket", as the expected next commands show.
    Error normalized = normalizeCLIError(c.err, recoveryHelpCommand(c.args));
    const cliFailure& f = asFailure(normalized);
    EXPECT_EQ(normalized.text(), c.text);
    EXPECT_EQ(f.NextCommand, c.next) << c.text;
    EXPECT_EQ(ExitCode(normalized), c.exitCode) << c.text;
  }
}

TEST(NormalizeCLIError, JSONDocumentHasAllKeysAndEscapesHTML) {
  // The JSON document goes to the captured error stream, not standard output.
  test::CapturedOutput capture;
  Error reported = emitCLIJSONError(newError("bad <tag> & more"), {});
  EXPECT_TRUE(ErrorAlreadyReported(reported));
  EXPECT_EQ(capture.errBuf.str(),
            "{\"schema_version\":1,\"code\":\"OPERATION_FAILED\",\"message\":\"bad \\u003ctag\\u003e \\u0026 "
            "more\",\"next_action\":\"\",\"next_command\":[],\"exit_code\":1}\n");
}

TEST(ErrorModel, ExitCodesAndNotInstalled) {
  // No error means exit 0; a reported command error carries its own code and the generic text
  // "command failed".
  EXPECT_EQ(ExitCode(Error()), 0);
  EXPECT_EQ(ExitCode(newReportedCommandError(40)), 40);
  EXPECT_TRUE(ErrorAlreadyReported(newReportedCommandError(40)));
  EXPECT_EQ(newReportedCommandError(40).text(), "command failed");
  EXPECT_TRUE(isError(newReportedCommandError(40), errCommandFailed()));
  EXPECT_EQ(ExitCode(newError("plain")), 1);
  // A failure never ends the process with status 0.
  EXPECT_EQ(processExitStatus(Error(std::make_shared<proc::ExitError>(256, 0))), 1);
  // Even a reported error whose code is 0, once wrapped, ends the process with 1.
  EXPECT_EQ(processExitStatus(cliError("X", "y", newReportedCommandError(0))), 1);
  EXPECT_EQ(processExitStatus(Error(std::make_shared<proc::ExitError>(128, 0))), 128);

  // Matched on this message text as well as on the coded and wrapped forms; a bare "not found" and
  // no error at all are not matches.
  EXPECT_TRUE(isNotInstalledError(newError("Path Does Not Exist")));
  EXPECT_TRUE(isNotInstalledError(newCodedError("TARNWICK_SERVICE_NOT_INSTALLED", "x")));
  EXPECT_TRUE(isNotInstalledError(wrapError("x", errServiceNotInstalled())));
  EXPECT_FALSE(isNotInstalledError(newError("not found")));
  EXPECT_FALSE(isNotInstalledError(Error()));
}

TEST(CommandDisplay, QuotesOnlyWhereNeeded) {
  // Empty becomes '', a single quote is closed, escaped and reopened, and backslash, space and
  // leading ~ force quoting while = and % do not.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},          {"abc", "abc"},           {"a b", "'a b'"},
      {"it's", "'it'\\''s'"}, {"key=value", "key=value"}, {"C:\\bundle\\x.exe", "'C:\\bundle\\x.exe'"},
      {"50%", "50%"},      {"~user", "'~user'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shellQuote(in), want) << in;
  EXPECT_EQ(commandDisplay({"tw-cli", "help", "service", "install"}), "tw-cli help service install");
  EXPECT_EQ(commandDisplay({}), "");
}

// Puts a test value in a global hook for the guard's scope.
template <class T>
using HookGuard = testing::ScopedValue<T>;

TEST(Dispatch, DownloadExitCodesInTextAndJSONMode) {
  // "quiet" fails without writing anything; any other word writes a line to the error writer, and
  // "bad-flag" returns 1 instead of 40.
  HookGuard<DownloadCLIFunc> hook(runDownloadCLI, [](const Context&, const std::vector<std::string>& args, Writer&, Writer& err) {
    if (args.at(0) == "quiet") return downloadCLIResult{40, "the result's error"};
    (void)err.write("  engine says no\n");
    return downloadCLIResult{args.at(0) == "bad-flag" ? 1 : 40, "not shown"};
  });
  auto text = test::runInProcess({"download", "x"});
  // In text mode the engine's own lines pass straight through and the result is marked as already
  // reported, so nothing more is printed.
  EXPECT_EQ(text.err, "  engine says no\n");
  EXPECT_TRUE(ErrorAlreadyReported(text.result));
  EXPECT_EQ(ExitCode(text.result), 40);

  auto json = test::runInProcess({"--json", "download", "x"});
  // In JSON mode the written line becomes the message with its indent and line feed removed; exit
  // code 40 maps to DOWNLOAD_FAILED with the download help as next command.
  EXPECT_EQ(json.err,
            "{\"schema_version\":1,\"code\":\"DOWNLOAD_FAILED\",\"message\":\"engine says no\",\"next_action\":\"tw-cli "
            "help download\",\"next_command\":[\"tw-cli\",\"help\",\"download\"],\"exit_code\":40}\n");
  EXPECT_EQ(ExitCode(json.result), 40);

  json = test::runInProcess({"--json", "download", "bad-flag"});
  // An engine exit code of 1 is reported as INVALID_ARGUMENT.
  EXPECT_NE(json.err.find("\"code\":\"INVALID_ARGUMENT\""), std::string::npos);
  EXPECT_EQ(ExitCode(json.result), 1);

  // Silent diagnostics: the result's error is the message.
  json = test::runInProcess({"--json", "download", "quiet"});
  // With nothing written, the result's own error text fills the message.
  EXPECT_NE(json.err.find("\"message\":\"the result's error\""), std::string::npos) << json.err;
  EXPECT_EQ(ExitCode(json.result), 40);
}

TEST(Dispatch, OutputStateIsRestoredAfterAJSONCommand) {
  // Saved before the run so the restore can be checked afterwards.
  Writer* readiness = readinessOutput;
  Writer* docker = dockerDiagnostics;
  bool sawJSON = false;
  Writer* sawReadiness = nullptr;
  HookGuard<DownloadCLIFunc> hook(runDownloadCLI, [&](const Context&, const std::vector<std::string>&, Writer&, Writer&) {
    sawJSON = cliJSONMode;
    sawReadiness = readinessOutput;
    return downloadCLIResult{40, ""};
  });
  auto run = test::runInProcess({"--json", "download", "x"});
  EXPECT_TRUE(sawJSON);
  // While a JSON command runs, readiness output goes to the discard writer.
  EXPECT_EQ(sawReadiness, &discardWriter());
  // After the command returns, the JSON flag and both writers are back to their prior values.
  EXPECT_FALSE(cliJSONMode);
  EXPECT_EQ(readinessOutput, readiness);
  EXPECT_EQ(dockerDiagnostics, docker);
}

// An exception that escapes a command is the frame's last concern: the
// command's cleanups run as it passes, and it is reported as an internal
// error in either mode, with a failure exit code.
TEST(Dispatch, EscapingExceptionsAreInternalErrors) {
  struct Case {
    std::function<void()> raise;
    std::string message;
  };
  // A std::exception contributes its what() text; anything else thrown becomes "unknown
  // exception".
  const Case cases[] = {
      {[] { throw std::length_error("field value too large"); }, "internal error: field value too large"},
      {[] { throw 42; }, "internal error: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    bool cleanedUp = false;
    HookGuard<DownloadCLIFunc> hook(runDownloadCLI, [&](const Context&, const std::vector<std::string>&, Writer&,
                                                         Writer&) -> downloadCLIResult {
      // Runs during stack unwinding, which cleanedUp then shows.
      ScopeExit cleanup([&] { cleanedUp = true; });
      c.raise();
      return {0, ""};
    });
    auto text = test::runInProcess({"download", "x"});
    EXPECT_TRUE(cleanedUp);
    EXPECT_EQ(text.result.text(), "OPERATION_FAILED: " + c.message);
    EXPECT_EQ(ExitCode(text.result), 1);

    auto json = test::runInProcess({"--json", "download", "x"});
    EXPECT_NE(json.err.find("\"code\":\"OPERATION_FAILED\",\"message\":\"" + c.message + "\""), std::string::npos)
        << json.err;
    EXPECT_EQ(ExitCode(json.result), 1);
    // The JSON flag is reset even when the command ended by throwing.
    EXPECT_FALSE(cliJSONMode);
  }
}

TEST(Routers, InstallOptionsFromTheCommandLine) {
  std::vector<InstallOptions> seen;
  HookGuard<std::function<Error(const Context&, const InstallOptions&)>> hook(
      installTarnwick, [&](const Context&, const InstallOptions& o) {
        seen.push_back(o);
        return Error();
      });
  // The legacy form takes a URL as its one positional word and keeps the default mode "auto".
  EXPECT_FALSE(test::runInProcess({"installer", "install", "https://example.com/version.txt"}).result);
  EXPECT_FALSE(test::runInProcess({"installer", "install", "--force-docker", "--mode", "native"}).result);
  EXPECT_FALSE(test::runInProcess({"service", "install", "--listen", " :1 ", "--yes", "--elevated"}).result);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].VersionURL, "https://example.com/version.txt");
  EXPECT_EQ(seen[0].Mode, "auto");
  // --force-docker overrides --mode native: the mode becomes "docker" and the flag itself reads
  // false.
  EXPECT_EQ(seen[1].Mode, "docker");
  EXPECT_FALSE(seen[1].ForceDocker);
  // The listen address is trimmed, " :1 " to ":1".
  EXPECT_EQ(seen[2].Listen, ":1");
  EXPECT_TRUE(seen[2].Yes);
  EXPECT_TRUE(seen[2].Elevated);
  // A second positional word is refused in the legacy form too.
  auto run = test::runInProcess({"installer", "install", "a", "b"});
  EXPECT_EQ(run.result.text(),
            "INVALID_ARGUMENT: usage: tw-cli installer install [--mode auto|native|docker] [options]; next action: "
            "tw-cli help installer install");
}

TEST(Routers, StartAndRestartWaitForReadinessWithoutStartingAgain) {
  using serviceFactory =
      std::function<Expected<systemServiceHandle>(std::shared_ptr<serviceProgram>, const serviceDefinition&)>;
  test::ServiceWorld world;
  test::CapturedWriters quiet;  // the health status lines
  test::FakeServiceManager manager;
  manager.installed = true;
  // The fake manager stands in for the native service and reports it installed, so start and
  // restart reach it.
  HookGuard<serviceFactory> factory(newTarnwickNativeService, manager.factory());
  HookGuard<std::function<bool()>> router(isOpenWrtPlatform, [] { return false; });
  // A 1 ms poll period keeps the readiness wait short.
  HookGuard<std::chrono::milliseconds> poll(healthPollPeriod, std::chrono::milliseconds(1));
  int readinessStarts = 0;
  // Counts starts made by the readiness path; the command's own start must be the only one.
  HookGuard<std::function<Error()>> readinessStart(startTarnwickService, [&] {
    ++readinessStarts;
    return Error();
  });
  int probes = 0;
  HookGuard<healthChecker> health(checkHealth, [&](const Context&) {
    HealthResult r;
    // Unhealthy at the first probe of each command, healthy at the second.
    r.SummaryOK = r.MirrorsOK = r.RegistryOK = ++probes % 2 == 0;
    return r;
  });

  // Counters and recorded manager calls are reset so each command is judged on its own.
  for (const char* word : {"start", "restart"}) {
    probes = 0;
    manager.calls.clear();
    auto run = test::runInProcess({"service", word});
    EXPECT_FALSE(run.result) << word << ": " << run.result.text();
    EXPECT_EQ(probes, 2) << word;
    EXPECT_EQ(readinessStarts, 0) << word;
    // Exactly one "start" reaches the service manager for both words.
    EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "start"), 1) << word;
  }

  // Stop runs no readiness wait.
  probes = 0;
  EXPECT_FALSE(test::runInProcess({"service", "stop"}).result);
  EXPECT_EQ(probes, 0);
}

TEST(Routers, InstallerMenuGetsItsVersionURL) {
  std::vector<std::string> seen;
  HookGuard<std::function<Error(const std::string&)>> hook(runInstallerMenu, [&](const std::string& url) {
    seen.push_back(url);
    return Error();
  });
  EXPECT_FALSE(test::runInProcess({"installer"}).result);
  // The URL is trimmed, " X " to "X"; without the flag the menu gets "".
  EXPECT_FALSE(test::runInProcess({"installer", "--version-url", " X "}).result);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "X"}));
  auto run = test::runInProcess({"installer", "--version-url", "X", "extra"});
  EXPECT_EQ(run.result.text(),
            "INVALID_ARGUMENT: usage: tw-cli installer [--version-url URL]; next action: tw-cli help installer");
  // "-help" is not answered by the frame: the flag set prints its own listing.
  run = test::runInProcess({"installer", "-help"});
  EXPECT_FALSE(run.result);
  // The listing comes from the flag set and goes to standard output.
  EXPECT_EQ(run.out, "Usage of installer:\n  -version-url string\n    \tversion.txt download URL\n");
}

TEST(Catalog, HarvestingRunsNoHandlerWork) {
  int installs = 0;
  HookGuard<std::function<Error(const Context&, const InstallOptions&)>> hook(
      installTarnwick, [&](const Context&, const InstallOptions&) {
        ++installs;
        return Error();
      });
  // Building the catalog must not run any handler or leave help-flag capture switched on; it
  // yields 45 rows.
  auto rows = documentedCommandCatalog();
  EXPECT_EQ(rows.size(), 45u);
  EXPECT_EQ(installs, 0);
  EXPECT_FALSE(captureHelpFlags);
  // A real run afterwards still reaches the install hook once.
  EXPECT_FALSE(test::runInProcess({"service", "install", "--yes"}).result);
  EXPECT_EQ(installs, 1);

  // Takes a single top-level word: "health" is not one, and "scoop install" with its space is
  // refused.
  EXPECT_TRUE(knownTopLevelCommand("scoop"));
  EXPECT_TRUE(knownTopLevelCommand("winget"));
  EXPECT_FALSE(knownTopLevelCommand("health"));
  EXPECT_FALSE(knownTopLevelCommand("scoop install"));
  auto installer = commandFlags("installer install");
  std::vector<std::string> names;
  for (const auto& f : installer) names.push_back(f.Name);
  // Flag names are compared in name order, as listed here.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "cache-path", "force-docker", "listen", "mode", "version-url",
                                             "yes"}));
}

TEST(Catalog, JSONModeDecisionOnTheWordsAsTyped) {
  EXPECT_TRUE(commandRequestsJSON({"status", "--json"}));
  // A --json after "--" belongs to the tool, and tools run through the program, like npm, keep
  // theirs too.
  EXPECT_FALSE(commandRequestsJSON({"scoop", "install", "main/jq", "--", "--json"}));
  EXPECT_FALSE(commandRequestsJSON({"npm", "--json"}));
  EXPECT_FALSE(commandRequestsJSON({"health", "--json"}));
  EXPECT_TRUE(commandRequestsJSON({"help", "x", "--json"}));
  EXPECT_TRUE(commandRequestsJSON({"service", "install", "--listen", ":1", "--json"}));
  // Here --json is read as the value of --listen, so JSON mode is not requested.
  EXPECT_FALSE(commandRequestsJSON({"service", "install", "--listen", "--json"}));
  EXPECT_TRUE(commandRequestsJSON({"doctor", "git", "--fix", "--json"}));
}

}  // namespace
}  // namespace tw
