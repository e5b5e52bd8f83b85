// `status` and `doctor` as a user meets them: the built binary with a
// private home, program data and temporary directory, a fake docker on
// PATH and the fake local service.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/service/compose/compose_install.h"
#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/service_env.h"

namespace tw {
namespace {

using test::ServiceWorld;

// Detail the binary reports for the service state whenever the fixture sets up neither a compose
// deployment nor a native service. Tests compare it as a whole string, so it must match the
// binary's message character for character.
const std::string notInstalled = "服务未安装: the service is not installed";

// Pairs a fake service, which answers by its JSON script, with a ServiceWorld that gives the
// binary its private directories and a fake docker. svc is declared first, so it is built before
// world.
struct StatusFixture {
  testing::FakeService svc;
  ServiceWorld world;

  // The default "{}" leaves every route at the fake service's own answers. FailedProbe shows these
  // for the summary: version 1.2.3, commit abc1234, build number 42.
  explicit StatusFixture(const std::string& script = "{}") : svc(script) {}

  // Copies HOME, PROGRAMDATA, TMPDIR and PATH from the test process as they stand at call time.
  // Each of the four must be set then, because a std::string cannot be built from a null getenv
  // result.
  std::vector<std::string> env() const {
    std::vector<std::string> vars;
    for (const char* name : {"HOME", "PROGRAMDATA", "TMPDIR", "PATH"}) vars.push_back(std::string(name) + "=" + std::getenv(name));
    return vars;
  }
  // env() is read again on every run, so a later change to those variables reaches the next run.
  test::ProcessRun run(const std::vector<std::string>& args) const { return test::runCLI(args, env()); }

  // Loopback host:port form. Both service.json and the compose rendering use it, so whichever path
  // the binary reads, it probes the fake service.
  std::string port(int p) const { return "127.0.0.1:" + std::to_string(p); }
  // service.json pointing at the fake service.
  void installed() const {
    // Overwrites any earlier service.json with a minimal schema 1 file whose listen and admin
    // addresses are the fake service's ports. cache_path is a fixed path that nothing here checks.
    test::writeText(world.serviceConfig(), "{\"schema_version\": 1, \"listen\": \"" + port(svc.gatewayPort()) +
                                               "\", \"admin\": \"" + port(svc.adminPort()) +
                                               "\", \"cache_path\": \"/srv/cache\"}\n");
  }
  // A compose deployment on the fake service's ports whose container runs.
  void runningComposeDeployment() const {
    // The rendered result is dereferenced unchecked, so rendering must succeed. A non-empty
    // container id from ps plus "true" from the running query is what lets status report "Service:
    // running".
    auto rendered = renderTarnwickDockerCompose({port(svc.gatewayPort()), port(svc.adminPort()), ""});
    test::writeText(world.composeFile(), rendered->Text);
    world.fakeDocker();
    world.dockerAnswer("docker.ps", "c0ffee\n");
    world.dockerAnswer("docker.running", "true\n");
  }
  // The registry probe's URL. FailedProbe builds its expected error text from it.
  std::string registryURL() const { return svc.gatewayURL() + "/v2/"; }
};

const char* const buildScript =
    R"({"admin": {"/api/summary": {"json": {"version": " 1.2.3<rc>&1 ", "commit": "abc ", "build_number": "42"}}}})";

// A fully healthy run writes nothing to standard error in either mode and exits 0.
TEST(StatusCommandE2E, HealthyRunningService) {
  StatusFixture f(buildScript);
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();
  f.runningComposeDeployment();

  auto text = f.run({"status"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out,
            "Tarnwick: healthy\nService: running\nEndpoints: summary=ok mirrors=ok registry=ok\n"
            "Version: 1.2.3<rc>&1 commit=abc build-number=42\n");
  EXPECT_EQ(text.err, "");

  auto json = f.run({"status", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"status\": \"ok\",\n  \"service\": \"running\",\n  \"summary\": true,\n  \"mirrors\": true,\n"
            "  \"registry\": true,\n  \"version\": \"1.2.3\\u003crc\\u003e\\u00261\",\n  \"commit\": \"abc\",\n"
            "  \"build_number\": \"42\",\n  \"errors\": []\n}\n");
  EXPECT_EQ(json.err, "");

  // The global flag beside the command's own gives the same one document.
  auto both = f.run({"--json", "status", "--json"});
  EXPECT_EQ(both.exitCode, 0) << both.err;
  EXPECT_EQ(both.out, json.out);
}

TEST(StatusCommandE2E, HealthyServiceWhoseStateCannotBeRead) {
  // No compose deployment and no native service: the state is unknown, the
  // service answers all the same. The summary has a commit but no version.
  StatusFixture f(R"({"admin": {"/api/summary": {"json": {"commit": "abc"}}}})");
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();

  auto text = f.run({"status"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  // With a commit but no version, the Version line is left out entirely rather than printed
  // half-empty. A Service detail line takes its place, because the state is unknown.
  EXPECT_EQ(text.out,
            "Tarnwick: healthy\nService: unknown\nEndpoints: summary=ok mirrors=ok registry=ok\n"
            "Service detail: " + notInstalled + "\n");

  auto json = f.run({"status", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // The JSON document still carries the commit, and the unknown state shows up as an error entry
  // even though the status is "ok".
  EXPECT_EQ(json.out,
            "{\n  \"status\": \"ok\",\n  \"service\": \"unknown\",\n  \"summary\": true,\n  \"mirrors\": true,\n"
            "  \"registry\": true,\n  \"commit\": \"abc\",\n  \"errors\": [\n    \"service: " + notInstalled +
                "\"\n  ]\n}\n");
}

TEST(StatusCommandE2E, FailedProbe) {
  // Only the gateway's /v2/ route fails. The admin routes keep their defaults, so summary and
  // mirrors pass and the Version line shows the default build.
  StatusFixture f(R"({"gateway": {"/v2/": {"status": 503}}})");
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();
  const std::string registryError = "registry: " + f.registryURL() + " returned 503 Service Unavailable";

  auto text = f.run({"status"});
  // Even when unhealthy, text mode prints the full report on standard output. Only the one-line
  // failure goes to standard error.
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.out,
            "Tarnwick: unhealthy\nService: unknown\nEndpoints: summary=ok mirrors=ok registry=failed\n"
            "Version: 1.2.3 commit=abc1234 build-number=42\nService detail: " + notInstalled + "\nError: " +
                registryError + "\n");
  EXPECT_EQ(text.err, "tw-cli: OPERATION_FAILED: Tarnwick is unhealthy\n");

  // JSON mode: the document on standard output, the error document on
  // standard error.
  auto json = f.run({"--json", "status"});
  EXPECT_EQ(json.exitCode, 1);
  auto doc = json::parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ(doc->find("status")->asString(), "unhealthy");
  EXPECT_FALSE(doc->find("registry")->asBool());
  // Errors keep their order: the service detail first, then the failing probe.
  ASSERT_EQ(doc->find("errors")->size(), 2u);
  EXPECT_EQ(doc->find("errors")->items()[0].asString(), "service: " + notInstalled);
  EXPECT_EQ(doc->find("errors")->items()[1].asString(), registryError);
  auto failure = json::parse(json.err);
  ASSERT_TRUE(failure) << json.err;
  EXPECT_EQ(failure->find("code")->asString(), "OPERATION_FAILED");
  EXPECT_EQ(failure->find("message")->asString(), "Tarnwick is unhealthy");
}

// Hostile summary answers: trailers without end stop at the head's budget,
// and an object of many members decodes well within the probe's limit.
TEST(StatusCommandE2E, HostileSummaryAnswers) {
  // Each pass adds a member such as "m0":1, giving 90000 members, with version last so the decoder
  // has to walk all of them. "body" serves this text verbatim rather than as an encoded JSON
  // value.
  std::string members;
  for (int i = 0; i < 90000; ++i) members += "\"m" + std::to_string(i) + "\":1,";
  json::Value manyMembers = json::Value::object();
  manyMembers.set("body", "{" + members + "\"version\":\"9.9\"}");
  // Empty JSON body with a trailer line. The expected outcome is an unhealthy status whose errors
  // quote the 102400-byte header-and-trailer limit.
  json::Value endlessTrailers = json::Value::object();
  endlessTrailers.set("json", json::Value::object());
  endlessTrailers.set("trailers", "X-Trailer: value\r\n");
  struct Case {
    std::string name;
    json::Value answer;
    std::string status, want;  // `want` is in the JSON document
  } cases[] = {
      {"endless trailers", endlessTrailers, "unhealthy",
       "net/http: server response header and trailers exceeded 102400 bytes; aborted"},
      {"many members", manyMembers, "ok", "\"version\": \"9.9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusFixture f(testing::adminRouteScript("/api/summary", c.answer));
    ASSERT_TRUE(f.svc.ok()) << f.svc.error();
    f.installed();
    // The 8-second bound checks that neither hostile answer stalls the probe: one must be cut off
    // at the limit, the other decoded quickly.
    auto start = std::chrono::steady_clock::now();
    auto run = f.run({"status", "--json"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    auto doc = json::parse(run.out);
    ASSERT_TRUE(doc) << run.out << run.err;
    EXPECT_EQ(doc->find("status")->asString(), c.status);
    EXPECT_NE(run.out.find(c.want), std::string::npos) << run.out;
  }
}

TEST(StatusCommandE2E, UnreadableServiceConfiguration) {
  StatusFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  // Truncated JSON, so the configuration fails to parse before any probe runs.
  test::writeText(f.world.serviceConfig(), "{\"schema_version\": 1,");

  auto text = f.run({"status"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_TRUE(hasPrefix(text.out, "Tarnwick: unhealthy\nService: unknown\n"
                                  "Endpoints: summary=failed mirrors=failed registry=failed\n"
                                  "Service detail: " + notInstalled + "\nError: service config: "))
      << text.out;
  // Exactly five lines: the four checked above plus the single Error line. No Version line appears
  // because nothing was fetched.
  EXPECT_EQ(split(trimRight(text.out, "\n"), "\n").size(), 5u) << text.out;

  auto json = f.run({"status", "--json"});
  auto doc = json::parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ(doc->find("status")->asString(), "unhealthy");
  // No version key, since the summary was never requested.
  EXPECT_EQ(doc->find("version"), nullptr);
  ASSERT_EQ(doc->find("errors")->size(), 2u);
  // errors[0] is the not-installed service detail. errors[1] is the configuration failure.
  EXPECT_TRUE(hasPrefix(doc->find("errors")->items()[1].asString(), "service config: "));
  // Nothing was probed: the configuration is the caller's error.
  EXPECT_TRUE(f.svc.requests().empty());
}

TEST(StatusCommandE2E, DeprecatedHealthWordAndArgumentErrors) {
  // A failing mirrors overview makes status unhealthy, so the deprecated word's exit code and both
  // standard-error lines can be checked.
  StatusFixture f(R"({"admin": {"/api/mirrors/overview": {"status": 500}}})");
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();

  // "-v" is dropped, "--json" reaches status, and JSON mode stays off: the
  // failure is reported as text.
  auto health = f.run({"health", "-v", "--json"});
  EXPECT_EQ(health.exitCode, 1);
  // The status document on standard output is still JSON, because "--json" reached status. The
  // failure on standard error stays text.
  auto doc = json::parse(health.out);
  ASSERT_TRUE(doc) << health.out;
  EXPECT_EQ(doc->find("status")->asString(), "unhealthy");
  EXPECT_EQ(health.err,
            "tw-cli: warning: 'tw-cli health' is deprecated; use 'tw-cli status'\n"
            "tw-cli: OPERATION_FAILED: Tarnwick is unhealthy\n");

  // A stray positional word is a usage error that prints nothing on standard output.
  auto extra = f.run({"status", "now"});
  EXPECT_EQ(extra.exitCode, 1);
  EXPECT_EQ(extra.out, "");
  EXPECT_TRUE(hasPrefix(extra.err, "tw-cli: INVALID_ARGUMENT: usage: tw-cli status [--json]")) << extra.err;
}

// Doctor.

const char* const downScript = R"({"admin": {"/api/summary": {"status": 503}, "/api/mirrors/overview": {"status": 503}},
    "gateway": {"/v2/": {"status": 503}}})";

// Four checks then a result. A stopped service is a WARN, not a FAIL; the three endpoint probes
// carry the failure.
const std::string failingChecklist =
    "WARN  service: stopped\nFAIL  summary API\nFAIL  mirror API\nFAIL  registry endpoint\nResult: FAIL\n";
const std::string passingChecklist =
    "PASS  service: running\nPASS  summary API\nPASS  mirror API\nPASS  registry endpoint\nResult: PASS\n";

// A compose deployment whose container is stopped until "up -d", which
// also makes the fake service healthy.
void stoppedComposeDeploymentThatStarts(const StatusFixture& f) {
  // Same compose rendering as runningComposeDeployment, but docker here is a shell script that
  // appends its arguments to docker.log. On "up -d" it copies "{}" beside the service script and
  // renames it over the original, so the fake service switches to default answers without ever
  // seeing a half-written file. It also touches the "up" marker. ps prints a container id only
  // after that marker exists, so the container looks stopped until started, and inspect always
  // answers true.
  auto rendered = renderTarnwickDockerCompose({f.port(f.svc.gatewayPort()), f.port(f.svc.adminPort()), ""});
  test::writeText(f.world.composeFile(), rendered->Text);
  const std::string root = f.world.root();
  test::writeText(root + "/healthy.json", "{}");
  f.world.program("docker", "echo \"$*\" >> " + root + "/docker.log\n"
                            "case \"$*\" in\n"
                            "  *' up -d'*) cp " + root + "/healthy.json " + f.svc.scriptPath() + ".up && mv " +
                                f.svc.scriptPath() + ".up " + f.svc.scriptPath() + " && touch " + root + "/up ;;\n"
                            "  *' ps -q '*) [ -f " + root + "/up ] && echo c0ffee ;;\n"
                            "  inspect*) echo true ;;\n"
                            "esac\n"
                            "exit 0\n");
}

TEST(DoctorCommandE2E, ChecklistOfAHealthyService) {
  StatusFixture f(R"({"admin": {"/api/summary": {"json": {"version": "2.0<beta>&1"}}}})");
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();
  f.runningComposeDeployment();

  auto text = f.run({"doctor"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, passingChecklist);
  EXPECT_EQ(text.err, "");

  auto json = f.run({"doctor", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"schema_version\": 1,\n  \"tool\": \"service\",\n  \"overall\": \"pass\",\n"
            "  \"policy\": \"local_passthrough\",\n  \"stages\": [\n    \"service_health\"\n  ],\n"
            "  \"checks\": [\n    {\n      \"id\": \"service_health\",\n      \"status\": \"pass\",\n"
            "      \"message\": \"ok version=2.0<beta>&1\"\n    }\n  ]\n}\n");
  EXPECT_EQ(json.err, "");
}

TEST(DoctorCommandE2E, StoppedServiceAndItsRepair) {
  StatusFixture f(downScript);
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();
  stoppedComposeDeploymentThatStarts(f);

  auto text = f.run({"doctor"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.out, failingChecklist + "Run 'tw-cli doctor --fix' to attempt a repair.\n");
  EXPECT_EQ(text.err, "tw-cli: OPERATION_FAILED: doctor found unhealthy Tarnwick endpoints\n");

  auto json = f.run({"--json", "doctor"});
  EXPECT_EQ(json.exitCode, 1);
  auto report = json::parse(json.out);
  ASSERT_TRUE(report) << json.out;
  EXPECT_EQ(report->find("overall")->asString(), "fail");
  // Doctor reports one check, service_health. Its code SERVICE_STOPPED and next command reappear
  // in the error document on standard error.
  ASSERT_EQ(report->find("checks")->size(), 1u);
  const json::Value& check = report->find("checks")->items()[0];
  EXPECT_EQ(json::encode(check), R"({"id":"service_health","status":"fail","message":"failed reason=summary,mirrors,registry",)"
                                 R"("action":"tw-cli service start","code":"SERVICE_STOPPED",)"
                                 R"("next_command":["tw-cli","service","start"]})");
  auto failure = json::parse(json.err);
  ASSERT_TRUE(failure) << json.err;
  EXPECT_EQ(failure->find("code")->asString(), "SERVICE_STOPPED");
  EXPECT_EQ(failure->find("message")->asString(),
            "doctor found tw-cli service is not ready: failed reason=summary,mirrors,registry");
  EXPECT_EQ(failure->find("next_action")->asString(), "tw-cli service start");

  // --fix with --json is refused before the service is looked at.
  size_t asked = f.svc.requests().size();
  size_t dockerCalls = f.world.dockerCalls().size();
  auto refused = f.run({"doctor", "--fix", "--json"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  auto refusal = json::parse(refused.err);
  ASSERT_TRUE(refusal) << refused.err;
  EXPECT_EQ(refusal->find("code")->asString(), "UNSUPPORTED_OPTION");
  EXPECT_EQ(refusal->find("message")->asString(),
            "--fix cannot be combined with --json; run an explicit service recovery command instead");
  EXPECT_EQ(refusal->find("next_action")->asString(), "tw-cli help doctor");
  EXPECT_EQ(f.svc.requests().size(), asked);
  EXPECT_EQ(f.world.dockerCalls().size(), dockerCalls);

  // The repair starts the compose service, which then answers.
  auto fixed = f.run({"doctor", "--fix"});
  EXPECT_EQ(fixed.exitCode, 0) << fixed.err;
  // The repair output is the failing checklist, the repair lines, then a second full checklist
  // that now passes, because "up -d" swapped the fake service to healthy answers.
  EXPECT_EQ(fixed.out, failingChecklist +
                           "Repair: attempting to start or recover Tarnwick\nDocker Compose 服务已启动\n"
                           "Repair: completed; checking again\n" + passingChecklist);
  std::vector<std::string> calls = f.world.dockerCalls();
  // The log must hold the exact compose command naming the world's compose file, not just any
  // docker call.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "compose -f " + f.world.composeFile() + " up -d"), calls.end());
}

// service.json exists but the fake service is stopped and nothing is deployed. Every probe fails,
// the state is unknown, and the repair fails as not installed, with the install command as the
// next action. Standard output stops at the repair attempt line.
TEST(DoctorCommandE2E, RepairOfNothingInstalled) {
  StatusFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();
  f.svc.stop();

  auto fixed = f.run({"doctor", "--fix"});
  EXPECT_EQ(fixed.exitCode, 1);
  EXPECT_EQ(fixed.out, "WARN  service: unknown\nFAIL  summary API\nFAIL  mirror API\nFAIL  registry endpoint\n"
                       "Result: FAIL\nRepair: attempting to start or recover Tarnwick\n");
  EXPECT_TRUE(hasSuffix(fixed.err, "tw-cli: SERVICE_NOT_INSTALLED: repair failed: " + notInstalled +
                                       "; next action: tw-cli service install\n"))
      << fixed.err;
}

TEST(DoctorCommandE2E, HandOffsAndArgumentErrors) {
  StatusFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();

  // The global flag goes behind the tool word: the tool doctor's JSON report.
  auto tool = f.run({"--json", "doctor", "git"});
  auto report = json::parse(tool.out);
  ASSERT_TRUE(report) << tool.out << tool.err;
  EXPECT_EQ(report->find("tool")->asString(), "git");

  // Without Scoop on PATH the Scoop doctor stops at its first check.
  auto scoop = f.run({"doctor", "scoop"});
  EXPECT_EQ(scoop.exitCode, 1);
  EXPECT_EQ(scoop.out,
            "FAIL  scoop_executable: exec: \"scoop\": executable file not found in $PATH\n"
            "      next: install Scoop with pellvane and retry\n"
            "Result: FAIL\n");
  EXPECT_TRUE(contains(scoop.err, "TOOL_NOT_FOUND: doctor found tw-cli scoop is not ready: exec: \"scoop\""))
      << scoop.err;
  // "--text" is not an option of the Scoop doctor, so it stops at usage with nothing on standard
  // output.
  auto scoopUsage = f.run({"doctor", "scoop", "--text"});
  EXPECT_EQ(scoopUsage.exitCode, 1);
  EXPECT_EQ(scoopUsage.out, "");
  EXPECT_TRUE(contains(scoopUsage.err, "INVALID_ARGUMENT: usage: tw-cli doctor scoop [--json]")) << scoopUsage.err;

  // An empty first word is a tool word too; no service checklist is printed.
  auto empty = f.run({"doctor", ""});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_FALSE(contains(empty.err, "usage: tw-cli doctor [--fix]")) << empty.err;

  // Here "--json" comes before the tool word, so "npm" is not taken as a tool. The service doctor
  // rejects it with its own usage, and because JSON mode is on, the error goes to standard error
  // as a JSON document.
  auto late = f.run({"doctor", "--json", "npm"});
  EXPECT_EQ(late.exitCode, 1);
  EXPECT_EQ(late.out, "");
  auto failure = json::parse(late.err);
  ASSERT_TRUE(failure) << late.err;
  EXPECT_EQ(failure->find("code")->asString(), "INVALID_ARGUMENT");
  EXPECT_EQ(failure->find("message")->asString(), "usage: tw-cli doctor [--fix]");
}

}  // namespace
}  // namespace tw
