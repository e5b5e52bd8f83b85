// `tw-cli scoop bootstrap` as a process against the fake service: its
// capability document, plan answers and the accelerated route that serves
// both pinned archives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::detail::readFile;
using testing::detail::writeFile;

const std::string kCore = "core archive bytes\n";
const std::string kMain = "main bucket archive bytes\n";
const std::string kCoreCommit = std::string(40, 'a');
const std::string kMainCommit = std::string(40, 'b');
const std::string kServiceCommit = std::string(40, 'f');

json::Value artifact(const std::string& role, const std::string& repo, const std::string& commit,
                     const std::string& body) {
  json::Value a = json::Value::object();
  a.set("role", role);
  a.set("repository", repo);
  a.set("commit", commit);
  a.set("url", "https://github.com/" + repo + "/archive/" + commit + ".zip");
  a.set("sha256", sha256Hex(body));
  a.set("size", static_cast<long long>(body.size()));
  return a;
}

std::string planDocument(const std::string& coreBody = kCore) {
  json::Value artifacts = json::Value::array();
  artifacts.push(artifact("core", "ScoopInstaller/Scoop", kCoreCommit, coreBody));
  artifacts.push(artifact("main", "ScoopInstaller/Main", kMainCommit, kMain));
  json::Value plan = json::Value::object();
  plan.set("schema_version", 1);
  plan.set("operation", "scoop-bootstrap");
  plan.set("required_capabilities", std::vector<std::string>{"download-gateway.v1", "route.github-archive.v1"});
  plan.set("artifacts", artifacts);
  return json::encode(plan);
}

// The service serves each archive on its accelerated route; the plan
// answer names that route by the archive's commit.
std::string bootstrapServiceScript(const std::string& coreServed = kCore) {
  return R"({"admin": {
    "/api/v1/capabilities": {"json": {"schema_version": 1,
      "service": {"version": "1.2.3", "commit": ")" + kServiceCommit + R"(", "build_number": "42"},
      "capabilities": ["download-gateway.v1", "route.github-archive.v1"]}},
    "/api/skeinroute/plan": {"json": {"supported": true, "ready": true, "strategy": "accelerated",
      "candidates": [{"type": "admin_proxy", "url": "/proxy/archive"}], "reason": "test"}},
    "/proxy/archive": [{"body": )" + json::encode(json::Value(coreServed)) + R"(}, {"body": )" +
         json::encode(json::Value(kMain)) + R"(}]}})";
}

class ScoopBootstrapProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    writeFile(dir.file("plan.json"), planDocument());
  }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "TMPDIR=" + dir.path()};
  }
  std::vector<std::string> args(const testing::FakeService& svc, std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"scoop", "bootstrap", "--plan", dir.file("plan.json"), "--staging",
                                  dir.file("stage"), "--receipt", dir.file("receipt.json"), "--require-accelerated",
                                  "--admin-url", svc.adminURL()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static std::string errorText(const test::ProcessRun& run) {
    auto doc = json::parse(run.err);
    if (!doc || !doc->find("message")) return run.err;
    return doc->find("code")->asString() + " | " + doc->find("message")->asString();
  }
  TempDir dir;
};

TEST_F(ScoopBootstrapProcess, StagesBothArchivesAndWritesTheReceipt) {
  testing::FakeService svc(bootstrapServiceScript());
  ASSERT_TRUE(svc.ok()) << svc.error();
  auto run = test::runCLI(args(svc, {"--json"}), env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readFile(dir.file("stage/core.zip")), kCore);
  EXPECT_EQ(readFile(dir.file("stage/main.zip")), kMain);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("stage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(dir.file("receipt.json")), run.out);
  auto receipt = json::parse(run.out);
  ASSERT_TRUE(receipt) << run.out;
  EXPECT_EQ(receipt->find("accelerator")->find("service_commit")->asString(), kServiceCommit);
  const auto& artifacts = receipt->find("artifacts")->items();
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(artifacts[0].find("role")->asString(), "core");
  EXPECT_EQ(artifacts[0].find("selected")->asString(), "admin_proxy");
  EXPECT_EQ(artifacts[1].find("bytes")->asInt(), std::int64_t(kMain.size()));
  // The engine asked the service for the archive's route; GitHub was never reached.
  int plans = 0;
  for (const auto& r : svc.requests()) plans += r.path == "/api/skeinroute/plan";
  EXPECT_EQ(plans, 2);

  // In text mode a successful run prints nothing; the announced runtime is the default admin URL.
  testing::FakeService again(bootstrapServiceScript());
  ASSERT_TRUE(again.ok()) << again.error();
  std::vector<std::string> vars = env();
  vars.push_back("TARNWICK_ADMIN_URL= " + again.adminURL() + " ");
  auto quiet = test::runCLI({"scoop", "bootstrap", "--plan", dir.file("plan.json"), "--staging", dir.file("stage2"),
                             "--receipt", dir.file("receipt2.json"), "--require-accelerated"}, vars);
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(readFile(dir.file("stage2/main.zip")), kMain);
}

TEST_F(ScoopBootstrapProcess, MismatchedArchiveRemovesTheStaging) {
  struct Case {
    std::string name, plan, served;
  } cases[] = {
      {"one byte longer", planDocument(), kCore + "x"},
      {"wrong digest", planDocument("core archive bytez\n"), kCore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("plan.json"), c.plan);
    testing::FakeService svc(bootstrapServiceScript(c.served));
    ASSERT_TRUE(svc.ok()) << svc.error();
    auto run = test::runCLI(args(svc, {"--json"}), env());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(errorText(run), "SCOOP_INTEGRITY_MISMATCH | core archive size or SHA256 mismatch");
    EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("receipt.json")));
  }
}

TEST_F(ScoopBootstrapProcess, ExistingPathsAndServiceFailuresStopBeforeStaging) {
  testing::FakeService svc(bootstrapServiceScript());
  ASSERT_TRUE(svc.ok()) << svc.error();
  writeFile(dir.file("receipt.json"), "mine");
  auto existing = test::runCLI(args(svc, {"--json"}), env());
  EXPECT_EQ(existing.exitCode, 1);
  EXPECT_EQ(errorText(existing), "SCOOP_CACHE_PATH_INVALID | receipt path must not exist");
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(readFile(dir.file("receipt.json")), "mine");
  std::filesystem::remove(dir.file("receipt.json"));

  svc.setScript(R"({"admin": {"/api/v1/capabilities": {"json": {"schema_version": 1, "extra": 1}}}})");
  auto strict = test::runCLI(args(svc, {"--json"}), env());
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_EQ(errorText(strict).rfind("SCOOP_CAPABILITY_MISSING | read temporary Tarnwick capabilities: ", 0), 0u)
      << errorText(strict);

  // A short commit is not a full build identity.
  svc.setScript(R"({"admin": {"/api/v1/capabilities": {"json": {"schema_version": 1,
      "service": {"version": "1", "commit": "abc1234", "build_number": "1"}, "capabilities": []}}}})");
  auto identity = test::runCLI(args(svc, {"--json"}), env());
  EXPECT_EQ(errorText(identity), "SCOOP_RUNTIME_IDENTITY_MISMATCH | temporary Tarnwick capability identity is incomplete");
  EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
}

TEST_F(ScoopBootstrapProcess, OptionErrors) {
  const std::string plan = dir.file("plan.json");
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--staging", "/s"}, "INVALID_ARGUMENT | plan and staging must be absolute paths"},
      {{"--plan", plan, "--staging", "/s", "--require-accelerated"},
       "INVALID_ARGUMENT | execution requires absolute --receipt and --require-accelerated"},
      {{"--plan", plan, "--staging", "/s", "--receipt", "/r.json"},
       "INVALID_ARGUMENT | execution requires absolute --receipt and --require-accelerated"},
      {{"--plan", plan, "extra"}, "INVALID_ARGUMENT | scoop bootstrap has unexpected positional arguments"},
      {{"--planx", plan}, "INVALID_ARGUMENT | flag provided but not defined: -planx"},
      {{"--plan", plan, "--staging", "/s", "--receipt", "/r.json", "--require-accelerated", "--admin-url",
        "http://127.0.0.1:5003/"},
       "SCOOP_ACCELERATION_REQUIRED | temporary Tarnwick admin URL must be plain loopback HTTP"},
      {{"--plan", plan, "--staging", "/s", "--receipt", "/r.json", "--require-accelerated", "--admin-url",
        "http://localhost:5003"},
       "SCOOP_ACCELERATION_REQUIRED | temporary Tarnwick admin URL must include a loopback port"},
      {{"--plan", plan, "--staging", "/s", "--receipt", "/r.json", "--require-accelerated"},
       "SCOOP_ACCELERATION_REQUIRED | temporary Tarnwick admin URL must be plain loopback HTTP"},
      {{"--plan", plan, "--staging", "/", "--receipt", "/r.json", "--require-accelerated", "--admin-url",
        "http://[::1]:5003"},
       "SCOOP_CACHE_PATH_INVALID | staging path is unsafe"},
      {{"--plan", plan, "--staging", dir.file("stage"), "--receipt", dir.file("none/r.json"), "--require-accelerated",
        "--admin-url", "http://127.0.0.2:5003"},
       "SCOOP_CACHE_PATH_INVALID | receipt parent does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> words = {"--json", "scoop", "bootstrap"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto run = test::runCLI(words, env());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(errorText(run), c.error);
  }
}

TEST_F(ScoopBootstrapProcess, ExplainSummarisesThePlan) {
  std::filesystem::create_directories(dir.file("stage"));
  auto run = test::runCLI({"--explain", "scoop", "bootstrap", "--plan", dir.file("./plan.json"), "--staging",
                           dir.file("stage/<a>&b/..")}, env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string expected = "{\n  \"schema_version\": 1,\n  \"operation\": \"scoop-bootstrap\",\n"
                               "  \"read_only\": true,\n  \"staging_path\": \"" + dir.file("stage") + "\",\n"
                               "  \"required_capabilities\": [\n    \"download-gateway.v1\",\n"
                               "    \"route.github-archive.v1\"\n  ],\n  \"artifacts\": [\n    {\n"
                               "      \"role\": \"core\",\n      \"repository\": \"ScoopInstaller/Scoop\",\n";
  EXPECT_EQ(run.out.substr(0, expected.size()), expected);
  EXPECT_EQ(run.out.substr(run.out.size() - 6), "  ]\n}\n");

  auto escaped = test::runCLI({"--explain", "scoop", "bootstrap", "--plan", dir.file("plan.json"), "--staging",
                               dir.file("<a>&b")}, env());
  EXPECT_NE(escaped.out.find("\\u003ca\\u003e\\u0026b"), std::string::npos) << escaped.out;
}

}  // namespace
}  // namespace tw
