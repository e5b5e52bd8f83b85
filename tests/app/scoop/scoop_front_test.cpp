// The scoop command front and the bucket update, run in process with the
// service hooks replaced, a stand-in `git` on PATH and a temporary Scoop root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/core/cli_failure.h"
#include "app/frame/cli.h"
#include "app/scoop/scoop_adapter.h"
#include "app/scoop/scoop_bucket.h"
#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "app/tools/tool_gateway.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "support/cli_runner.h"
#include "support/controlled_environment.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::ScopedValue;

// Returns the cliFailure carried by err, or null when there is none; the Git failure test relies
// on a null result to show an error that is not a front failure.
const cliFailure* frontFailureOf(const Error& err) { return findError<cliFailure>(err); }

// Checks every field a front failure exposes, including process code 1. The ASSERT ends only this
// helper when no cliFailure is found, so the calling test keeps running.
void expectFailure(const Error& err, const std::string& code, const std::string& message,
                   const std::vector<std::string>& next) {
  const cliFailure* f = frontFailureOf(err);
  ASSERT_NE(f, nullptr) << err.text();
  EXPECT_EQ(f->Code, code);
  EXPECT_EQ(f->Message, message);
  EXPECT_EQ(f->NextCommand, next);
  EXPECT_EQ(f->ProcessCode, 1);
}

// The third argument of runScoopCommand is the explain switch and the fourth selects JSON output.
TEST(ScoopFront, UsageAndExplainRefusal) {
  const std::string usage = "usage: tw-cli scoop bootstrap|install|download|update|bucket [options]";
  // An empty argument list, a subcommand in the wrong letter case ("Install") and an unknown
  // subcommand all fall back to the general usage, so subcommand names match exactly.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"Install", "main/jq"}, {"remove"}}) {
    expectFailure(runScoopCommand(Context::background(), args, false, false), "INVALID_ARGUMENT", usage,
                  {"tw-cli", "help", "scoop"});
  }
  const std::string refusal = "scoop bucket update does not support --explain; use --policy none for an origin-only update";
  // A bare "bucket" gets the --explain refusal here but the bucket usage in ArgumentChecks, so the
  // explain check comes before the bucket arguments are parsed.
  for (const auto& args : std::vector<std::vector<std::string>>{{"bucket", "update", "main"}, {"bucket"}}) {
    Error err = runScoopCommand(Context::background(), args, true, true);
    expectFailure(err, "UNSUPPORTED_OPTION", refusal, {"tw-cli", "help", "scoop", "bucket", "update"});
    EXPECT_EQ(frontFailureOf(err)->NextAction, "tw-cli help scoop bucket update");
  }
}

// Each case gives only the code and the message; the next command is not compared here.
TEST(ScoopFront, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    bool explain;
    std::string code, message;
  };
  // A --json flag on install yields the install usage, while an unknown --arch yields the flag
  // parser's own message.
  const std::string installUsage =
      "usage: tw-cli scoop install [--architecture ARCH] [--policy required|auto|none] [--receipt ABSOLUTE_JSON] "
      "BUCKET/APP";
  // Policy values match case-sensitively ("Auto" fails), a target needs BUCKET/APP, and bootstrap
  // without explain needs --receipt and --require-accelerated. Under explain, a drive-letter plan
  // path is rejected as not absolute, like a relative one.
  const std::vector<Case> cases = {
      {{"install", "main/jq", "--json"}, false, "INVALID_ARGUMENT", installUsage},
      {{"download", "--policy", "Auto", "main/jq"}, false, "INVALID_ARGUMENT",
       "invalid Scoop target, architecture, or policy"},
      {{"install", "jq"}, false, "INVALID_ARGUMENT", "invalid Scoop target, architecture, or policy"},
      {{"install", "--receipt", "rel/r.json", "main/jq"}, false, "INVALID_ARGUMENT", "--receipt must be absolute"},
      {{"install", "--arch", "64bit", "main/jq"}, false, "INVALID_ARGUMENT",
       "flag provided but not defined: -arch"},
      {{"bootstrap", "--plan", "/b/plan.json", "--staging", "/w/stage"}, false, "INVALID_ARGUMENT",
       "execution requires absolute --receipt and --require-accelerated"},
      {{"bootstrap", "--plan", "C:\\b\\plan.json", "--staging", "/w"}, true, "INVALID_ARGUMENT",
       "plan and staging must be absolute paths"},
      {{"bootstrap", "--plan", "plan.json", "--staging", "/w"}, true, "INVALID_ARGUMENT",
       "plan and staging must be absolute paths"},
      {{"bootstrap", "extra"}, true, "INVALID_ARGUMENT", "scoop bootstrap has unexpected positional arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    Error err = runScoopCommand(Context::background(), c.args, c.explain, false);
    const cliFailure* f = frontFailureOf(err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Message, c.message);
  }
}

// The builder takes a bucket directory, a policy and a gateway port string.
TEST(ScoopBucketCommand, BuildsGitArguments) {
  // With "required" and port 6443 the result has eight arguments: a per-invocation insteadOf that
  // rewrites GitHub URLs to the gateway host at that port, an empty http.proxy, then -C DIR pull
  // --ff-only.
  auto routed = buildScoopBucketUpdateCommand("/s/buckets/main", "required", "6443");
  ASSERT_TRUE(routed) << routed.error().text();
  EXPECT_EQ(routed->Name, "git");
  EXPECT_EQ(routed->Args, (std::vector<std::string>{"-c",
                                                     "url.https://" + std::string(githubGatewayHost) +
                                                         ":6443/.insteadOf=https://github.com/",
                                                     "-c", "http.proxy=", "-C", "/s/buckets/main", "pull", "--ff-only"}));
  // The route is carried only by the -c options, so no environment, gateway URLs or local-only
  // configuration is attached.
  EXPECT_TRUE(routed->Environment.empty());
  EXPECT_TRUE(routed->GatewayURLs.empty());
  EXPECT_FALSE(routed->LocalConfigurationOnly);

  // "none" drops both -c pairs and leaves the plain fast-forward pull against the bucket's own
  // remote.
  auto origin = buildScoopBucketUpdateCommand("/s/buckets/main", "none", "");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->Args, (std::vector<std::string>{"-C", "/s/buckets/main", "pull", "--ff-only"}));

  // An empty port under "required" is a front failure with no next command, not an origin pull.
  auto noPort = buildScoopBucketUpdateCommand("/b", "required", "");
  expectFailure(noPort.error(), "SCOOP_ACCELERATION_REQUIRED", "accelerated bucket update has no gateway port", {});
  // "auto" is refused by the builder, so the caller must settle auto into required or none before
  // building the command.
  EXPECT_EQ(buildScoopBucketUpdateCommand("/b", "auto", "1").error().text(),
            "SCOOP_CONTRACT_INVALID: bucket update policy is invalid");
}

// A Scoop root with a Git-backed bucket "main", a stand-in git that reports
// `gitVersion` and logs its arguments, and every service hook counted.
class ScoopBucketRun : public ::testing::Test {
 protected:
  // The bucket's .git is created as a directory because BucketMustBeGitBacked shows that a missing
  // .git or a .git file is refused.
  void SetUp() override {
    auto dir = fs::makeTempDir("", "scoop-bucket-test-");
    ASSERT_TRUE(dir);
    work = std::move(*dir);
    root = fs::joinPath(work.path(), "scoop");
    ASSERT_FALSE(fs::mkdirAll(fs::joinPath(root, "buckets/main/.git")));
    ASSERT_FALSE(fs::mkdirAll(fs::joinPath(work.path(), "bin")));
    writeGit("git version 2.45.1");
    // The stub git's directory comes first on PATH so the version probe finds it. SCOOP points at
    // the temporary root and HOME at the work directory, so ScoopRootFromScoopConfiguration can
    // place a config under it.
    env = std::make_unique<test::ControlledEnvironment>(std::vector<std::string>{
        "PATH=" + fs::joinPath(work.path(), "bin") + ":/usr/bin:/bin", "HOME=" + work.path(), "SCOOP=" + root});
  }

  // The script echoes versionLine only for --version and exits 0 for anything else. The mode 0755
  // makes it executable so the PATH lookup can run it.
  void writeGit(const std::string& versionLine) {
    const std::string path = fs::joinPath(work.path(), "bin/git");
    ASSERT_FALSE(fs::writeFile(path, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + versionLine +
                                         "'; exit 0; fi\nexit 0\n"));
    ::chmod(path.c_str(), 0755);
  }

  // Explain is always false here. out is replaced on each call, so a check reads only the latest
  // run's output.
  Error run(std::vector<std::string> args, bool json = false) {
    test::CapturedOutput capture;
    Error err = runScoopCommand(Context::background(), args, false, json);
    out = capture.outBuf.str();
    return err;
  }

  fs::TempDir work;
  std::string root, out;
  std::unique_ptr<test::ControlledEnvironment> env;
  // Each field below feeds or records one replaced hook, so a test can change a field between runs
  // to alter the next run.
  int readinessCalls = 0;
  Error readiness;
  std::vector<std::string> capabilities = {"route.git-github.v1"};
  Expected<std::string> port = std::string("6443");
  std::vector<toolCommand> gitRuns;
  Error gitResult;

  // The readiness hook is swapped for a lambda that counts calls and returns readiness, so
  // readinessCalls shows whether the service was consulted.
  ScopedValue<std::function<Error(const Context&)>> ready{ensureTarnwickReadyForTool, [this](const Context&) {
                                                            ++readinessCalls;
                                                            return readiness;
                                                          }};
  // Reports schema version 1 with whatever capabilities holds at call time.
  ScopedValue<capabilityReader> caps{readServiceCapabilitiesForTool, [this](const Context&) {
                                       serviceCapabilitySet set;
                                       set.SchemaVersion = 1;
                                       set.Capabilities = capabilities;
                                       return Expected<serviceCapabilitySet>(set);
                                     }};
  // Returns port as it stands, either an error or a value, including an empty string.
  ScopedValue<std::function<Expected<std::string>()>> gatewayPort{resolveToolGatewayPort, [this] { return port; }};
  // Records each built command and returns gitResult, so no pull runs and tests can compare the
  // exact arguments.
  ScopedValue<std::function<Error(const Context&, const toolCommand&)>> git{
      runScoopBucketGit, [this](const Context&, const toolCommand& c) {
        gitRuns.push_back(c);
        return gitResult;
      }};
};

TEST_F(ScoopBucketRun, ArgumentChecks) {
  const std::string usage = "usage: tw-cli scoop bucket update [--policy required|auto|none] BUCKET";
  const std::vector<std::string> help = {"tw-cli", "help", "scoop", "bucket", "update"};
  // A missing bucket, two buckets, a dot-leading name, a name with a slash, an unknown bucket
  // verb, a bare "bucket" and a wrong-case policy all give the bucket update usage.
  for (const auto& args : std::vector<std::vector<std::string>>{{"bucket", "update"},
                                                                {"bucket", "update", "main", "extras"},
                                                                {"bucket", "update", ".hidden"},
                                                                {"bucket", "update", "a/b"},
                                                                {"bucket", "list", "main"},
                                                                {"bucket"},
                                                                {"bucket", "update", "--policy", "Required", "main"}}) {
    expectFailure(run(args), "INVALID_ARGUMENT", usage, help);
  }
  Error flag = run({"bucket", "update", "--force", "main"});
  expectFailure(flag, "INVALID_ARGUMENT", "flag provided but not defined: -force", help);
  // An undefined flag keeps the parser's error as the failure's cause.
  EXPECT_TRUE(bool(frontFailureOf(flag)->cause()));
  // All of these are rejected before the service or Git is touched.
  EXPECT_EQ(readinessCalls, 0);
  EXPECT_TRUE(gitRuns.empty());
}

TEST_F(ScoopBucketRun, BucketMustBeGitBacked) {
  ASSERT_FALSE(fs::mkdirAll(fs::joinPath(root, "buckets/archive")));
  ASSERT_FALSE(fs::mkdirAll(fs::joinPath(root, "buckets/linked")));
  // A .git file holding a gitdir pointer does not count; only a .git directory passes.
  ASSERT_FALSE(fs::writeFile(fs::joinPath(root, "buckets/linked/.git"), "gitdir: /elsewhere\n"));
  for (const std::string bucket : {"archive", "linked"}) {
    // The check applies even under policy "none", so it does not depend on acceleration.
    Error err = run({"bucket", "update", "--policy", "none", bucket});
    expectFailure(err, "SCOOP_BUCKET_GIT_REQUIRED",
                  "bucket \"" + bucket + "\" is not Git-backed; install Git and re-add the bucket before accelerated update",
                  {"scoop", "bucket", "rm", bucket});
    EXPECT_EQ(frontFailureOf(err)->NextAction, "re-add the bucket from its verified upstream after Git is installed");
  }
  EXPECT_TRUE(gitRuns.empty());
}

TEST_F(ScoopBucketRun, OldGitFailsBeforeTheService) {
  // 2.36.1 is below the 2.37.0 minimum named in the next action.
  writeGit("git version 2.36.1");
  Error err = run({"bucket", "update", "--policy", "required", "main"});
  const cliFailure* f = frontFailureOf(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "SCOOP_BUCKET_GIT_REQUIRED");
  EXPECT_NE(f->Message.find("git version 2.36.1 is unsupported"), std::string::npos) << f->Message;
  EXPECT_EQ(f->NextAction, "install Git >= 2.37.0 and retry the bucket update");
  EXPECT_TRUE(f->NextCommand.empty());
  // The version check precedes readiness, so an old Git never starts the service.
  EXPECT_EQ(readinessCalls, 0);
}

TEST_F(ScoopBucketRun, RoutesAndReceipts) {
  const std::string bucketDir = fs::joinPath(root, "buckets/main");
  const std::vector<std::string> originArgs = {"-C", bucketDir, "pull", "--ff-only"};

  // "none" never asks the service.
  ASSERT_FALSE(run({"bucket", "update", "--json", "--policy=none", "main"}, true));
  // Under "none" the service is never asked. The arguments also accept --json and the
  // --policy=VALUE form.
  EXPECT_EQ(readinessCalls, 0);
  ASSERT_EQ(gitRuns.size(), 1u);
  EXPECT_EQ(gitRuns[0].Args, originArgs);
  EXPECT_EQ(out, "{\n  \"schema_version\": 1,\n  \"status\": \"passed\",\n  \"operation\": \"bucket-update\",\n"
                 "  \"bucket\": \"main\",\n  \"acceleration_policy\": \"none\",\n  \"selected\": \"origin\",\n"
                 "  \"global_git_config_changed\": false,\n  \"remote_url_changed\": false\n}\n");

  // Ready with the route: through the mirror.
  ASSERT_FALSE(run({"bucket", "update", "--policy", "required", "main"}, true));
  // The required run used the eight-argument routed command, and its receipt names admin_proxy as
  // selected.
  ASSERT_EQ(gitRuns.size(), 2u);
  EXPECT_EQ(gitRuns[1].Args.size(), 8u);
  EXPECT_EQ(gitRuns[1].Args[1], "url.https://" + std::string(githubGatewayHost) + ":6443/.insteadOf=https://github.com/");
  EXPECT_NE(out.find("\"selected\": \"admin_proxy\""), std::string::npos);

  // Text mode prints nothing; the default policy is auto.
  ASSERT_FALSE(run({"bucket", "update", "main"}));
  // Text mode writes nothing on success. With no --policy given, later receipts show auto as the
  // default.
  EXPECT_EQ(out, "");

  // A service without the Git route: auto falls back, required fails.
  capabilities = {"download-gateway.v1"};
  // Without route.git-github.v1, auto quietly pulls from the origin.
  ASSERT_FALSE(run({"bucket", "update", "main"}, true));
  EXPECT_EQ(gitRuns.back().Args, originArgs);
  EXPECT_NE(out.find("\"acceleration_policy\": \"auto\",\n  \"selected\": \"origin\""), std::string::npos) << out;
  Error required = run({"bucket", "update", "--policy", "required", "main"});
  const cliFailure* f = frontFailureOf(required);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "SCOOP_ACCELERATION_REQUIRED");
  // Under required, the missing capability is wrapped after a fixed prefix and surfaces as
  // SERVICE_UPGRADE_REQUIRED.
  EXPECT_EQ(f->Message.rfind("Tarnwick Git route is required for bucket update: SERVICE_UPGRADE_REQUIRED: ", 0), 0u)
      << f->Message;

  // A service that cannot be made ready.
  capabilities = {"route.git-github.v1"};
  // The readiness error is passed through as the text after the prefix of the required failure.
  readiness = errorf("Tarnwick service did not become healthy within 30s");
  const size_t runs = gitRuns.size();
  ASSERT_FALSE(run({"bucket", "update", "--policy", "auto", "main"}));
  EXPECT_EQ(gitRuns.back().Args, originArgs);
  EXPECT_EQ(frontFailureOf(run({"bucket", "update", "--policy", "required", "main"}))->Message,
            "Tarnwick Git route is required for bucket update: Tarnwick service did not become healthy within 30s");
  // Only the auto run reached Git; the required run failed before building a command.
  EXPECT_EQ(gitRuns.size(), runs + 1);

  // The port: unresolvable falls back under auto; empty is never the origin.
  readiness = Error();
  // Under required the port error is returned as is, with no acceleration wrapper.
  port = errorf("cannot resolve Tarnwick gateway port: broken");
  ASSERT_FALSE(run({"bucket", "update", "main"}));
  EXPECT_EQ(gitRuns.back().Args, originArgs);
  EXPECT_EQ(run({"bucket", "update", "--policy", "required", "main"}).text(),
            "cannot resolve Tarnwick gateway port: broken");
  // An empty port is not "unavailable": even auto fails rather than falling back to the origin.
  port = std::string();
  for (const char* policy : {"auto", "required"}) {
    expectFailure(run({"bucket", "update", "--policy", policy, "main"}), "SCOOP_ACCELERATION_REQUIRED",
                  "accelerated bucket update has no gateway port", {});
  }
}

// The Git error is prefixed with SCOOP_NATIVE_FAILED and is not a cliFailure. Under JSON no
// receipt is printed.
TEST_F(ScoopBucketRun, GitFailureIsANativeFailure) {
  gitResult = errorf("exit status 128");
  Error err = run({"bucket", "update", "--policy", "none", "main"}, true);
  EXPECT_EQ(err.text(), "SCOOP_NATIVE_FAILED: Git-backed bucket update failed: exit status 128");
  EXPECT_EQ(frontFailureOf(err), nullptr);
  EXPECT_EQ(out, "");
}

TEST_F(ScoopBucketRun, ScoopRootFromScoopConfiguration) {
  const std::string other = fs::joinPath(work.path(), "elsewhere");
  ASSERT_FALSE(fs::mkdirAll(fs::joinPath(other, "buckets/extras/.git")));
  ASSERT_FALSE(fs::mkdirAll(fs::joinPath(work.path(), ".config/scoop")));
  ASSERT_FALSE(fs::writeFile(fs::joinPath(work.path(), ".config/scoop/config.json"),
                             "{\"root_path\": \"" + other + "\"}"));
  // A SCOOP value of only spaces counts as unset, so the root comes from root_path in
  // HOME/.config/scoop/config.json.
  test::ControlledEnvironment::set("SCOOP", "   ");
  ASSERT_FALSE(run({"bucket", "update", "--policy", "none", "extras"}));
  ASSERT_EQ(gitRuns.size(), 1u);
  // With origin arguments, Args[1] is the -C directory, so this shows the bucket was found under
  // the configured root.
  EXPECT_EQ(gitRuns[0].Args[1], fs::joinPath(other, "buckets/extras"));
}

}  // namespace
}  // namespace tw
