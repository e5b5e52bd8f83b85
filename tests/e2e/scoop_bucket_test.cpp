// `tw-cli scoop bucket update` as a process, pulling a real local Git
// repository through a logging wrapper around the real git.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::detail::readFile;
using testing::detail::writeFile;

// Each test gets a temporary folder with a logging git wrapper in bin, an origin repository, and a
// Scoop bucket cloned from origin that is one commit behind it.
class ScoopBucketProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(std::system(("mkdir -p " + dir.file("bin") + " " + dir.file("scoop/buckets")).c_str()), 0);
    // The wrapper appends each argument on its own line to git.args and the NO_PROXY it saw to
    // git.env, then execs the real git, so tests can check which git calls the CLI made and with
    // what environment.
    writeFile(dir.file("bin/git"), "#!/bin/sh\n"
                                   "printf '%s\\n' \"$@\" >> " + dir.file("git.args") + "\n"
                                   "printf 'NO_PROXY=%s\\n' \"$NO_PROXY\" >> " + dir.file("git.env") + "\n"
                                   "exec /usr/bin/git \"$@\"\n");
    ::chmod(dir.file("bin/git").c_str(), 0755);
    // Origin gets commit a, the clone is taken, then origin gets commit b: the bucket starts
    // without b.json, so a successful pull shows up as b.json appearing.
    sh("git init -q -b main origin && cd origin && echo a > a.json && git add . && git commit -qm a");
    sh("git clone -q origin scoop/buckets/main");
    sh("cd origin && echo b > b.json && git add . && git commit -qm b");
  }

  // Runs a shell line in the work directory with the test's own git setup.
  void sh(const std::string& line) {
    // env -i clears the inherited environment so the user's git setup cannot leak in, and the
    // fixed author and committer let commits succeed; the line sits inside single quotes, so it
    // must not contain one.
    const std::string cmd = "cd " + dir.path() + " && env -i PATH=/usr/bin:/bin HOME=" + dir.path() +
                            " GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.invalid"
                            " GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.invalid sh -c '" + line + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << line;
  }

  std::vector<std::string> env() const {
    // bin comes first on PATH so the CLI finds the wrapper before /usr/bin/git.
    return {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.path(), "SCOOP=" + dir.file("scoop"),
            "TMPDIR=" + dir.path(), "GIT_CONFIG_NOSYSTEM=1", "HTTPS_PROXY=http://127.0.0.1:9"};
  }

  TempDir dir;
};

TEST_F(ScoopBucketProcess, FastForwardsFromTheOriginAndPrintsTheReceipt) {
  // Policy none asks for no accelerated route, so the pull goes straight to origin.
  auto run = test::runCLI({"scoop", "bucket", "update", "--policy", "none", "--json", "main"}, env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readFile(dir.file("scoop/buckets/main/b.json")), "b\n");
  const std::string receipt =
      "{\n  \"schema_version\": 1,\n  \"status\": \"passed\",\n  \"operation\": \"bucket-update\",\n"
      "  \"bucket\": \"main\",\n  \"acceleration_policy\": \"none\",\n  \"selected\": \"origin\",\n"
      "  \"global_git_config_changed\": false,\n  \"remote_url_changed\": false\n}\n";
  ASSERT_GE(run.out.size(), receipt.size());
  // Only the tail is compared, because the receipt is the last thing printed and may follow other
  // output.
  EXPECT_EQ(run.out.substr(run.out.size() - receipt.size()), receipt);
  // Exactly two git calls are expected: a version probe, then a fast-forward-only pull inside the
  // bucket.
  EXPECT_EQ(readFile(dir.file("git.args")),
            "--version\n-C\n" + dir.file("scoop/buckets/main") + "\npull\n--ff-only\n");
  // The pull counts as a network command: the gateway domain joins the
  // no-proxy list because a proxy variable is set.
  const std::string childEnv = readFile(dir.file("git.env"));
  EXPECT_NE(childEnv.find("NO_PROXY=" + std::string(tarnwickDomain)), std::string::npos) << childEnv;
}

TEST_F(ScoopBucketProcess, DivergedBucketIsANativeFailure) {
  // Origin and the bucket each gain a different commit, so the histories diverge and --ff-only
  // must refuse.
  sh("cd origin && echo c > c.json && git add . && git commit -qm c");
  sh("cd scoop/buckets/main && echo d > d.json && git add . && git commit -qm d");
  auto run = test::runCLI({"--json", "scoop", "bucket", "update", "--policy", "none", "main"}, env());
  EXPECT_EQ(run.exitCode, 1);
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "OPERATION_FAILED");
  const std::string message = doc->find("message")->asString();
  EXPECT_EQ(message.rfind("SCOOP_NATIVE_FAILED: Git-backed bucket update failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("fast-forward"), std::string::npos) << message;
  // A failed update prints no receipt on stdout.
  EXPECT_EQ(run.out.find("\"status\""), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("scoop/buckets/main/c.json")));
}

// An announced controlled runtime is asked in place of the installed
// service; when it is unhealthy nothing is started and the required route
// fails before Git pulls.
TEST_F(ScoopBucketProcess, UnhealthyControlledRuntimeFailsTheRequiredRoute) {
  // The admin summary answers 503, which the CLI reports as an unhealthy runtime with
  // reason=summary.
  testing::FakeService svc(R"({"admin": {"/api/summary": {"status": 503}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  std::vector<std::string> vars = env();
  // These two variables announce the controlled runtime that the CLI asks instead of the installed
  // service.
  vars.push_back("TARNWICK_ADMIN_URL=" + svc.adminURL());
  vars.push_back("TARNWICK_TLS_ADDRESS=127.0.0.1:" + std::to_string(svc.gatewayPort()));
  auto run = test::runCLI({"--json", "scoop", "bucket", "update", "--policy", "required", "main"}, vars);
  EXPECT_EQ(run.exitCode, 1);
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "SCOOP_ACCELERATION_REQUIRED");
  EXPECT_EQ(doc->find("message")->asString(),
            "Tarnwick Git route is required for bucket update: controlled Tarnwick runtime is unhealthy: "
            "failed reason=summary");
  // The version probe may be logged, but no pull may be.
  EXPECT_EQ(readFile(dir.file("git.args")).find("pull"), std::string::npos);
  // b.json staying absent shows the bucket is still at commit a.
  EXPECT_FALSE(std::filesystem::exists(dir.file("scoop/buckets/main/b.json")));
}

}  // namespace
}  // namespace tw
