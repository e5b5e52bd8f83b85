// Tool commands run by the built tw-cli against the fake service: the child's
// environment, the relay, the gates, the exit status and `doctor <tool>`.
//
// Every run gets a controlled environment: its own PATH, HOME, PROGRAMDATA
// (holding a service.json that points at the fake service) and TMPDIR, and
// none of the machine's certificate or proxy variables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "app/service/compose/compose_install.h"
#include "app/tools/tool_gateway.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"
#include "support/real_programs.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

const std::string npmHost(npmGatewayHost);

// A fake tool script: records its arguments (one per line) and environment
// in RECORD/<name>.args and RECORD/<name>.env, runs curl against its registry
// when FAKE_CURL names a CA file, and fails with FAKE_EXIT when it is set.
std::string fakeToolScript(const std::string& name, const std::string& recordDir, const std::string& extra = "") {
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > '" + recordDir + "/" + name + ".args'\n"
         "env > '" + recordDir + "/" + name + ".env'\n" + extra +
         "if [ -n \"$FAKE_CURL\" ]; then\n"
         "  curl -sS --cacert \"$FAKE_CURL\" --max-time 20 \"$npm_config_registry/v2/\" > '" + recordDir +
         "/curl.out' 2> '" + recordDir + "/curl.err'\n"
         "  echo $? > '" + recordDir + "/curl.rc'\n"
         "fi\n"
         "if [ -n \"$FAKE_EXIT\" ]; then echo \"" + name + ": simulated failure\" >&2; exit \"$FAKE_EXIT\"; fi\n"
         "echo '" + name + " done'\n";
}

// One test's world: the fake service, service.json pointing at it, a bin
// directory for fake tools and a record directory they write to.
class ToolWorld {
 public:
  explicit ToolWorld(const std::string& script = "{}") : svc(script) {
    if (!svc.ok()) return;
    EXPECT_FALSE(fs::mkdirAll(dir.file("Tarnwick")));
    EXPECT_FALSE(fs::mkdirAll(dir.file("bin")));
    EXPECT_FALSE(fs::mkdirAll(dir.file("home")));
    EXPECT_FALSE(fs::mkdirAll(dir.file("record")));
    EXPECT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"),
                               format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                      svc.gatewayPort(), svc.adminPort())));
  }

  void addTool(const std::string& name, const std::string& extra = "") {
    ASSERT_FALSE(fs::writeFile(dir.file("bin/" + name), fakeToolScript(name, dir.file("record"), extra), 0755));
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                                  "PROGRAMDATA=" + dir.path(), "TMPDIR=" + dir.path()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  bool ran(const std::string& name) const { return fs::exists(dir.file("record/" + name + ".args")); }

  std::string recorded(const std::string& file) const {
    auto text = test::readFile(dir.file("record/" + file));
    return text ? *text : "";
  }

  // The child's environment as a table.
  std::map<std::string, std::string> childEnv(const std::string& name) const {
    std::map<std::string, std::string> out;
    for (const std::string& line : split(recorded(name + ".env"), "\n")) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  std::string gatewayAuthority() const { return npmHost + ":" + std::to_string(svc.gatewayPort()); }

  TempDir dir;
  FakeService svc;
};

bool portAcceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

int relayPort(const std::string& proxyURL) {
  const std::string prefix = "http://127.0.0.1:";
  if (!hasPrefix(proxyURL, prefix)) return -1;
  return std::stoi(proxyURL.substr(prefix.size()));
}

TEST(ToolRun, NpmInstallReachesTheGatewayOnlyThroughTheRelay) {
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("npm");

  auto run = test::runCLI({"npm", "install", "left-pad"}, w.env({"FAKE_CURL=" + w.svc.caFile()}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "npm done\n");
  EXPECT_EQ(w.recorded("npm.args"), "install\nleft-pad\n");

  auto env = w.childEnv("npm");
  EXPECT_EQ(env["npm_config_registry"], "https://" + w.gatewayAuthority());
  const int port = relayPort(env["HTTPS_PROXY"]);
  ASSERT_GT(port, 0) << env["HTTPS_PROXY"];
  EXPECT_EQ(env["https_proxy"], env["HTTPS_PROXY"]);
  EXPECT_EQ(env.count("NO_PROXY") + env.count("no_proxy") + env.count("HTTP_PROXY"), 0u);

  // The gateway host name resolves nowhere: curl reached it through the pin,
  // and verified the gateway's certificate for that name.
  EXPECT_EQ(w.recorded("curl.rc"), "0\n") << w.recorded("curl.err");
  EXPECT_EQ(w.recorded("curl.out"), "{}");
  bool seen = false;
  for (const auto& r : w.svc.requests()) {
    if (r.server == "gateway" && r.header("Host") == w.gatewayAuthority()) {
      seen = true;
      EXPECT_EQ(r.sni, npmHost);
      EXPECT_EQ(r.path, "/v2/");
    }
  }
  EXPECT_TRUE(seen) << "the gateway saw no request for " << w.gatewayAuthority();

  EXPECT_FALSE(portAcceptsConnections(port)) << "the relay outlived the command";
}

TEST(ToolRun, UserProxyGetsTheNoProxyListAndNoRelay) {
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("npm");

  auto run = test::runCLI({"npm", "ci"}, w.env({"https_proxy=http://127.0.0.1:9", "NO_PROXY= a,,b,a"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;

  auto env = w.childEnv("npm");
  EXPECT_EQ(env["npm_config_registry"], "https://" + w.gatewayAuthority());
  EXPECT_EQ(env["https_proxy"], "http://127.0.0.1:9");
  EXPECT_EQ(env.count("HTTPS_PROXY"), 0u);
  EXPECT_EQ(env["NO_PROXY"], "a,b,tarnwick.internal,.tarnwick.internal");
  EXPECT_EQ(env["no_proxy"], "a,b,tarnwick.internal,.tarnwick.internal");

  // The user's list under the upper-case name alone also reaches clients
  // that read the lower-case one (curl, Python, pip).
  run = test::runCLI({"npm", "ci"},
                     w.env({"HTTPS_PROXY=http://127.0.0.1:9", "NO_PROXY=localhost,.corp.example"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  env = w.childEnv("npm");
  EXPECT_EQ(env["NO_PROXY"], "localhost,.corp.example,tarnwick.internal,.tarnwick.internal");
  EXPECT_EQ(env["no_proxy"], "localhost,.corp.example,tarnwick.internal,.tarnwick.internal");

  // "*" holds the maker's domain already, and curl and Python read it as
  // every name only alone: it stays as it is, under both names.
  for (const char* noProxy : {"NO_PROXY=*", "no_proxy= * "}) {
    SCOPED_TRACE(noProxy);
    run = test::runCLI({"npm", "ci"}, w.env({"HTTPS_PROXY=http://127.0.0.1:9", noProxy}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    env = w.childEnv("npm");
    EXPECT_EQ(env["NO_PROXY"], "*");
    EXPECT_EQ(env["no_proxy"], "*");
  }
}

TEST(ToolRun, LocalCommandsNeedNoService) {
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.svc.stop();
  w.addTool("npm");
  w.addTool("git");

  // npm configures local commands too; git's version request runs as typed.
  auto run = test::runCLI({"npm", "--version"}, w.env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto env = w.childEnv("npm");
  EXPECT_EQ(env["npm_config_registry"], "https://" + w.gatewayAuthority());
  EXPECT_EQ(env.count("HTTPS_PROXY"), 0u);

  run = test::runCLI({"git", "--version"}, w.env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(w.recorded("git.args"), "--version\n");
}

TEST(ToolRun, ChildExitStatusPassesThrough) {
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("npm");

  auto run = test::runCLI({"npm", "install"}, w.env({"FAKE_EXIT=7"}));
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("npm: simulated failure\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("tw-cli: TOOL_EXECUTION_FAILED: cannot run npm: exit status 7"), std::string::npos)
      << run.err;

  // JSON mode: the child's error output is folded into the message.
  run = test::runCLI({"--json", "npm", "install"}, w.env({"FAKE_EXIT=7"}));
  EXPECT_EQ(run.exitCode, 7);
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "TOOL_EXECUTION_FAILED");
  EXPECT_EQ(doc->find("message")->asString(), "cannot run npm: npm: simulated failure: exit status 7");
  EXPECT_EQ(doc->find("exit_code")->asInt(), 7);
}

TEST(ToolRun, ServiceGatesStopTheCommandBeforeItRuns) {
  struct Case {
    std::string name;
    std::string script;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"capability missing",
       R"({"admin": {"/api/v1/capabilities": {"json": {"schema_version": 1,
           "capabilities": ["download-gateway.v1"]}}}})",
       "SERVICE_UPGRADE_REQUIRED", "route.npm.v1"},
      {"schema 2",
       R"({"admin": {"/api/v1/capabilities": {"json": {"schema_version": 2,
           "capabilities": ["download-gateway.v1", "route.npm.v1"]}}}})",
       "SERVICE_UPGRADE_REQUIRED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolWorld w(c.script);
    ASSERT_TRUE(w.svc.ok()) << w.svc.error();
    w.addTool("npm");
    auto run = test::runCLI({"--json", "npm", "install"}, w.env());
    EXPECT_EQ(run.exitCode, 1);
    auto doc = json::parse(run.err);
    ASSERT_TRUE(doc) << run.err;
    EXPECT_EQ(doc->find("code")->asString(), c.code);
    EXPECT_NE(doc->find("message")->asString().find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(w.ran("npm"));
  }

  // A service that is down: the readiness check fails and npm never runs.
  ToolWorld down;
  ASSERT_TRUE(down.svc.ok()) << down.svc.error();
  down.svc.stop();
  down.addTool("npm");
  auto run = test::runCLI({"npm", "install"}, down.env());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Tarnwick is not healthy; attempting to start service"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("tw-cli: SERVICE_NOT_INSTALLED: Tarnwick is required for tw-cli npm: "), std::string::npos)
      << run.err;
  EXPECT_FALSE(down.ran("npm"));
}

TEST(ToolRun, VersionGatesRunBeforeTheService) {
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.svc.stop();

  // No brew at all: the gate cannot start it.
  auto run = test::runCLI({"brew", "install", "wget"}, w.env());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("tw-cli: TOOL_NOT_FOUND: cannot determine Homebrew version: exec: \"brew\": executable "
                         "file not found in $PATH; next action: install the required executable and retry"),
            std::string::npos)
      << run.err;

  // Homebrew 4 is too old; the service is never asked.
  ASSERT_FALSE(fs::writeFile(w.dir.file("bin/brew"), "#!/bin/sh\necho 'Homebrew 4.2.1'\n", 0755));
  run = test::runCLI({"brew", "install", "wget"}, w.env());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "tw-cli: TOOL_VERSION_UNSUPPORTED: tw-cli brew requires >= 5.0.0 for process-local curl routing; upgrade "
            "Homebrew before retrying\n");

  // A version request is local: no gate.
  run = test::runCLI({"brew", "--version"}, w.env());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "Homebrew 4.2.1\n");
}

// A version query that fails says why on its standard error (rustup's
// "no default toolchain", say). Every gate's message carries that text,
// trimmed, in front of the exit status: in the text line and in the JSON
// error document. The code stays TOOL_VERSION_UNSUPPORTED, the exit code 1.
TEST(ToolRun, FailingVersionQueriesShowTheToolsOwnReason) {
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.svc.stop();
  const std::string reason = "error: no default toolchain configured; run 'rustup default stable'";
  struct Row {
    std::vector<std::string> command;
    std::string prefix;  // the gate's own words in front of the query's error
  };
  const std::vector<Row> rows = {
      {{"cargo", "build"}, ""},
      {{"git", "clone", "https://github.com/o/r"}, "cannot determine git version: "},
      {{"brew", "install", "jq"}, "cannot determine Homebrew version: "},
      {{"mise", "install", "node"}, "cannot determine mise version: "},
  };
  for (const Row& row : rows) {
    const std::string& tool = row.command[0];
    ASSERT_FALSE(fs::writeFile(w.dir.file("bin/" + tool),
                               "#!/bin/sh\nprintf '\\n  %s  \\n\\n' \"$REASON\" >&2\nexit 3\n", 0755));
    const std::string message = row.prefix + reason + ": exit status 3";

    auto run = test::runCLI(row.command, w.env({"REASON=" + reason}));
    EXPECT_EQ(run.exitCode, 1) << tool;
    EXPECT_EQ(run.err, "tw-cli: TOOL_VERSION_UNSUPPORTED: " + message + "\n") << tool;

    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), row.command.begin(), row.command.end());
    run = test::runCLI(args, w.env({"REASON=" + reason}));
    EXPECT_EQ(run.exitCode, 1) << tool;
    auto doc = json::parse(run.err);
    ASSERT_TRUE(doc.ok()) << tool << ": " << run.err;
    EXPECT_EQ(doc->find("code")->asString(), "TOOL_VERSION_UNSUPPORTED") << tool;
    EXPECT_EQ(doc->find("message")->asString(), message) << tool;
    (void)fs::removeFile(w.dir.file("bin/" + tool));
  }
}

TEST(ToolDoctor, NpmAndGitOnAHealthyService) {
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("npm");
  w.addTool("git", "if [ \"$1\" = --version ]; then echo 'git version 2.45.0'; exit 0; fi\n");

  auto run = test::runCLI({"doctor", "npm"}, w.env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "PASS  executable: " + w.dir.file("bin/npm") +
                         "\n"
                         "PASS  service_health: ok version=1.2.3\n"
                         "PASS  service_capabilities: schema 1; 2 required capabilities present\n"
                         "Result: PASS\n");
  EXPECT_EQ(run.err, "");

  // A directory on PATH whose name holds a line feed: the path found there
  // stays on its line, and forges no line of the report.
  const std::string odd = w.dir.file("odd\nFAIL  executable gone");
  ASSERT_FALSE(fs::mkdirAll(odd));
  ASSERT_FALSE(fs::writeFile(odd + "/npm", fakeToolScript("npm", w.dir.file("record")), 0755));
  std::vector<std::string> oddPath = w.env();
  oddPath[0] = "PATH=" + odd + ":/usr/bin:/bin";
  run = test::runCLI({"doctor", "npm"}, oddPath);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "PASS  executable: " + w.dir.path() + "/odd\\nFAIL  executable gone/npm\n"
                     "PASS  service_health: ok version=1.2.3\n"
                     "PASS  service_capabilities: schema 1; 2 required capabilities present\n"
                     "Result: PASS\n");

  // The global flag reaches the doctor behind the tool word.
  run = test::runCLI({"--json", "doctor", "npm"}, w.env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\n"
                     "  \"schema_version\": 1,\n"
                     "  \"tool\": \"npm\",\n"
                     "  \"overall\": \"pass\",\n"
                     "  \"policy\": \"accelerated_network\",\n"
                     "  \"stages\": [\n"
                     "    \"service_health\",\n"
                     "    \"service_capabilities\",\n"
                     "    \"execute\"\n"
                     "  ],\n"
                     "  \"checks\": [\n"
                     "    {\n"
                     "      \"id\": \"executable\",\n"
                     "      \"status\": \"pass\",\n"
                     "      \"message\": \"" + w.dir.file("bin/npm") + "\"\n"
                     "    },\n"
                     "    {\n"
                     "      \"id\": \"service_health\",\n"
                     "      \"status\": \"pass\",\n"
                     "      \"message\": \"ok version=1.2.3\"\n"
                     "    },\n"
                     "    {\n"
                     "      \"id\": \"service_capabilities\",\n"
                     "      \"status\": \"pass\",\n"
                     "      \"message\": \"schema 1; 2 required capabilities present\"\n"
                     "    }\n"
                     "  ]\n"
                     "}\n");

  // git plans a fetch of the default remote: its version gate runs first.
  run = test::runCLI({"doctor", "git"}, w.env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "PASS  executable: " + w.dir.file("bin/git") +
                         "\n"
                         "PASS  tool_version: >= 2.37.0\n"
                         "PASS  service_health: ok version=1.2.3\n"
                         "PASS  service_capabilities: schema 1; 1 required capabilities present\n"
                         "Result: PASS\n");
  run = test::runCLI({"doctor", "git", "--json"}, w.env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto doc = json::parse(run.out);
  ASSERT_TRUE(doc) << run.out;
  EXPECT_EQ(doc->find("policy")->asString(), "accelerated_network");
  EXPECT_EQ(json::encode(*doc->find("stages")),
            "[\"tool_version\",\"service_health\",\"service_capabilities\",\"execute\"]");
  EXPECT_EQ(doc->find("checks")->size(), 4u);
}

TEST(ToolDoctor, FailuresPrintTheReportThenTheFailure) {
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.svc.stop();
  w.addTool("npm");

  // Nothing installed answers for the service: install it.
  auto run = test::runCLI({"doctor", "npm"}, w.env());
  EXPECT_EQ(run.exitCode, 1);
  const std::string healthLine = "failed reason=summary,mirrors,registry: summary: ";
  EXPECT_TRUE(hasPrefix(run.out, "PASS  executable: " + w.dir.file("bin/npm") + "\nFAIL  service_health: " +
                                     healthLine))
      << run.out;
  EXPECT_TRUE(hasSuffix(run.out, "\n      next: tw-cli service install\nResult: FAIL\n")) << run.out;
  EXPECT_TRUE(hasPrefix(run.err, "tw-cli: SERVICE_NOT_INSTALLED: doctor found tw-cli npm is not ready: " + healthLine))
      << run.err;
  EXPECT_TRUE(hasSuffix(run.err, "; next action: tw-cli service install\n")) << run.err;

  // JSON: the report on standard output, the error document on standard error.
  run = test::runCLI({"doctor", "npm", "--json"}, w.env());
  EXPECT_EQ(run.exitCode, 1);
  auto report = json::parse(run.out);
  ASSERT_TRUE(report) << run.out;
  EXPECT_EQ(report->find("overall")->asString(), "fail");
  const json::Value& failed = report->find("checks")->items().back();
  EXPECT_EQ(failed.find("code")->asString(), "SERVICE_NOT_INSTALLED");
  EXPECT_EQ(json::encode(*failed.find("next_command")), "[\"tw-cli\",\"service\",\"install\"]");
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "SERVICE_NOT_INSTALLED");
  EXPECT_EQ(doc->find("next_action")->asString(), "tw-cli service install");

  // A missing executable stops before the service is asked.
  std::vector<std::string> bare = w.env();
  bare[0] = "PATH=" + w.dir.file("bin");
  run = test::runCLI({"doctor", "pip"}, bare);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out,
            "FAIL  executable: exec: \"pip\": executable file not found in $PATH\n"
            "      next: install pip and retry\n"
            "Result: FAIL\n");
  EXPECT_EQ(run.err,
            "tw-cli: TOOL_NOT_FOUND: doctor found tw-cli pip is not ready: exec: \"pip\": executable file not found "
            "in $PATH; next action: install pip and retry\n");

  // Argument and planning errors print no report.
  const std::string usage = "usage: tw-cli doctor <npm|go|pip|uv|brew|mise|git> [--json]";
  run = test::runCLI({"doctor", "npm", "extra"}, w.env());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("INVALID_ARGUMENT: " + usage), std::string::npos) << run.err;
  run = test::runCLI({"doctor", "npm", "--json", "extra"}, w.env());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  doc = json::parse(run.err);
  ASSERT_TRUE(doc) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "INVALID_ARGUMENT");
  EXPECT_EQ(doc->find("message")->asString(), usage);
  run = test::runCLI({"doctor", "rake"}, w.env());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("UNKNOWN_TOOL: unsupported accelerated tool \"rake\""), std::string::npos) << run.err;
}

TEST(ToolDoctor, StoppedComposeDeploymentIsToBeStarted) {
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.svc.stop();
  w.addTool("npm");
  // A compose deployment whose container does not run: docker lists none.
  auto compose = renderTarnwickDockerCompose(
      {std::to_string(w.svc.gatewayPort()), std::to_string(w.svc.adminPort()), ""});
  ASSERT_TRUE(compose);
  ASSERT_FALSE(fs::mkdirAll(w.dir.file("home/.tarnwick/compose")));
  ASSERT_FALSE(fs::writeFile(w.dir.file("home/.tarnwick/compose/docker-compose.yml"), compose->Text));
  ASSERT_FALSE(fs::writeFile(w.dir.file("bin/docker"), "#!/bin/sh\nexit 0\n", 0755));

  auto run = test::runCLI({"doctor", "npm"}, w.env());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(hasSuffix(run.out, "\n      next: tw-cli service start\nResult: FAIL\n")) << run.out;
  EXPECT_TRUE(hasPrefix(run.err, "tw-cli: SERVICE_STOPPED: doctor found tw-cli npm is not ready: failed reason="))
      << run.err;
  EXPECT_TRUE(hasSuffix(run.err, "; next action: tw-cli service start\n")) << run.err;
}

// The real npm client, through the relay, answered by the fake registry.
TEST(ToolRun, RealNpmViewThroughTheRelay) {
  auto npm = proc::lookPath("npm");
  if (!npm) GTEST_SKIP() << test::installedProgramMissing("npm");
  ToolWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();

  // npm and node from where they are installed; no machine-wide npm
  // configuration (its CA file would replace the test CA).
  std::vector<std::string> env = w.env({"NODE_EXTRA_CA_CERTS=" + w.svc.caFile(),
                                        "npm_config_globalconfig=" + w.dir.file("no-global-npmrc"),
                                        "npm_config_userconfig=" + w.dir.file("no-user-npmrc"),
                                        "npm_config_cache=" + w.dir.file("npm-cache"),
                                        "npm_config_update_notifier=false", "npm_config_fund=false",
                                        "npm_config_audit=false"});
  env[0] = "PATH=" + fs::dirName(*npm) + ":/usr/bin:/bin";

  auto run = test::runCLI({"npm", "view", "tw-fixture-demo", "version"}, env);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "1.4.2\n");

  bool seen = false;
  for (const auto& r : w.svc.requests()) {
    if (r.server == "gateway" && r.path == "/tw-fixture-demo") {
      seen = true;
      EXPECT_EQ(r.sni, npmHost);
      EXPECT_EQ(r.header("Host"), w.gatewayAuthority());
    }
  }
  EXPECT_TRUE(seen) << "the registry was not asked";
}

}  // namespace
}  // namespace tw
