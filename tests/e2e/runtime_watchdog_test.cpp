// The hidden watchdog entry, run as the built program.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fixtures/fake_service.h"
#include "app/scoop/runtime_watchdog.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/sleeper.h"
#include "support/watchdog_wait.h"

namespace tw {
namespace {

namespace fsys = std::filesystem;

class RuntimeWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(work.path().empty());
    tmp = work.file("tmp");
    fsys::create_directory(tmp);
    runtimeDir = tmp + "/tw-cli-runtime-test";
    fsys::create_directory(runtimeDir);
    testing::detail::writeFile(runtimeDir + "/tarnwick.log", "x");
  }

  std::vector<std::string> env() const {
    auto e = proc::environment();
    e.push_back("TMPDIR=" + tmp);
    return e;
  }

  // `dir` is the runtime directory as given, relative to `cwd` when that is set.
  proc::Child startWatchdog(pid_t owner, pid_t service, std::string dir = "", std::string cwd = "") const {
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = {"__runtime-watchdog", std::to_string(owner), std::to_string(service), dir.empty() ? runtimeDir : dir};
    cmd.dir = cwd;
    cmd.env = env();
    cmd.input = proc::Command::Input::Null;
    auto child = proc::start(cmd);
    EXPECT_TRUE(child) << child.error().text();
    return std::move(*child);
  }

  static int exitOf(proc::Child& child) {
    Error err = child.wait(Context::background().withTimeout(std::chrono::seconds(20)));
    if (!err) return 0;
    auto code = findExitCode(err);
    return code ? *code : -1;
  }

  testing::TempDir work;
  std::string tmp;
  std::string runtimeDir;
};

TEST_F(RuntimeWatchdog, RefusesBadArguments) {
  const std::string self = std::to_string(getpid());
  const std::vector<std::vector<std::string>> cases = {
      {self, self},
      {"0", self, runtimeDir},
      {"-5", self, runtimeDir},
      {"12x", self, runtimeDir},
      {self, "+3", runtimeDir},
      {self, self, tmp + "/other-dir"},
      {self, self, runtimeDir + "/tw-cli-runtime-nested"},
      {self, self, "/tmp/tw-cli-runtime-elsewhere"},
  };
  for (const auto& words : cases) {
    std::vector<std::string> args = {"__runtime-watchdog"};
    args.insert(args.end(), words.begin(), words.end());
    auto run = test::runCLI(args, env());
    EXPECT_EQ(run.exitCode, 2) << join(words, " ");
    EXPECT_EQ(run.out + run.err, "");
  }
  EXPECT_TRUE(fsys::exists(runtimeDir));
}

TEST_F(RuntimeWatchdog, MissingOwnerFailsAndRemovesNothing) {
  // A pid that is gone: a child that has been reaped.
  proc::Child gone = test::startSleeper(false);
  pid_t pid = gone.pid();
  gone.signal(SIGKILL);
  (void)gone.wait(Context::background());
  auto run = test::runCLI({"__runtime-watchdog", std::to_string(pid), std::to_string(pid), runtimeDir}, env());
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_TRUE(fsys::exists(runtimeDir));
}

TEST_F(RuntimeWatchdog, RequestedCleanupRemovesTheDirectoryAndLeavesTheService) {
  proc::Child service = test::startSleeper(true);
  // A relative directory is taken against the watchdog's working directory.
  proc::Child watchdog = startWatchdog(getpid(), service.pid(), "tw-cli-runtime-test", tmp);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(fsys::exists(runtimeDir));
  ASSERT_FALSE(requestRuntimeWatchdogStop(runtimeDir));
  EXPECT_FALSE(requestRuntimeWatchdogStop(runtimeDir)) << "a second request counts as made";
  EXPECT_EQ(exitOf(watchdog), 0);
  EXPECT_FALSE(fsys::exists(runtimeDir));
  Error status;
  EXPECT_FALSE(service.tryWait(&status)) << "the service was touched";
}

// The watchdog removes the folder it was started for and nothing that
// takes its name later: here the folder is moved away and another made at
// the name before the request; both stay, and the watch ends as done.
TEST_F(RuntimeWatchdog, RemovesOnlyTheFolderItWasStartedFor) {
  proc::Child service = test::startSleeper(true);
  proc::Child watchdog = startWatchdog(getpid(), service.pid());
  ASSERT_TRUE(test::waitUntilHoldingPidfd(watchdog.pid(), std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::string moved = tmp + "/moved";
  fsys::rename(runtimeDir, moved);
  fsys::create_directory(runtimeDir);
  testing::detail::writeFile(runtimeDir + "/theirs", "y");
  ASSERT_FALSE(requestRuntimeWatchdogStop(runtimeDir));
  EXPECT_EQ(exitOf(watchdog), 0);
  EXPECT_TRUE(fsys::exists(runtimeDir + "/theirs"));
  EXPECT_TRUE(fsys::exists(moved + "/tarnwick.log"));
}

TEST_F(RuntimeWatchdog, OwnerDeathKillsTheServiceGroupAndRemovesTheDirectory) {
  proc::Child owner = test::startSleeper(false);
  proc::Child service = test::startSleeper(true);
  proc::Child watchdog = startWatchdog(owner.pid(), service.pid());
  ASSERT_TRUE(test::waitUntilHoldingPidfd(watchdog.pid(), std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  owner.signal(SIGKILL);
  (void)owner.wait(Context::background());
  EXPECT_EQ(exitOf(watchdog), 0);
  EXPECT_FALSE(fsys::exists(runtimeDir));
  Error status = service.wait(Context::background().withTimeout(std::chrono::seconds(5)));
  EXPECT_EQ(status.text(), "signal: killed");
}

TEST_F(RuntimeWatchdog, StopWaitsForTheAcknowledgement) {
  proc::Child service = test::startSleeper(true);
  proc::Child watchdog = startWatchdog(getpid(), service.pid());
  EXPECT_FALSE(stopRuntimeWatchdog(watchdog, runtimeDir));
  EXPECT_FALSE(fsys::exists(runtimeDir));
  proc::Child none;
  EXPECT_FALSE(stopRuntimeWatchdog(none, runtimeDir));
}

}  // namespace
}  // namespace tw
