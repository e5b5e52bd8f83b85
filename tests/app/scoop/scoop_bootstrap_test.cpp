// The bootstrap's checks after the staging directory exists, through its
// hooks: every failure removes the staging directory and leaves a receipt
// path that someone else took alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/cli_failure.h"
#include "app/core/exit_code.h"
#include "app/scoop/scoop_bootstrap.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::detail::readFile;
using testing::detail::writeFile;

// The fake download writes this body for every artifact. Its hash and its 7 bytes go into the
// plan, so integrity passes unless the reported byte count differs.
const std::string kBody = "archive";

// Builds a plan with a core and a main artifact, each with a 40-character commit, the body's
// SHA256 and its size, and three required capabilities.
std::string planWith(const std::string& body) {
  std::string artifacts;
  for (const auto& [role, repo, commit] : {std::tuple<std::string, std::string, std::string>{"core", "ScoopInstaller/Scoop", std::string(40, 'a')},
                                           {"main", "ScoopInstaller/Main", std::string(40, 'b')}}) {
    if (!artifacts.empty()) artifacts += ",";
    artifacts += R"({"role":")" + role + R"(","repository":")" + repo + R"(","commit":")" + commit +
                 R"(","url":"https://github.com/)" + repo + "/archive/" + commit + R"(.zip","sha256":")" +
                 sha256Hex(body) + R"(","size":)" + std::to_string(body.size()) + "}";
  }
  return R"({"schema_version":1,"operation":"scoop-bootstrap","required_capabilities":["download-gateway.v1",)"
         R"("route.github-archive.v1","route.extra.v1"],"artifacts":[)" + artifacts + "]}";
}

// The service identity is fixed; only the capability names vary between tests.
serviceCapabilitySet capabilities(std::vector<std::string> names) {
  return serviceCapabilitySet{1, {"1.2.3", std::string(40, 'f'), "42"}, std::move(names)};
}

class ScoopBootstrapRun : public ::testing::Test {
 protected:
  // Every test starts from a fresh plan file in its own temporary directory.
  void SetUp() override { writeFile(dir.file("plan.json"), planWith(kBody)); }

  // Runs with a download that writes `body` and reports `selected` and `bytes`.
  Expected<scoopBootstrapReceipt> run(const std::string& selected, std::int64_t bytes,
                                      std::function<void()> during = nullptr) {
    // ScopedValue swaps the hook in for this call of run() and restores it on return.
    testing::ScopedValue<decltype(readScoopBootstrapCapabilities)> caps(
        readScoopBootstrapCapabilities, [this](const Context&, const std::string&) -> Expected<serviceCapabilitySet> {
          return capabilities(offered);
        });
    // The fake writes the body, runs during, then returns downloadFailure if set. Otherwise it
    // reports the given route and byte count for every artifact.
    testing::ScopedValue<decltype(runScoopBootstrapDownload)> download(
        runScoopBootstrapDownload,
        [=, this](const Context&, const scoopBootstrapArtifact&, const std::string& output,
            const std::string&) -> Expected<scoopBootstrapDownloadResult> {
          writeFile(output, kBody);
          if (during) during();
          if (downloadFailure) return downloadFailure;
          return scoopBootstrapDownloadResult{selected, bytes};
        });
    scoopBootstrapOptions opts{dir.file("plan.json"), dir.file("stage"), dir.file("receipt.json"),
                               "http://127.0.0.1:1", true};
    return executeScoopBootstrap(Context::background(), opts);
  }

  // Formats a failure as "CODE | message", falls back to the plain text without a cliFailure, and
  // returns an empty string on success.
  static std::string failure(const Expected<scoopBootstrapReceipt>& r) {
    if (r) return "";
    const cliFailure* f = findError<cliFailure>(r.error());
    return f ? f->Code + " | " + f->Message : r.error().text();
  }

  TempDir dir;
  // Left empty, downloads succeed.
  Error downloadFailure;  // what the download reports, when set
  std::vector<std::string> offered = {"download-gateway.v1", "route.github-archive.v1", "route.extra.v1"};
};

TEST_F(ScoopBootstrapRun, FailuresAfterStagingRemoveIt) {
  // The route must be exactly "admin_proxy". The core artifact comes first in the plan, so it
  // fails first.
  EXPECT_EQ(failure(run("admin_proxy:cache", 7)), "SCOOP_ACCELERATION_REQUIRED | core selected \"admin_proxy:cache\" instead of admin_proxy");
  EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
  // The reported 6 bytes differ from the plan's 7, so integrity fails even though the file's
  // content matches.
  EXPECT_EQ(failure(run("admin_proxy", 6)), "SCOOP_INTEGRITY_MISMATCH | core byte count mismatch");
  EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
  // A receipt that another process creates meanwhile stays, and the run fails.
  EXPECT_EQ(failure(run("admin_proxy", 7, [this] {
              if (!std::filesystem::exists(dir.file("receipt.json"))) writeFile(dir.file("receipt.json"), "theirs");
            })),
            "SCOOP_ROLLBACK_FAILED | write bootstrap receipt: destination appeared during atomic write");
  EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
  EXPECT_EQ(readFile(dir.file("receipt.json")), "theirs");
  std::filesystem::remove(dir.file("receipt.json"));

  // With a clean receipt path the run succeeds, and the receipt records exactly the offered
  // capabilities.
  auto ok = run("admin_proxy", 7);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Accelerator.Capabilities, offered);
  EXPECT_TRUE(std::filesystem::exists(dir.file("stage/main.zip")));
}

// When the staging cannot be removed either, the user still meets the run's
// own failure (code, next step, exit code), and its message names the
// staging left on disk.
TEST_F(ScoopBootstrapRun, AStagingThatCannotBeRemovedIsNamedInTheRunsFailure) {
  const std::string stage = dir.file("stage");
  // Staging removal always fails with EPERM, so the staging stays on disk in every case below.
  testing::ScopedValue<decltype(removeScoopBootstrapStaging)> stuck(
      removeScoopBootstrapStaging,
      [](const std::string& path) { return fs::pathError("unlinkat", path + "/core.zip", EPERM); });
  // The suffix the run's failure message gains when the staging could not be removed.
  const std::string left = "; partial staging left behind at " + stage + ": unlinkat " + stage +
                           "/core.zip: operation not permitted";
  struct Case {
    std::string name, selected;
    Error download;
    std::string shown;  // as the frame prints it
  } cases[] = {
      {"a coded failure of the run", "admin_proxy:cache", Error(),
       "SCOOP_ACCELERATION_REQUIRED: core selected \"admin_proxy:cache\" instead of admin_proxy" + left},
      {"a plain failure of the download", "admin_proxy", newError("connection reset by peer"),
       "OPERATION_FAILED: connection reset by peer" + left},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    downloadFailure = c.download;
    auto result = run(c.selected, 7);
    ASSERT_FALSE(result);
    // Normalizing keeps a coded failure's code and gives a plain error the code OPERATION_FAILED.
    // In both cases the staging suffix survives.
    Error shown = normalizeCLIError(result.error(), {"tw-cli", "help", "scoop", "bootstrap"});
    EXPECT_EQ(shown.text(), c.shown);
    EXPECT_EQ(ExitCode(shown), 1);
    // The staging remains because removal is stubbed to fail. No receipt is written on failure.
    EXPECT_TRUE(std::filesystem::exists(stage + "/core.zip"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("receipt.json")));
    // Clears the leftover staging so the next case starts from scratch.
    std::filesystem::remove_all(stage);
  }
}

TEST_F(ScoopBootstrapRun, EveryMissingCapabilityIsNamedBeforeStaging) {
  // Only one of the three required capabilities is offered. Both missing names are listed in plan
  // order, and the run stops before the staging directory is created.
  offered = {"download-gateway.v1"};
  EXPECT_EQ(failure(run("admin_proxy", 7)),
            "SCOOP_CAPABILITY_MISSING | temporary Tarnwick lacks capabilities: route.github-archive.v1, route.extra.v1");
  EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
}

TEST(ScoopBootstrapRules, LoopbackAdminURLs) {
  // The scheme is case-insensitive, any 127.x.x.x address counts, and bracketed [::1] is accepted.
  for (const char* good : {"http://127.0.0.1:5003", "HTTP://127.9.0.1:1", "http://[::1]:5003"})
    EXPECT_FALSE(validateLoopbackAdminURL(good)) << good;
  const std::string plain = "temporary Tarnwick admin URL must be plain loopback HTTP";
  const std::string port = "temporary Tarnwick admin URL must include a loopback port";
  // A path, userinfo, query, fragment, https or an empty string fails as "plain loopback HTTP". A
  // missing port, or a host that is not a loopback literal (localhost included), fails with the
  // port message.
  for (const auto& [raw, error] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:5003/", plain}, {"https://127.0.0.1:5003", plain}, {"http://u@127.0.0.1:5003", plain},
           {"http://127.0.0.1:5003?x", plain}, {"http://127.0.0.1:5003#f", plain}, {"http://127.0.0.1", port},
           {"http://localhost:5003", port}, {"http://10.0.0.1:5003", port}, {"", plain}})
    EXPECT_EQ(validateLoopbackAdminURL(raw).text(), error) << raw;
}

}  // namespace
}  // namespace tw
