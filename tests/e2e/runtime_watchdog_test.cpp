// The hidden watchdog entry, run as the built program.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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

  // `dir` is the runtime directory as given, relative to `cwd` when that is
  // set; a service is announced as the owner does once it has started one.
  proc::Child startWatchdog(pid_t owner, std::optional<pid_t> service, std::string dir = "",
                            std::string cwd = "") const {
    if (service) {
      EXPECT_FALSE(announceRuntimeService(runtimeDir, *service));
    }
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = {"__runtime-watchdog", std::to_string(owner), dir.empty() ? runtimeDir : dir};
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
      {self},
      {self, self, runtimeDir},
      {"0", runtimeDir},
      {"-5", runtimeDir},
      {"12x", runtimeDir},
      {"+3", runtimeDir},
      {self, tmp + "/other-dir"},
      {self, runtimeDir + "/tw-cli-runtime-nested"},
      {self, "/tmp/tw-cli-runtime-elsewhere"},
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

// An owner that has died before the watch could open it counts as gone: the
// service it announced is killed and the directory removed.
TEST_F(RuntimeWatchdog, OwnerGoneBeforeTheWatchCountsAsGone) {
  // A pid that is gone: a child that has been reaped.
  proc::Child gone = test::startSleeper(false);
  pid_t pid = gone.pid();
  gone.signal(SIGKILL);
  (void)gone.wait(Context::background());
  proc::Child service = test::startSleeper(true);
  ASSERT_FALSE(announceRuntimeService(runtimeDir, service.pid()));
  auto run = test::runCLI({"__runtime-watchdog", std::to_string(pid), runtimeDir}, env());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(fsys::exists(runtimeDir));
  Error status = service.wait(Context::background().withTimeout(std::chrono::seconds(5)));
  EXPECT_EQ(status.text(), "signal: killed");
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

// The service is announced after the watch has begun, as the owner starts
// it after its watchdog; a part of the line is no announcement yet. The
// owner's death then kills the service's group and removes the directory.
TEST_F(RuntimeWatchdog, OwnerDeathKillsTheServiceGroupAndRemovesTheDirectory) {
  proc::Child owner = test::startSleeper(false);
  proc::Child service = test::startSleeper(true);
  proc::Child watchdog = startWatchdog(owner.pid(), std::nullopt);
  ASSERT_TRUE(test::waitUntilHoldingPidfd(watchdog.pid(), std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  const std::string announced = runtimeDir + "/" + runtimeWatchdogServiceName;
  testing::detail::writeFile(announced, std::to_string(service.pid()));
  EXPECT_FALSE(announcedRuntimeService(runtimeDir));
  fsys::remove(announced);
  ASSERT_FALSE(announceRuntimeService(runtimeDir, service.pid()));
  EXPECT_EQ(announcedRuntimeService(runtimeDir), service.pid());
  owner.signal(SIGKILL);
  (void)owner.wait(Context::background());
  EXPECT_EQ(exitOf(watchdog), 0);
  EXPECT_FALSE(fsys::exists(runtimeDir));
  Error status = service.wait(Context::background().withTimeout(std::chrono::seconds(5)));
  EXPECT_EQ(status.text(), "signal: killed");
}

// An owner that dies before it started a service leaves only its
// directory, which goes.
TEST_F(RuntimeWatchdog, OwnerDeathBeforeAnyServiceRemovesTheDirectory) {
  proc::Child owner = test::startSleeper(false);
  proc::Child watchdog = startWatchdog(owner.pid(), std::nullopt);
  ASSERT_TRUE(test::waitUntilHoldingPidfd(watchdog.pid(), std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  owner.signal(SIGKILL);
  (void)owner.wait(Context::background());
  EXPECT_EQ(exitOf(watchdog), 0);
  EXPECT_FALSE(fsys::exists(runtimeDir));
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
