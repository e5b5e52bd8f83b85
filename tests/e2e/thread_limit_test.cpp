// Commands run by the built tw-cli where no thread can be started (a
// process limit of one, as `ulimit -u 1` sets): each ends with its own clear
// failure, or its success where it needs no thread, and never with an
// abort; what the command made in the temporary directory is gone.
//
// The limit binds a user other than root only: as root the command runs as
// uid 65534, from a copy of tw-cli in a folder that user can reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/other_user.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

struct limitedCommand {
  std::string name;
  std::vector<std::string> args;
  int exitCode;
  std::string stderrHolds;
};

// A private world for tw-cli under a process limit: a copy of tw-cli the
// other user can run, a service.json for `svc`, a fake mvn, and the words
// that start a command as that user under `--nproc=N`.
struct LimitedWorld {
  explicit LimitedWorld(const FakeService& svc) {
    const bool root = ::geteuid() == 0;
    for (const char* sub : {"Tarnwick", "bin", "home", "tmp", "out"}) EXPECT_FALSE(fs::mkdirAll(dir.file(sub)));
    EXPECT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"),
                               format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                      svc.gatewayPort(), svc.adminPort()),
                               0644));
    EXPECT_FALSE(fs::writeFile(dir.file("bin/mvn"), "#!/bin/sh\necho mvn done\n", 0755));
    program = dir.file("tw-cli");
    std::filesystem::copy_file(TW_CLI_BINARY, program);
    EXPECT_EQ(::chmod(program.c_str(), 0755), 0);
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* sub : {"Tarnwick", "bin", "home"}) EXPECT_EQ(::chmod(dir.file(sub).c_str(), 0755), 0);
    if (root) {
      for (const char* sub : {"tmp", "out"}) {
        EXPECT_EQ(::chown(dir.file(sub).c_str(), test::otherUserID, test::otherUserID), 0);
      }
      prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(test::otherUserID),
                "--regid=" + std::to_string(test::otherUserID), "--clear-groups"};
    }
    // LeakSanitizer's check at exit needs a thread of its own, which the
    // limit refuses as well.
    env = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"), "TMPDIR=" + dir.file("tmp"),
           "PROGRAMDATA=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0"};
  }

  test::ProcessRun run(int processes, const std::vector<std::string>& command) const {
    std::vector<std::string> words = prefix;
    words.insert(words.end(), {"/usr/bin/prlimit", format("--nproc=%d", processes), program});
    words.insert(words.end(), command.begin(), command.end());
    std::vector<std::string> args(words.begin() + 1, words.end());
    return test::runProgramIn(dir.file("home"), words.front(), args, env);
  }

  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("tmp"))) left.push_back(e.path().filename());
    return left;
  }

  TempDir dir;
  std::string program;
  std::vector<std::string> prefix;
  std::vector<std::string> env;
};

const std::string noThread = "cannot start a thread: resource temporarily unavailable";

TEST(ThreadLimit, CommandsFailCleanlyWithoutThreads) {
  FakeService svc(R"({"admin": {"/api/skeinroute/plan": {"plan_to": "/files"},
                                "/files/*": {"body_size": 100}, "/proxy/*": {"body_size": 100}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  LimitedWorld w(svc);
  TempDir& dir = w.dir;
  const limitedCommand commands[] = {
      {"download in race mode",
       {"download", "--mode", "race", "--progress", "none", "--admin-url", svc.adminURL(), "--O",
        dir.file("out/a.bin"), "http://example.test/a.bin"},
       40,
       "download failed: " + noThread},
      {"status", {"status"}, 0, ""},
      {"a routed tool", {"mvn", "-B", "package"}, 1, "tw-cli: OPERATION_FAILED: cannot run mvn: " + noThread},
  };
  for (const limitedCommand& c : commands) {
    SCOPED_TRACE(c.name);
    test::ProcessRun run = w.run(1, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    EXPECT_TRUE(contains(run.err, "tw-cli: warning: signal handling: " + noThread)) << run.err;
    EXPECT_TRUE(contains(run.err, c.stderrHolds)) << run.err;
    EXPECT_TRUE(w.tmpEntries().empty()) << join(w.tmpEntries(), ", ");
  }
}

// With a few threads to spare, fewer than a race wants, each refusal comes
// at another point of the race and of auto mode's probe: the download then
// fails cleanly with the refusal, or finishes whole, and never hangs,
// aborts or leaves its temporary file.
TEST(ThreadLimit, RaceAndAutoModeWithAFewThreads) {
  FakeService svc(R"({"admin": {"/api/skeinroute/plan": {"plan_to": "/files"},
                                "/files/*": {"body_size": 100000}, "/proxy/*": {"body_size": 100000}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  LimitedWorld w(svc);
  const std::string out = w.dir.file("out/a.bin");
  for (int processes = 2; processes <= 5; ++processes) {
    for (const char* mode : {"race", "auto"}) {
      SCOPED_TRACE(format("%s mode, --nproc=%d", mode, processes));
      (void)fs::removeAll(out);
      test::ProcessRun run = w.run(processes, {"download", "--mode", mode, "--progress", "none", "--admin-url",
                                               svc.adminURL(), "-O", out, "http://example.test/a.bin"});
      EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
      if (run.exitCode == 0) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::file_size(out, ec), 100000u) << run.err;
      } else {
        EXPECT_EQ(run.exitCode, 40) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, "download failed: ")) << run.err;
        EXPECT_FALSE(fs::exists(out));
      }
      EXPECT_TRUE(w.tmpEntries().empty()) << join(w.tmpEntries(), ", ");
      std::vector<std::string> stray;
      for (const auto& e : std::filesystem::directory_iterator(w.dir.file("out")))
        if (e.path() != out) stray.push_back(e.path().filename());
      EXPECT_TRUE(stray.empty()) << join(stray, ", ");
    }
  }
}

}  // namespace
}  // namespace tw
