// The payload workflow's pieces in process: cache seeding with a stand-in
// download, the pipeline with stand-in steps, and the native hand-over's
// arguments and configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/scoop/scoop_cache_seed.h"
#include "app/scoop/scoop_doctor.h"
#include "app/scoop/scoop_native_state.h"
#include "app/scoop/scoop_planner.h"
#include "app/scoop/scoop_workflow.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/sha256.h"
#include "platform/strings.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::detail::readFile;
using testing::detail::writeFile;

// The body each download writes unless a case passes another. Its SHA-256 and its 7-byte length
// are what the plans and count checks below expect.
const std::string kPayloadBody = "payload";

// The expected hash is the SHA-256 of `body`, so any file holding exactly that body verifies. The
// URL is never fetched, because each test passes its own download callback.
scoopPayloadPlan payloadAt(const std::string& cachePath, const std::string& body = kPayloadBody) {
  return scoopPayloadPlan{"main/app:0", "https://example.com/app.zip", "sha256", sha256Hex(body), cachePath};
}

// A download that writes `body` and reports `selected` and `bytes`; `during`
// runs after the write, as another process could.
scoopPayloadDownload fakeDownload(std::string selected, std::int64_t bytes, std::string body = kPayloadBody,
                                  std::function<void()> during = nullptr) {
  // Captures everything by value so the callback outlives this call. It ignores the context, URL
  // and policy, and writes only to the output path it is handed, which is the staging file the
  // seeder checks later.
  return [=](const Context&, const std::string&, const std::string& output, const std::string&)
             -> Expected<scoopPayloadDownloadResult> {
    writeFile(output, body);
    // Runs after the write and before the result returns, so a hook can change the cache between
    // download and publish.
    if (during) during();
    // Reports the given route and byte count whatever was written, so a case can claim 8 bytes for
    // the 7-byte body.
    return scoopPayloadDownloadResult{selected, bytes};
  };
}

// True when any entry directly under the cache root ends in ".download". Such a leftover means a
// seeding, failed or finished, did not remove its staging file.
bool stagingLeft(const std::string& cacheRoot) {
  for (const auto& entry : std::filesystem::directory_iterator(cacheRoot))
    if (hasSuffix(entry.path().string(), ".download")) return true;
  return false;
}

TEST(ScoopCacheSeed, RoutesAndCountsAreCheckedBeforeTheCacheChanges) {
  TempDir dir;
  const std::string root = dir.file("cache");  // created by the first seeding
  const scoopPayloadPlan payload = payloadAt(root + "/app.zip");
  // Each case pairs a policy with the route and byte count the download reports. "required"
  // refuses the plain origin route but accepts the admin_proxy route even with 0 reported bytes. A
  // reported 0 is not taken as a mismatch, and the result still carries 7 bytes.
  struct Case {
    std::string policy, selected;
    std::int64_t bytes;
    std::string error;  // "" for success
  } cases[] = {
      {"required", "origin", 7, "SCOOP_ACCELERATION_REQUIRED: payload main/app:0 selected \"origin\""},
      {"auto", "mirror", 7, "SCOOP_CONTRACT_INVALID: payload main/app:0 selected unknown route \"mirror\""},
      {"auto", "origin", 8, "SCOOP_INTEGRITY_MISMATCH: payload main/app:0 byte count changed"},
      {"none", "origin", 7, "SCOOP_CONTRACT_INVALID: prefetch policy \"none\" is invalid"},
      {"required", "admin_proxy:cache", 0, ""},
      {"auto", "origin", 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " " + c.selected);
    // Removes the previous case's published file, so a success left over from an earlier case
    // cannot hide a failure. Removing a missing path just returns false.
    std::filesystem::remove(payload.CachePath);
    auto seeded = seedScoopPayload(Context::background(), root, payload, c.policy, fakeDownload(c.selected, c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(seeded) << seeded.error().text();
      EXPECT_EQ(seeded->Selected, c.selected);
      EXPECT_EQ(seeded->Bytes, 7);
      EXPECT_EQ(readFile(payload.CachePath), kPayloadBody);
    } else {
      ASSERT_FALSE(seeded);
      EXPECT_EQ(seeded.error().text(), c.error);
      // A failed seeding must not publish anything at the cache path.
      EXPECT_FALSE(std::filesystem::exists(payload.CachePath));
    }
    // The guard covers a failure before the root exists, since directory_iterator throws on a
    // missing directory.
    if (std::filesystem::exists(root)) {
      EXPECT_FALSE(stagingLeft(root));
    }
  }
  // After all cases, the permission bits of the root the seeder made must be exactly 0700.
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ScoopCacheSeed, LinksAndDirectoriesInTheCacheAreRefused) {
  TempDir dir;
  const std::string root = dir.file("cache");
  // "sub" is a real directory inside the cache, used below as a target that is not a file.
  std::filesystem::create_directories(root + "/sub");
  // The sentinel file outside the cache must keep its content after every refusal, which shows
  // that no write went out through a link.
  std::filesystem::create_directories(dir.file("outside"));
  writeFile(dir.file("outside/keep"), "keep");
  // Every refusal must fail with the cache path error, leave no staging file and leave the outside
  // sentinel untouched.
  auto refuse = [&](const scoopPayloadPlan& payload, const scoopPayloadDownload& download, const std::string& error) {
    auto seeded = seedScoopPayload(Context::background(), root, payload, "auto", download);
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error().text(), "SCOOP_CACHE_PATH_INVALID: " + error);
    EXPECT_FALSE(stagingLeft(root));
    EXPECT_EQ(readFile(dir.file("outside/keep")), "keep");
  };
  // A parent inside the cache that is a link to elsewhere.
  std::filesystem::create_directory_symlink(dir.file("outside"), root + "/linked");
  // The error names the parent, so the directories between the root and the target are checked,
  // not just the target.
  refuse(payloadAt(root + "/linked/app.zip"), fakeDownload("origin", 7), "cache parent contains a reparse point or non-directory");
  // A directory standing at the cache path.
  refuse(payloadAt(root + "/sub"), fakeDownload("origin", 7), "cache target is a reparse point or non-file");
  // Swapped in while the payload downloads: a directory, or a link to a directory elsewhere.
  refuse(payloadAt(root + "/swap.zip"), fakeDownload("origin", 7, kPayloadBody, [&] {
           // The hook turns the target into a directory after the staging file is written, so the
           // target is checked again at publish time.
           std::filesystem::create_directories(root + "/swap.zip/inner");
         }),
         "cache target is a reparse point or non-file");
  // The directory swapped in survives: the refusal does not remove what the seeder did not create.
  EXPECT_TRUE(std::filesystem::is_directory(root + "/swap.zip/inner"));
  refuse(payloadAt(root + "/link.zip"), fakeDownload("origin", 7, kPayloadBody, [&] {
           // Same swap, but with a link to a directory outside the cache.
           std::filesystem::create_directory_symlink(dir.file("outside"), root + "/link.zip");
         }),
         "cache target is a reparse point or non-file");
  // A cache root that is itself a link.
  std::filesystem::create_directory_symlink(dir.file("outside"), dir.file("rootlink"));
  // A root that is a link is refused. A root whose parent is reached through a link gets the
  // parent message, so the root's ancestors are checked too.
  EXPECT_EQ(prepareScoopCacheRoot(dir.file("rootlink")).text(),
            "SCOOP_CACHE_PATH_INVALID: cache root is a reparse point or non-directory");
  EXPECT_EQ(prepareScoopCacheRoot(dir.file("rootlink/cache")).text(),
            "SCOOP_CACHE_PATH_INVALID: cache parent must be an existing real directory");
  // A payload path equal to the root counts as escaping: the path must lie strictly below the
  // root.
  EXPECT_EQ(validateScoopSeedPath(root, root).text(), "SCOOP_CACHE_PATH_INVALID: payload cache path escapes the cache root");
}

TEST(ScoopCacheSeed, PayloadVerification) {
  TempDir dir;
  writeFile(dir.file("p"), kPayloadBody);
  scoopPayloadPlan payload = payloadAt(dir.file("p"));
  // Upper-case hex still verifies, so the hash comparison ignores case.
  payload.Hash = toUpper(payload.Hash);
  // On success the result is the file's byte count, 7 for this body.
  EXPECT_EQ(*verifyScoopPayloadFile(dir.file("p"), payload), 7);
  // sha512 is supported too; the expected digest comes from the platform's Sha512 over the same
  // body.
  payload.HashAlgorithm = "sha512";
  Sha512 h;
  h.update(kPayloadBody);
  payload.Hash = h.hexDigest();
  EXPECT_EQ(*verifyScoopPayloadFile(dir.file("p"), payload), 7);
  // A 128-character hex value that is not the body's digest fails as a hash mismatch.
  payload.Hash = std::string(128, '0');
  EXPECT_EQ(verifyScoopPayloadFile(dir.file("p"), payload).error().text(),
            "SCOOP_INTEGRITY_MISMATCH: payload main/app:0 hash mismatch");
  // The algorithm check names the refused algorithm in quotes.
  payload.HashAlgorithm = "md5";
  EXPECT_EQ(verifyScoopPayloadFile(dir.file("p"), payload).error().text(),
            "SCOOP_INTEGRITY_UNSUPPORTED: payload hash algorithm \"md5\" is unsupported");
  // A missing file is reported as an integrity mismatch starting "open payload main/app:0: " and
  // followed by the system's error text. Only that prefix is compared, through rfind at position
  // 0.
  EXPECT_EQ(verifyScoopPayloadFile(dir.file("none"), payload).error().text().rfind(
                "SCOOP_INTEGRITY_MISMATCH: open payload main/app:0: ", 0),
            0u);
}

// The engine's options for one payload: the policy's mode and an overall
// limit, so an answer that never ends cannot fill the cache.
TEST(ScoopCacheSeed, ThePayloadDownloadHasAnOverallTimeLimit) {
  // For both accepted policies, the URL and staging path pass through unchanged. "required" maps
  // to the "accelerated" mode, "auto" to "auto", and both get a 300-second overall timeout.
  for (const std::string policy : {"required", "auto"}) {
    downloadcmd::Options opts = scoopPayloadDownloadOptions("https://example.com/app.zip", "/c/app.zip.download", policy);
    EXPECT_EQ(opts.url, "https://example.com/app.zip");
    EXPECT_EQ(opts.outputPath, "/c/app.zip.download");
    EXPECT_EQ(opts.mode, policy == "required" ? "accelerated" : "auto");
    EXPECT_EQ(opts.timeout, std::chrono::seconds(300)) << policy;
  }
}

TEST(ScoopWorkflowPipeline, StepsRunInOrderAndThePolicyDecidesThePrefetch) {
  scoopPlan plan;
  plan.Operation = "download";
  plan.Target = "main/app";
  plan.Architecture = "64bit";
  plan.Bucket.Commit = std::string(40, 'a');
  // One package with a single payload whose URL, hash and path are empty, since the recorded steps
  // never read them.
  plan.Packages.push_back(scoopPackagePlan{"main/app", "1.0", "", "", "", {}, false,
                                           {scoopPayloadPlan{"main/app:0", "", "", "", ""}}});
  std::vector<std::string> steps;
  // The callbacks, in order, are the planner, the prefetch, the plan check, the native hand-over
  // and the native check. Each records its name, so the test can compare which steps ran and in
  // what order.
  scoopWorkflowDeps deps{
      [&](const Context&, const scoopWorkflowOptions&) -> Expected<scoopPlan> { steps.push_back("plan"); return plan; },
      [&](const Context&, const scoopPlan&, const std::string&) -> Expected<std::vector<scoopPackageReceipt>> {
        steps.push_back("prefetch");
        // The receipt reports the origin route, which satisfies "auto" but not "required".
        return std::vector<scoopPackageReceipt>{{"main/app", "1.0", {{"main/app:0", "origin", 7, true, false}}}};
      },
      [&](const scoopPlan&) { steps.push_back("verify-plan"); return Error(); },
      [&](const Context&, const scoopWorkflowOptions&) { steps.push_back("native"); return Error(); },
      [&](const scoopPlan&) { steps.push_back("verify-native"); return Error(); },
  };
  // Operation, target, architecture and policy; the last field is left empty.
  scoopWorkflowOptions opts{"download", "main/app", "64bit", "none", ""};
  auto none = executeScoopWorkflow(Context::background(), opts, deps);
  ASSERT_TRUE(none) << none.error().text();
  // A download under policy "none" skips the prefetch and the native check, and the payload's
  // route is reported as "not-applied".
  EXPECT_EQ(steps, (std::vector<std::string>{"plan", "verify-plan", "native"}));
  EXPECT_EQ(none->Packages[0].Payloads[0].Selected, "not-applied");

  steps.clear();
  // The options and the plan both switch to install, and under "auto" every step runs, with the
  // native check after the hand-over.
  opts.Operation = plan.Operation = "install";
  opts.Policy = "auto";
  auto autoRun = executeScoopWorkflow(Context::background(), opts, deps);
  ASSERT_TRUE(autoRun) << autoRun.error().text();
  EXPECT_EQ(steps, (std::vector<std::string>{"plan", "prefetch", "verify-plan", "native", "verify-native"}));

  // A receipt that fails its own validator never leaves.
  opts.Policy = "required";
  // Under "required" the origin receipt fails its own check, so the workflow returns that error
  // instead of the receipts.
  EXPECT_EQ(executeScoopWorkflow(Context::background(), opts, deps).error().text(),
            "SCOOP_ACCELERATION_REQUIRED: payload main/app:0 did not use required acceleration");
  // An architecture spelled "ARM64" is refused with the general options error.
  opts.Architecture = "ARM64";
  EXPECT_EQ(executeScoopWorkflow(Context::background(), opts, deps).error().text(),
            "SCOOP_CONTRACT_INVALID: invalid Scoop workflow options");
}

TEST(ScoopNativeHandover, ArgumentsAndConfiguration) {
  // For update, the bucket prefix is dropped and the architecture and policy leave no trace.
  // Install keeps the full name and adds --arch and --no-update-scoop.
  EXPECT_EQ(nativeScoopArgs({"update", "extras/tool", "arm64", "auto", ""}), (std::vector<std::string>{"update", "tool"}));
  EXPECT_EQ(nativeScoopArgs({"install", "main/app", "32bit", "auto", ""}),
            (std::vector<std::string>{"install", "main/app", "--arch", "32bit", "--no-update-scoop"}));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone is forced to UTC so the timestamp renders the same on every machine. The 250 ms show
  // as a ".25" fraction, with the trailing zero dropped, before the Z.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  // Compact JSON with keys in alphabetical order and both flags true.
  EXPECT_EQ(*nativeScoopConfig(at), R"({"last_update":"2023-11-14T22:13:20.25Z","no_junction":true,"use_lessmsi":true})");
  ::unsetenv("TZ");
  ::tzset();
}

// The planner script must assign the doctor's pinned core commit to $supportedCoreCommit, so the
// two cannot drift apart.
TEST(ScoopPlanner, ScriptPinsTheDoctorsCoreCommit) {
  EXPECT_NE(scoopPlannerScript.find("$supportedCoreCommit = '" + std::string(pinnedScoopCoreCommit) + "'"),
            std::string_view::npos);
}

}  // namespace
}  // namespace tw
