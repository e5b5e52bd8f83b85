// `tw-cli scoop bootstrap` as a process against the fake service: its
// capability document, plan answers and the accelerated route that serves
// both pinned archives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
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

// Sets or clears the immutable attribute of `path`; false where the file
// system or the user cannot.
bool setImmutable(const std::string& path, bool on) {
  // O_NOFOLLOW makes a symlink at `path` fail the open, so only the named file itself is ever
  // changed; read-only access is enough for the attribute ioctls.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes and every other
  // attribute bit is written back as it was.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  // False when either ioctl fails, for example on a file system without these attributes or for a
  // user lacking CAP_LINUX_IMMUTABLE.
  return ok;
}

// One plan entry that pins `body`: its digest and size come from the very bytes given, and the URL
// is built from the repository and commit.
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

// Core comes first and main second, and the receipt test expects that order; passing other
// `coreBody` bytes pins a digest that the served core archive will not match.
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

// The capability document the bootstrap accepts, padded with white space
// inside its object to `size` bytes when that is larger.
std::string capabilityDocument(size_t size = 0) {
  // `head` lacks the closing brace, so the padding is size - head.size() - 1 spaces; for a
  // 200-byte head and size 1048576 that is 1048375 spaces plus "}", exactly 1048576 bytes. A
  // `size` no larger than head.size() + 1 adds none.
  const std::string head = R"({"schema_version": 1, "service": {"version": "1.2.3", "commit": ")" + kServiceCommit +
                           R"(", "build_number": "42"}, "capabilities": ["download-gateway.v1", "route.github-archive.v1"])";
  return head + std::string(size > head.size() + 1 ? size - head.size() - 1 : 0, ' ') + "}";
}

// The service serves each archive on its accelerated route; the plan
// answer names that route by the archive's commit. `capabilities` is the
// capability route's answer.
std::string bootstrapServiceScript(const std::string& coreServed = kCore,
                                   const std::string& capabilities = R"({"body": )" +
                                                                     json::encode(json::Value(capabilityDocument())) +
                                                                     "}") {
  // Bodies are inserted as encoded JSON strings, so quotes and new lines in them stay valid JSON;
  // the archive route lists the core answer before the main one, in the plan's artifact order.
  return R"({"admin": {
    "/api/v1/capabilities": )" + capabilities + R"(,
    "/api/skeinroute/plan": {"json": {"supported": true, "ready": true, "strategy": "accelerated",
      "candidates": [{"type": "admin_proxy", "url": "/proxy/archive"}], "reason": "test"}},
    "/proxy/archive": [{"body": )" + json::encode(json::Value(coreServed)) + R"(}, {"body": )" +
         json::encode(json::Value(kMain)) + R"(}]}})";
}

// Each test gets a fresh temporary directory holding plan.json; staging, receipt and probe paths
// all live below it.
class ScoopBootstrapProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    writeFile(dir.file("plan.json"), planDocument());
  }
  std::vector<std::string> env() const {
    // The environment is replaced, not extended, so nothing from the runner's own environment such
    // as TARNWICK_ADMIN_URL reaches the CLI, and HOME and TMPDIR keep its files inside the test
    // directory.
    return {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "TMPDIR=" + dir.path()};
  }
  std::vector<std::string> args(const testing::FakeService& svc, std::vector<std::string> extra = {}) const {
    // Every flag that execution requires is given here; `extra` words go after the admin URL.
    std::vector<std::string> a = {"scoop", "bootstrap", "--plan", dir.file("plan.json"), "--staging",
                                  dir.file("stage"), "--receipt", dir.file("receipt.json"), "--require-accelerated",
                                  "--admin-url", svc.adminURL()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static std::string errorText(const test::ProcessRun& run) {
    // The JSON error on stderr is reduced to "code | message"; stderr that is not JSON or has no
    // message is returned whole, so a failed expectation shows it.
    auto doc = json::parse(run.err);
    if (!doc || !doc->find("message")) return run.err;
    return doc->find("code")->asString() + " | " + doc->find("message")->asString();
  }
  TempDir dir;
};

TEST_F(ScoopBootstrapProcess, StagesBothArchivesAndWritesTheReceipt) {
  testing::FakeService svc(bootstrapServiceScript());
  ASSERT_TRUE(svc.ok()) << svc.error();
  // With --json the receipt is also printed on stdout, which the check below compares byte for
  // byte with the receipt file.
  auto run = test::runCLI(args(svc, {"--json"}), env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readFile(dir.file("stage/core.zip")), kCore);
  EXPECT_EQ(readFile(dir.file("stage/main.zip")), kMain);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("stage").c_str(), &st), 0);
  // The staging directory is created private to its owner, mode 0700.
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
  // One plan request per artifact, two in all, shows that both archives took the service's route.
  for (const auto& r : svc.requests()) plans += r.path == "/api/skeinroute/plan";
  EXPECT_EQ(plans, 2);

  // In text mode a successful run prints nothing; the announced runtime is the default admin URL.
  testing::FakeService again(bootstrapServiceScript());
  ASSERT_TRUE(again.ok()) << again.error();
  std::vector<std::string> vars = env();
  // The spaces around the URL show that the environment value is trimmed; no --admin-url flag is
  // given, so this variable is the only source of the URL.
  vars.push_back("TARNWICK_ADMIN_URL= " + again.adminURL() + " ");
  // New staging and receipt paths are used because the first run left its own, and an existing
  // receipt stops a run.
  auto quiet = test::runCLI({"scoop", "bootstrap", "--plan", dir.file("plan.json"), "--staging", dir.file("stage2"),
                             "--receipt", dir.file("receipt2.json"), "--require-accelerated"}, vars);
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(readFile(dir.file("stage2/main.zip")), kMain);
}

// Both cases fail the same check: one serves a single byte more than the planned size, and the
// other pins the digest of bytes of equal length that differ in one letter, so only the digest is
// wrong.
TEST_F(ScoopBootstrapProcess, MismatchedArchiveRemovesTheStaging) {
  struct Case {
    std::string name, plan, served;
  } cases[] = {
      {"one byte longer", planDocument(), kCore + "x"},
      {"wrong digest", planDocument("core archive bytez\n"), kCore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed run removes its staging and writes no receipt, so the cases need no cleanup between
    // them.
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

// The bytes held in the files below `root` (0 when it is gone).
std::uintmax_t bytesBelow(const std::string& root) {
  // The error_code overloads never throw: a missing root sets `ec` and the loop never runs, giving
  // 0, and a file that vanishes or cannot be sized mid-walk is skipped.
  std::error_code ec;
  std::uintmax_t total = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sizeErr;
    // Only regular files count; directories add nothing to the total.
    if (!it->is_regular_file(sizeErr)) continue;
    const std::uintmax_t size = it->file_size(sizeErr);
    if (!sizeErr) total += size;
  }
  return total;
}

// An accelerated route whose body never ends: the transfer stops as it
// passes the planned size, so the staging never holds more than the plan's
// bytes, and the run fails at once as a size mismatch instead of at the
// 120 s limit.
TEST_F(ScoopBootstrapProcess, AnEndlessArchiveStopsAtItsPlannedSize) {
  // The first archive answer, the core one, is given a repeating body, while the planned core size
  // stays at kCore's 19 bytes.
  auto script = json::parse(bootstrapServiceScript());
  ASSERT_TRUE(script);
  script->find("admin")->find("/proxy/archive")->items()[0].set("repeat", "endless archive bytes ");
  testing::FakeService svc(json::encode(*script));
  ASSERT_TRUE(svc.ok()) << svc.error();

  // The watcher polls the staging every millisecond and keeps the largest total seen; `most` is
  // written only by that thread and read after join, which orders the accesses.
  std::atomic<bool> done{false};
  std::uintmax_t most = 0;
  std::thread watch([&] {
    while (!done) {
      most = std::max(most, bytesBelow(dir.file("stage")));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  // The 20 s limit ends a hung run well before the transfer's own 120 s limit would.
  auto run = test::runProgramIn(dir.path(), TW_CLI_BINARY, args(svc, {"--json"}), env(), std::chrono::seconds(20));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  watch.join();
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(errorText(run), "SCOOP_INTEGRITY_MISMATCH | core archive size or SHA256 mismatch");
  // Staging never held more than the 19 planned bytes of the core archive, so the transfer was
  // stopped as soon as it passed that size.
  EXPECT_LE(most, kCore.size());
  // Failing in under 10 s shows the run did not wait out a time limit.
  EXPECT_LT(took, 10.0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("receipt.json")));
}

// The capability document is read up to 1 MiB: one that fills the limit is
// read, one byte more is cut at the limit and fails to decode, and nothing
// is staged.
TEST_F(ScoopBootstrapProcess, CapabilityDocumentUpToOneMebibyte) {
  // The three sizes are 1048575, 1048576 and 1048577 bytes; in the last, the read stops at the
  // limit before the closing brace, hence the EOF decode error.
  struct Case {
    size_t size;
    std::string error;  // empty: the run succeeds
  } cases[] = {
      {(1u << 20) - 1, ""},
      {1u << 20, ""},
      {(1u << 20) + 1, "SCOOP_CAPABILITY_MISSING | read temporary Tarnwick capabilities: unexpected EOF"},
  };
  // One service serves every case; setScript swaps only the capability answer between them.
  testing::FakeService svc(bootstrapServiceScript());
  ASSERT_TRUE(svc.ok()) << svc.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string document = capabilityDocument(c.size);
    // Guards capabilityDocument's padding, so each case really tests the size it names.
    ASSERT_EQ(document.size(), c.size);
    ASSERT_TRUE(svc.setScript(bootstrapServiceScript(kCore, R"({"body": )" + json::encode(json::Value(document)) + "}")));
    auto run = test::runCLI(args(svc, {"--json"}), env());
    if (c.error.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(readFile(dir.file("stage/main.zip")), kMain);
    } else {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(errorText(run), c.error);
      EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
    }
    // A successful case leaves staging and a receipt behind, and the next run would stop on the
    // existing receipt without this cleanup.
    std::filesystem::remove_all(dir.file("stage"));
    std::filesystem::remove(dir.file("receipt.json"));
  }
}

// The whole capability exchange has 3 s: an answer that comes in time is
// read; a head or a body that stalls past them fails then, and the run
// ends without waiting for the service.
TEST_F(ScoopBootstrapProcess, CapabilityDocumentWithinThreeSeconds) {
  // A bare "body" member without braces, so each case can join it with its own delay key.
  const std::string body = R"("body": )" + json::encode(json::Value(capabilityDocument()));
  struct Case {
    std::string name, answer, why;  // why: the time-out's reason; empty: the run succeeds
  } cases[] = {
      {"an answer after two seconds", "{\"delay_ms\": 2000, " + body + "}", ""},
      {"a stalled head", "{\"delay_ms\": 30000, " + body + "}", "Client.Timeout exceeded while awaiting headers"},
      {"a stalled body", "{\"body_delay_ms\": 30000, " + body + "}",
       "Client.Timeout or context cancellation while reading body"},
  };
  // The stalled answers delay 30 s, far past the 3 s limit, so a run that waited for the service
  // would show in the timing check below.
  testing::FakeService svc(bootstrapServiceScript());
  ASSERT_TRUE(svc.ok()) << svc.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc.setScript(bootstrapServiceScript(kCore, c.answer)));
    const auto start = std::chrono::steady_clock::now();
    auto run = test::runCLI(args(svc, {"--json"}), env());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.why.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(readFile(dir.file("stage/core.zip")), kCore);
    } else {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(errorText(run), "SCOOP_CAPABILITY_MISSING | read temporary Tarnwick capabilities: Get \"" +
                                    svc.adminURL() + "/api/v1/capabilities\": context deadline exceeded (" + c.why +
                                    ")");
      // At least 2.9 s shows the deadline was not cut short; under 8 s shows the run did not wait
      // out the 30 s stall.
      EXPECT_GE(took, 2.9);
      EXPECT_LT(took, 8.0);
      EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
    }
    std::filesystem::remove_all(dir.file("stage"));
    std::filesystem::remove(dir.file("receipt.json"));
  }
}

// A staging that the rollback cannot remove (a file in it made immutable
// while the archives download): the run's own failure is what the user
// meets, and it names the staging left behind.
TEST_F(ScoopBootstrapProcess, AnUnremovableStagingIsNamedInTheFailure) {
  // A probe file checks first whether the immutable attribute can be set here at all, and the
  // attribute is cleared again at once so the directory can still be removed.
  const std::string probe = dir.file("probe");
  writeFile(probe, "");
  if (!setImmutable(probe, true)) GTEST_SKIP() << "this file system or user cannot make files immutable";
  setImmutable(probe, false);

  const std::string stage = dir.file("stage");
  const std::string pinned = stage + "/pinned";
  // The core archive, one byte too long, comes after a pause in which the
  // staging exists.
  auto script = json::parse(bootstrapServiceScript(kCore + "x"));
  ASSERT_TRUE(script);
  // The 1.5 s delay on the core answer is the window in which the test can place the pinned file.
  script->find("admin")->find("/proxy/archive")->items()[0].set("delay_ms", 1500);
  testing::FakeService svc(json::encode(*script));
  ASSERT_TRUE(svc.ok()) << svc.error();

  // The run goes on another thread while this one polls up to 400 times, 5 ms apart (about 2 s),
  // for the staging to appear, then puts an immutable file in it.
  auto running = std::async(std::launch::async, [&] { return test::runCLI(args(svc, {"--json"}), env()); });
  bool placed = false;
  for (int i = 0; i < 400 && !placed; ++i) {
    if (std::filesystem::exists(stage)) placed = writeFile(pinned, "mine") && setImmutable(pinned, true);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Waits for the run to end; the rollback has already failed on the pinned file by then.
  auto run = running.get();
  // Declared before the assertions so that the attribute is cleared on every exit, even when an
  // ASSERT returns early, and the temporary directory can be deleted.
  struct Unpin {
    std::string path;
    ~Unpin() { setImmutable(path, false); }
  } unpin{pinned};
  ASSERT_TRUE(placed);
  EXPECT_EQ(run.exitCode, 1);
  // The message is the integrity failure followed by the staging path and the removal error that
  // stopped the rollback.
  EXPECT_EQ(errorText(run), "SCOOP_INTEGRITY_MISMATCH | core archive size or SHA256 mismatch; partial staging left "
                            "behind at " + stage + ": unlinkat " + pinned + ": operation not permitted");
  EXPECT_TRUE(std::filesystem::exists(pinned));
  EXPECT_FALSE(std::filesystem::exists(dir.file("receipt.json")));
}

// An existing receipt path stops the run before any request reaches the service, and the file's
// contents stay untouched.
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

  // A capability document with an unknown member is rejected; only the message's prefix is
  // compared, since the decoder's wording follows it.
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
  // None of the three failures created the staging.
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
    // --json is given before the subcommand as a global flag.
    std::vector<std::string> words = {"--json", "scoop", "bootstrap"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto run = test::runCLI(words, env());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(errorText(run), c.error);
  }
}

// The plan path has a "./" part and the staging path ends in "<a>&b/..", a directory never
// created, yet staging_path comes out as the plain stage directory.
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
  // Only the head of the output and its last 6 bytes are compared, so the middle of the artifact
  // listing is not tested.
  EXPECT_EQ(run.out.substr(0, expected.size()), expected);
  EXPECT_EQ(run.out.substr(run.out.size() - 6), "  ]\n}\n");

  auto escaped = test::runCLI({"--explain", "scoop", "bootstrap", "--plan", dir.file("plan.json"), "--staging",
                               dir.file("<a>&b")}, env());
  EXPECT_NE(escaped.out.find("\\u003ca\\u003e\\u0026b"), std::string::npos) << escaped.out;
}

}  // namespace
}  // namespace tw
