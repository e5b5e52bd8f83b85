// The tool runner in process: the order of its preparations, their undoing,
// the relay and no-proxy decisions, the mise observer and the gates of
// runToolCommand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <set>
#include <thread>

#include "app/core/cli_failure.h"
#include "app/frame/cli.h"
#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "app/tools/tool_run_steps.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/read_file.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::ScopedEnv;
using testing::ScopedValue;
using env = std::map<std::string, std::string>;

bool portAcceptsConnections(const std::string& proxyURL) {
  const std::string prefix = "http://127.0.0.1:";
  if (!hasPrefix(proxyURL, prefix)) return false;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::stoi(proxyURL.substr(prefix.size()))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

// The TCP ports this process listens on: its socket descriptors matched
// with the listening sockets of /proc/net/tcp by their inodes.
std::set<int> listeningPortsOfThisProcess() {
  // Socket descriptors link to "socket:[INODE]"; the set keeps just the inode digits.
  std::set<std::string> inodes;
  auto fds = fs::readDir("/proc/self/fd");
  for (const fs::DirEntry& fd : fds ? *fds : std::vector<fs::DirEntry>{}) {
    char target[64] = {0};
    // readlink writes no terminator, so the buffer is one byte short and n bounds the string; on
    // failure (-1) the link is empty.
    ssize_t n = ::readlink(("/proc/self/fd/" + fd.name).c_str(), target, sizeof target - 1);
    std::string link(target, n > 0 ? size_t(n) : 0);
    // Strips the 8-character "socket:[" and the closing "]": "socket:[12345]" (14 chars) gives
    // substr(8, 5) = "12345".
    if (hasPrefix(link, "socket:[")) inodes.insert(link.substr(8, link.size() - 9));
  }
  std::set<int> ports;
  // Only the IPv4 TCP table is read; the header line fails the state test below and is skipped.
  auto table = test::readFile("/proc/self/net/tcp");
  for (const std::string& line : split(table ? *table : "", "\n")) {
    std::vector<std::string> fields;
    for (const std::string& field : split(line, " "))
      if (!field.empty()) fields.push_back(field);
    // sl local_address rem_address st ... inode (the tenth field); 0A is LISTEN.
    if (fields.size() < 10 || fields[3] != "0A" || !inodes.count(fields[9])) continue;
    // local_address is HEXIP:HEXPORT, parsed as base 16: "0100007F:1F90" gives port 8080.
    size_t colon = fields[1].find(':');
    if (colon != std::string::npos) ports.insert(std::stoi(fields[1].substr(colon + 1), nullptr, 16));
  }
  return ports;
}

// Fake tools first on PATH; each records its arguments and environment in
// the directory and exits with FAKE_EXIT (0 when unset). No proxy variable
// of the machine reaches the runs.
class ToolRunnerTest : public ::testing::Test {
 protected:
  // Puts the temp directory ahead of the inherited PATH, or /usr/bin:/bin when PATH is unset, so
  // the fake tools shadow real ones; dir_ is declared before path_ and so exists when path_ is
  // built.
  ToolRunnerTest()
      : path_("PATH", dir_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
    // Each nullopt ScopedEnv unsets its variable for the test and restores it afterwards.
    for (std::string_view key : toolProxyVariables) unset_.emplace_back(std::string(key), std::nullopt);
    unset_.emplace_back("NO_PROXY", std::nullopt);
    unset_.emplace_back("no_proxy", std::nullopt);
    // Unset so that the fake tools exit 0 unless a test sets FAKE_EXIT.
    unset_.emplace_back("FAKE_EXIT", std::nullopt);
  }

  // The script writes one argument per line to NAME.args and the output of env to NAME.env, then
  // exits with FAKE_EXIT.
  void addTool(const std::string& name) {
    ASSERT_FALSE(fs::writeFile(dir_.file(name),
                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.file(name + ".args") + "'\nenv > '" +
                                   dir_.file(name + ".env") + "'\nexit ${FAKE_EXIT:-0}\n",
                               0755));
  }

  // True once any earlier run in this test has written the .args file.
  bool ran(const std::string& name) const { return fs::exists(dir_.file(name + ".args")); }
  // Returns empty text when the tool never ran.
  std::string args(const std::string& name) const {
    auto text = test::readFile(dir_.file(name + ".args"));
    return text ? *text : "";
  }
  // Splits each line at its first '=', so a value that itself contains '=' is kept whole; lines
  // without '=' are dropped.
  env childEnv(const std::string& name) const {
    env out;
    auto text = test::readFile(dir_.file(name + ".env"));
    for (const std::string& line : split(text ? *text : "", "\n")) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  testing::TempDir dir_;
  ScopedEnv path_;
  std::list<ScopedEnv> unset_;
  // The real runner that the ToolRunnerTest cases drive directly.
  realToolCommandRunner runner_;
};

// Each stubbed step records an event, so the expected list fixes both the order of the
// preparations and the order of their undos.
TEST_F(ToolRunnerTest, PreparationsRunInOrderAndAreUndoneLatestFirst) {
  addTool("mvn");
  std::vector<std::string> events;
  std::string relay;
  // Builds an undo callback that appends a fixed label; `what` is captured by value so the label
  // outlives this call.
  auto note = [&events](std::string what) { return [&events, what] { events.push_back(what); }; };

  // composer hands over to gradle, gradle to mvn: each step sees the last
  // one's command, and all three see the relay's proxy variable.
  ScopedValue<decltype(toolRunComposerStep)> composer(
      toolRunComposerStep, [&](const toolCommand& c) -> Expected<toolCommandPreparation> {
        // at() throws when the key is absent, so this line also checks that the relay's
        // HTTPS_PROXY reached the first step's environment.
        relay = c.Environment.at("HTTPS_PROXY");
        events.push_back("composer");
        toolCommand next = c;
        next.Name = "gradle";
        return toolCommandPreparation{next, [&] {
                                        events.push_back(portAcceptsConnections(relay) ? "undo composer, relay open"
                                                                                       : "undo composer, relay closed");
                                      }};
      });
  ScopedValue<decltype(toolRunGradleStep)> gradle(
      toolRunGradleStep, [&](const toolCommand& c) -> Expected<toolCommandPreparation> {
        events.push_back("gradle " + c.Environment.at("HTTPS_PROXY"));
        toolCommand next = c;
        next.Name = "mvn";
        return toolCommandPreparation{next, note("undo gradle")};
      });
  ScopedValue<decltype(toolRunMavenStep)> maven(
      toolRunMavenStep, [&](const toolCommand& c) -> Expected<toolArgumentsPreparation> {
        events.push_back("maven " + join(c.Args, " "));
        // The expected mvn arguments are exactly "-s settings.xml" with no "install", so the list
        // returned here is the whole argument list the tool receives.
        return toolArgumentsPreparation{{"-s", "settings.xml"}, note("undo maven")};
      });

  // Fields in order: program name, arguments, environment overrides, gateway URLs and the
  // local-only flag; a gateway URL is what gets a relay started.
  toolCommand cmd{"composer", {"install"}, {{"A", "1"}}, {"https://packagist.tarnwick.internal:5443/"}, false};
  ASSERT_FALSE(runner_.Run(Context::background(), cmd));

  ASSERT_TRUE(hasPrefix(relay, "http://127.0.0.1:")) << relay;
  // Preparations run in chain order composer, gradle, maven, each seeing the relay address, and
  // the undos run in reverse: maven, gradle, composer.
  EXPECT_EQ(events, (std::vector<std::string>{"composer", "gradle " + relay, "maven install", "undo maven",
                                              "undo gradle", "undo composer, relay open"}));
  EXPECT_FALSE(portAcceptsConnections(relay));
  EXPECT_EQ(args("mvn"), "-s\nsettings.xml\n");
  env child = childEnv("mvn");
  EXPECT_EQ(child["A"], "1");
  // The child gets the relay under both the upper- and the lower-case proxy name.
  EXPECT_EQ(child["HTTPS_PROXY"], relay);
  EXPECT_EQ(child["https_proxy"], relay);
}

TEST_F(ToolRunnerTest, AFailedStepUndoesTheEarlierOnes) {
  addTool("gradle");
  std::string relay;
  ScopedValue<decltype(toolRunGradleStep)> gradle(
      toolRunGradleStep, [&](const toolCommand& c) -> Expected<toolCommandPreparation> {
        relay = c.Environment.at("HTTPS_PROXY");
        // The relay is already accepting connections by the time the first step runs.
        EXPECT_TRUE(portAcceptsConnections(relay));
        return newError("gradle runtime failed");
      });

  toolCommand cmd{"gradle", {"build"}, {}, {"https://maven.tarnwick.internal:5443/maven2/"}, false};
  Error err = runner_.Run(Context::background(), cmd);
  EXPECT_EQ(err.text(), "gradle runtime failed");
  // The failed step leaves the relay closed, and the tool itself is never launched.
  EXPECT_FALSE(portAcceptsConnections(relay));
  EXPECT_FALSE(ran("gradle"));

  // A wrapper path counts as gradle too.
  relay.clear();
  // A name with a path prefix and a .bat suffix is still routed through the gradle step; a
  // non-empty relay proves the stub ran again.
  cmd.Name = ".\\gradlew.bat";
  EXPECT_EQ(runner_.Run(Context::background(), cmd).text(), "gradle runtime failed");
  EXPECT_FALSE(relay.empty());
}

// The brew step is stubbed so the test can see whether it runs at all and whether its undo
// follows.
TEST_F(ToolRunnerTest, BrewCurlConfigurationOnlyForNetworkCommands) {
  addTool("brew");
  std::vector<std::string> events;
  ScopedValue<decltype(toolRunBrewStep)> brew(
      toolRunBrewStep, [&](const env& overrides) -> Expected<toolEnvironmentPreparation> {
        events.push_back("prepare");
        env next = overrides;
        next["HOMEBREW_CURLRC"] = "/tmp/curlrc";
        return toolEnvironmentPreparation{next, [&] { events.push_back("undo"); }};
      });

  // A bare brew and brew --version need no network, so the step never runs and no HOMEBREW_CURLRC
  // reaches the child.
  for (const std::vector<std::string>& a : {std::vector<std::string>{}, std::vector<std::string>{"--version"}}) {
    ASSERT_FALSE(runner_.Run(Context::background(), toolCommand{"brew", a, {}, {}, false}));
    EXPECT_TRUE(events.empty());
    // brew.env is rewritten by each run, so this reads the environment of the run just made.
    EXPECT_EQ(childEnv("brew").count("HOMEBREW_CURLRC"), 0u);
  }
  // An install is a network command: one prepare, one undo, and the step's variable reaches the
  // child.
  ASSERT_FALSE(runner_.Run(Context::background(), toolCommand{"brew", {"install", "wget"}, {}, {}, false}));
  EXPECT_EQ(events, (std::vector<std::string>{"prepare", "undo"}));
  EXPECT_EQ(childEnv("brew")["HOMEBREW_CURLRC"], "/tmp/curlrc");
}

TEST_F(ToolRunnerTest, MiseObserverSeesTheRunErrorAndStaysOutOfJSONMode) {
  addTool("mise");
  // Records the text of the run error handed to close, or "ok" when the run succeeded.
  struct observer final : toolProgressObserver {
    explicit observer(std::vector<std::string>* closes) : closes(closes) {}
    void close(const Error& runErr) override { closes->push_back(runErr ? runErr.text() : "ok"); }
    std::vector<std::string>* closes;
  };
  std::vector<std::string> closes;
  int starts = 0;
  ScopedValue<decltype(toolRunMiseStep)> mise(
      toolRunMiseStep, [&](const env& overrides, Writer&) -> Expected<toolProgressStart> {
        ++starts;
        env next = overrides;
        next["MISE_RAW"] = "1";
        // The start result carries the observer, which the runner closes with the run's error, and
        // the overrides the child then receives.
        return toolProgressStart{std::make_unique<observer>(&closes), next};
      });

  // A gateway override for mise; the last run omits it, and that run gets no observer.
  const env gateway = {{"MISE_URL_REPLACEMENTS", R"({"regex:^https://nodejs\\.org/dist/(.+)$":"https://gw/$1"})"}};
  // Holds for the rest of the test, so every fake mise run below exits with status 3.
  ScopedEnv failing("FAKE_EXIT", "3");
  Error err = runner_.Run(Context::background(), toolCommand{"mise", {"install", "node"}, gateway, {}, false});
  EXPECT_EQ(findExitCode(err), 3);
  // close was called once, with the exit error of the failing run.
  EXPECT_EQ(closes, (std::vector<std::string>{"exit status 3"}));
  EXPECT_EQ(childEnv("mise")["MISE_RAW"], "1");

  // No observer for settings, help, a bare mise or a JSON-mode run, nor for
  // a run whose overrides name no gateway URL for mise.
  (void)runner_.Run(Context::background(), toolCommand{"mise", {"settings"}, gateway, {}, false});
  (void)runner_.Run(Context::background(), toolCommand{"mise", {"--help"}, gateway, {}, false});
  (void)runner_.Run(Context::background(), toolCommand{"mise", {}, gateway, {}, false});
  {
    // JSON mode is switched on only inside this block.
    ScopedValue<bool> json(cliJSONMode, true);
    (void)runner_.Run(Context::background(), toolCommand{"mise", {"ls"}, gateway, {}, false});
  }
  // Without the override the run still fails with 3, but MISE_RAW is absent and the step count
  // stays at one across all six runs.
  err = runner_.Run(Context::background(), toolCommand{"mise", {"install", "node"}, {}, {}, false});
  EXPECT_EQ(findExitCode(err), 3);
  EXPECT_EQ(childEnv("mise").count("MISE_RAW"), 0u);
  EXPECT_EQ(starts, 1);
}

TEST_F(ToolRunnerTest, ProxyHandlingByGatewayUse) {
  addTool("npm");
  // A user proxy in the process environment: the gateway run below sets no HTTPS_PROXY relay of
  // its own.
  ScopedEnv userProxy("https_proxy", "http://127.0.0.1:9");
  // A messy list with a leading space, an empty entry and a duplicate, to show how it is
  // normalised.
  ScopedEnv noProxy("NO_PROXY", " a,,b,a");

  // A gateway run keeps the user's proxy and extends both no-proxy lists.
  const env registry = {{"npm_config_registry", "https://npm.tarnwick.internal:5443"}};
  // The registry override points at the gateway, but no gateway URL list is given, so no relay is
  // started.
  ASSERT_FALSE(runner_.Run(Context::background(), toolCommand{"npm", {"install"}, registry, {}, false}));
  env child = childEnv("npm");
  // Trimmed, empties and duplicates dropped, then the domain and its dotted form appended; the
  // same list is written under the lower-case name.
  EXPECT_EQ(child["NO_PROXY"], "a,b,tarnwick.internal,.tarnwick.internal");
  EXPECT_EQ(child["no_proxy"], "a,b,tarnwick.internal,.tarnwick.internal");
  EXPECT_EQ(child.count("HTTPS_PROXY"), 0u);

  // A local-only run that carries gateway URLs changes no proxy variable.
  ASSERT_FALSE(runner_.Run(Context::background(),
                           toolCommand{"npm", {"install"}, {}, {"https://npm.tarnwick.internal:5443/"}, true}));
  // With the local-only flag set, NO_PROXY passes through verbatim and no_proxy stays unset.
  child = childEnv("npm");
  EXPECT_EQ(child["NO_PROXY"], " a,,b,a");
  EXPECT_EQ(child.count("no_proxy"), 0u);

  // A help request needs no gateway: no proxy handling either.
  ASSERT_FALSE(runner_.Run(Context::background(), toolCommand{"npm", {"help"}, {}, {}, false}));
  // A help request gets no no-proxy entries.
  EXPECT_EQ(childEnv("npm").count("no_proxy"), 0u);
}

TEST_F(ToolRunnerTest, LocalOnlyRunStartsNoRelay) {
  addTool("mvn");
  const std::vector<std::string> gateway = {"https://maven.tarnwick.internal:5443/maven2/"};
  // The local-only flag is true, so the gateway URL starts no relay and no HTTPS_PROXY reaches
  // mvn.
  ASSERT_FALSE(runner_.Run(Context::background(), toolCommand{"mvn", {"-o", "package"}, {}, gateway, true}));
  EXPECT_EQ(childEnv("mvn").count("HTTPS_PROXY"), 0u);
  // Only the settings file is added in front.
  EXPECT_TRUE(hasPrefix(args("mvn"), "--settings\n")) << args("mvn");
  EXPECT_TRUE(hasSuffix(args("mvn"), "\n-o\npackage\n")) << args("mvn");
}

TEST(ToolCommandEnvironment, NoProxyListsAndCommaSeparatedValues) {
  // Each entry is trimmed, empties are dropped and only first occurrences are kept: " a,,b,a" plus
  // c, a, " d " gives a,b,c,d.
  EXPECT_EQ(appendCommaSeparatedValues(" a,,b,a", {"c", "a", " d "}), "a,b,c,d");
  EXPECT_EQ(appendCommaSeparatedValues("", {}), "");
  // Matching is case-sensitive: "a" is already present, and "A" stays beside it.
  EXPECT_EQ(appendCommaSeparatedValues("A,a", {"a"}), "A,a");

  ScopedEnv upper("NO_PROXY", "corp.example");
  ScopedEnv lower("no_proxy", "tarnwick.internal");
  // An override wins over the process environment, even when it is empty.
  env out = withToolGatewayNoProxy({{"NO_PROXY", ""}, {"X", "1"}});
  EXPECT_EQ(out, (env{{"NO_PROXY", "tarnwick.internal,.tarnwick.internal"},
                      {"X", "1"},
                      {"no_proxy", "tarnwick.internal,.tarnwick.internal"}}));
  // With no overrides the process NO_PROXY comes first, then the two domain entries.
  out = withToolGatewayNoProxy({});
  EXPECT_EQ(out["NO_PROXY"], "corp.example,tarnwick.internal,.tarnwick.internal");
}

// Clients read one name or the other, so a list given under one name alone
// starts both; two lists of their own stay apart.
TEST(ToolCommandEnvironment, NoProxyListGivenUnderOneName) {
  // One case: the process values, or nullopt to unset them, the overrides, and the lists expected
  // before the domain entries.
  struct Row {
    std::optional<std::string> upper, lower;  // the process environment's NO_PROXY and no_proxy
    env overrides;
    std::string wantUpper, wantLower;  // without the two domain entries
  };
  // A list under one name alone is copied to the other; an empty process value counts as not given
  // (row three); a process list and an override under different names stay separate (row five).
  const std::vector<Row> rows = {
      {"localhost,.corp.example", std::nullopt, {}, "localhost,.corp.example,", "localhost,.corp.example,"},
      {std::nullopt, "localhost", {}, "localhost,", "localhost,"},
      {"", "10.0.0.1", {}, "10.0.0.1,", "10.0.0.1,"},
      {std::nullopt, std::nullopt, {{"no_proxy", "x"}}, "x,", "x,"},
      {"corp.example", std::nullopt, {{"no_proxy", "y"}}, "corp.example,", "y,"},
      {"a", "b", {}, "a,", "b,"},
      // An override wins, even when empty.
      {"corp.example", std::nullopt, {{"NO_PROXY", ""}}, "", ""},
      {std::nullopt, std::nullopt, {}, "", ""},
  };
  // Appended after each expected prefix; the trailing comma in the want strings is the separator,
  // and an empty prefix yields the domain alone.
  const std::string domain = "tarnwick.internal,.tarnwick.internal";
  for (const Row& row : rows) {
    // A nullopt value unsets the variable for this iteration only.
    ScopedEnv upper("NO_PROXY", row.upper);
    ScopedEnv lower("no_proxy", row.lower);
    const std::string what = row.upper.value_or("(unset)") + " / " + row.lower.value_or("(unset)");
    env out = withToolGatewayNoProxy(row.overrides);
    EXPECT_EQ(out["NO_PROXY"], row.wantUpper + domain) << what;
    EXPECT_EQ(out["no_proxy"], row.wantLower + domain) << what;
  }
}

// The gates of runToolCommand, with the service side replaced.
class RunToolCommandTest : public ::testing::Test {
 protected:
  // Stores every command it is handed and returns `result`, which is an empty Error, meaning
  // success, unless a test sets it.
  struct recordingRunner final : toolCommandRunner {
    Error Run(const Context&, const toolCommand& c) override {
      commands.push_back(c);
      return result;
    }
    std::vector<toolCommand> commands;
    Error result;
  };

  // Replaces the port lookup (always 5443), the readiness check, the capability reader and the
  // package runner; the lambdas read `readiness` and `capabilitySet` at each call, so tests can
  // change them after construction.
  RunToolCommandTest()
      : port_(resolveToolGatewayPort, [] { return Expected<std::string>(std::string("5443")); }),
        ready_(ensureTarnwickReadyForTool, [this](const Context&) { return readiness; }),
        capabilities_(readServiceCapabilitiesForTool,
                      [this](const Context&) -> Expected<serviceCapabilitySet> { return capabilitySet; }),
        runner_(packageToolRunner, recorder) {
    // The default set holds the gateway and npm route capabilities, enough for an npm run to pass
    // the capability gate.
    capabilitySet.SchemaVersion = 1;
    capabilitySet.Capabilities = {"download-gateway.v1", "route.npm.v1"};
  }

  // Declared before runner_, so it is already constructed when runner_ installs it; members are
  // initialised in declaration order.
  std::shared_ptr<recordingRunner> recorder = std::make_shared<recordingRunner>();
  Error readiness;
  serviceCapabilitySet capabilitySet;

 private:
  // Each replacement is undone when the fixture is destroyed.
  ScopedValue<decltype(resolveToolGatewayPort)> port_;
  ScopedValue<decltype(ensureTarnwickReadyForTool)> ready_;
  ScopedValue<capabilityReader> capabilities_;
  ScopedValue<std::shared_ptr<toolCommandRunner>> runner_;
};

TEST_F(RunToolCommandTest, ReadinessAndCapabilityFailuresStopTheRun) {
  readiness = newError("service down");
  Error err = runToolCommand(Context::background(), "npm", {"install"});
  // The readiness error is wrapped with the CLI name and the tool.
  EXPECT_EQ(err.text(), "Tarnwick is required for tw-cli npm: service down");
  EXPECT_TRUE(recorder->commands.empty());

  readiness = Error();
  // Dropping route.npm.v1 makes the capability gate fail with SERVICE_UPGRADE_REQUIRED, and still
  // nothing runs.
  capabilitySet.Capabilities = {"download-gateway.v1"};
  err = runToolCommand(Context::background(), "npm", {"install"});
  EXPECT_EQ(findErrorCode(err), "SERVICE_UPGRADE_REQUIRED");
  EXPECT_TRUE(recorder->commands.empty());

  // A local command asks neither.
  readiness = newError("service down");
  // --version skips both gates despite the readiness error, yet still gets the registry override
  // built from the gateway domain and port 5443.
  EXPECT_FALSE(runToolCommand(Context::background(), "npm", {"--version"}));
  ASSERT_EQ(recorder->commands.size(), 1u);
  EXPECT_EQ(recorder->commands[0].Environment.at("npm_config_registry"), "https://npm.tarnwick.internal:5443");
}

TEST_F(RunToolCommandTest, RunnerErrorsNameThePlannedProgram) {
  recorder->result = testing::exitStatusError(5);
  Error err = runToolCommand(Context::background(), "npm", {"install"});
  // A runner error is prefixed with the planned program's name.
  EXPECT_EQ(err.text(), "cannot run npm: exit status 5");
  // Normalisation keeps the child's exit status 5 as the process code and labels the failure
  // TOOL_EXECUTION_FAILED.
  EXPECT_EQ(ExitCode(normalizeCLIError(err, {"tw-cli", "help", "npm"})), 5);
  EXPECT_EQ(findErrorCode(normalizeCLIError(err, {"tw-cli", "help", "npm"})), "TOOL_EXECUTION_FAILED");
}

TEST_F(RunToolCommandTest, VersionGateFailures) {
  // Grants exactly what the mise profile requires, so only the version gate can stop these runs.
  capabilitySet.Capabilities = allToolRequiredCapabilities({findToolProfile("mise")->RequiredCapabilities});
  Error gate;
  // Each run calls the gate lambda, which returns whatever `gate` holds at that moment.
  ScopedValue<decltype(checkMiseVersionForTool)> mise(checkMiseVersionForTool,
                                                      [&](const Context&) { return gate; });

  // A wrapped exec-not-found error maps to TOOL_NOT_FOUND with an install hint.
  gate = errorf("cannot determine mise version: %w", errorf("exec: %q: %w", "mise", proc::execNotFound()));
  Error err = runToolCommand(Context::background(), "mise", {"install", "node"});
  auto* failure = findError<cliFailure>(err);
  ASSERT_NE(failure, nullptr) << err.text();
  EXPECT_EQ(failure->Code, "TOOL_NOT_FOUND");
  EXPECT_EQ(failure->NextAction, "install the required executable and retry");

  // Any other gate error maps to TOOL_VERSION_UNSUPPORTED, keeping its message and using process
  // code 1.
  gate = newError("mise 2025.1.0 is unsupported");
  err = runToolCommand(Context::background(), "mise", {"install", "node"});
  failure = findError<cliFailure>(err);
  ASSERT_NE(failure, nullptr) << err.text();
  EXPECT_EQ(failure->Code, "TOOL_VERSION_UNSUPPORTED");
  EXPECT_EQ(failure->Message, "mise 2025.1.0 is unsupported");
  EXPECT_EQ(failure->ProcessCode, 1);
  // Neither gate failure handed a command to the runner.
  EXPECT_TRUE(recorder->commands.empty());

  // A version query that failed with its own status still ends with 1.
  gate = errorf("cannot determine mise version: %w", testing::exitStatusError(7));
  // The version query's own exit status 7 does not leak through: the code is
  // TOOL_VERSION_UNSUPPORTED and the exit code is 1.
  err = runToolCommand(Context::background(), "mise", {"install", "node"});
  EXPECT_EQ(findErrorCode(err), "TOOL_VERSION_UNSUPPORTED");
  EXPECT_EQ(ExitCode(err), 1);

  // No gate for a local mise command.
  EXPECT_FALSE(runToolCommand(Context::background(), "mise", {"--version"}));
  // Only the --version run reached the runner.
  EXPECT_EQ(recorder->commands.size(), 1u);
}

// The relay is listening while the service is still being checked, and a
// failed check closes it.
TEST_F(RunToolCommandTest, TheRelayStartsWhileTheServiceIsChecked) {
  testing::TempDir bin;
  // A fake npm that writes the HTTPS_PROXY it was given to a file next to it.
  ASSERT_FALSE(fs::writeFile(bin.file("npm"), "#!/bin/sh\nprintf '%s' \"$HTTPS_PROXY\" > '" + bin.file("proxy") + "'\n",
                             0755));
  // Only this directory and the system dirs are on PATH, so the fake npm is the one found.
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  std::list<ScopedEnv> unset;
  for (std::string_view key : toolProxyVariables) unset.emplace_back(std::string(key), std::nullopt);
  // The real runner replaces the recorder so that a real relay is started.
  ScopedValue<std::shared_ptr<toolCommandRunner>> real(packageToolRunner, std::make_shared<realToolCommandRunner>());

  // The baseline of listening ports, so any new port during the check can be told apart.
  const std::set<int> before = listeningPortsOfThisProcess();
  std::set<int> duringCheck;
  ScopedValue<decltype(ensureTarnwickReadyForTool)> ready(ensureTarnwickReadyForTool, [&](const Context&) {
    // Polls every 10 ms, up to 500 times (about five seconds), until one more port is listening
    // than at the start, then returns the fixture's readiness.
    for (int i = 0; i < 500 && duringCheck.size() <= before.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      duringCheck = listeningPortsOfThisProcess();
    }
    return readiness;
  });

  ASSERT_FALSE(runToolCommand(Context::background(), "npm", {"install"}));
  auto proxy = test::readFile(bin.file("proxy"));
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(hasPrefix(*proxy, "http://127.0.0.1:")) << *proxy;
  const int relayPort = std::stoi(proxy->substr(std::string("http://127.0.0.1:").size()));
  // The port the child received was already listening while the check ran.
  EXPECT_TRUE(duringCheck.count(relayPort)) << *proxy;
  // The relay port is closed once the run has ended.
  EXPECT_FALSE(listeningPortsOfThisProcess().count(relayPort));

  readiness = newError("service down");
  duringCheck.clear();
  EXPECT_EQ(runToolCommand(Context::background(), "npm", {"install"}).text(),
            "Tarnwick is required for tw-cli npm: service down");
  // The relay was listening during the failing check as well.
  ASSERT_GT(duringCheck.size(), before.size());
  // After the failure the process listens on exactly the ports it had before.
  EXPECT_EQ(listeningPortsOfThisProcess(), before);
}

}  // namespace
}  // namespace tw
