// The capture of the production tool runner: both streams bounded and drained
// at once, the overflow rule, exit statuses, and the end of the context.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/core/exit_code.h"
#include "app/tools/tool_command.h"
#include "app/winget/winget_capture.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "support/read_file.h"
#include "support/scoped.h"
#include "support/sleeper.h"

namespace tw {
namespace {

// Holds both captured streams and the capture's result.
struct captured {
  std::string out, err;
  Error result;
};

// Runs the script through sh -c with the given overrides, using the capture interface of the
// production packageToolRunner; if that runner offers no capture, the result is an error.
captured capture(const std::string& script, const Context& ctx = Context::background(),
                 std::map<std::string, std::string> env = {}) {
  // dynamic_cast yields nullptr when the production runner does not implement wingetCaptureRunner.
  wingetCaptureRunner* runner = dynamic_cast<wingetCaptureRunner*>(packageToolRunner.get());
  captured c;
  if (!runner) {
    c.result = newError("the production runner offers no capture");
    return c;
  }
  c.result = runner->Capture(ctx, toolCommand{"sh", {"-c", script}, std::move(env), {}, false}, &c.out, &c.err);
  return c;
}

TEST(WingetCapture, TheProductionRunnerServesWindows) {
  auto* runner = dynamic_cast<wingetCaptureRunner*>(packageToolRunner.get());
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->Platform(), "windows");
}

// A runner that can capture and answers the platform it is given.
struct platformRunner final : toolCommandRunner, wingetCaptureRunner {
  // Succeeds on every call; only its platform answer differs between instances.
  explicit platformRunner(std::string platform) : platform(std::move(platform)) {}
  Error Run(const Context&, const toolCommand&) override { return Error(); }
  Error Capture(const Context&, const toolCommand&, std::string*, std::string*) override { return Error(); }
  std::string Platform() const override { return platform; }
  std::string platform;
};

// Can run commands but offers no capture interface.
struct runOnlyRunner final : toolCommandRunner {
  Error Run(const Context&, const toolCommand&) override { return Error(); }
};

TEST(WingetCapture, WorkflowsObtainItOnlyFromAWindowsRunner) {
  // Under the default production runner the lookup succeeds.
  EXPECT_TRUE(wingetNativeCaptureRunner("refused"));
  // All three are refused: one has no capture interface, one answers linux, and "Windows" shows
  // the platform comparison is case-sensitive.
  const std::shared_ptr<toolCommandRunner> refused[] = {std::make_shared<runOnlyRunner>(),
                                                         std::make_shared<platformRunner>("linux"),
                                                         std::make_shared<platformRunner>("Windows")};
  for (const auto& runner : refused) {
    testing::ScopedValue<std::shared_ptr<toolCommandRunner>> held(packageToolRunner, runner);
    auto got = wingetNativeCaptureRunner("prepared WinGet operations require native Windows");
    ASSERT_FALSE(got);
    EXPECT_EQ(findErrorCode(got.error()), "WINGET_NATIVE_UNAVAILABLE");
    // The error text is the code, a colon, and the reason that was passed in.
    EXPECT_EQ(got.error().text(), "WINGET_NATIVE_UNAVAILABLE: prepared WinGet operations require native Windows");
  }
  testing::ScopedValue<std::shared_ptr<toolCommandRunner>> held(packageToolRunner,
                                                                std::make_shared<platformRunner>("windows"));
  EXPECT_TRUE(wingetNativeCaptureRunner("refused"));
}

TEST(WingetCapture, BothStreamsEnvironmentAndExitStatus) {
  // Checks that both streams are captured, the environment override arrives, and the exit status 3
  // comes back as text and as a code.
  captured c = capture("printf '%s' \"$CAPTURED\"; printf e >&2; exit 3", Context::background(), {{"CAPTURED", "o"}});
  EXPECT_EQ(c.out, "o");
  EXPECT_EQ(c.err, "e");
  EXPECT_EQ(c.result.text(), "exit status 3");
  EXPECT_EQ(findExitCode(c.result), 3);

  // The shell reports a program it cannot find with exit 127, and that status is what the capture
  // returns.
  c = capture("exec no-such-winget-program-here");
  EXPECT_EQ(findExitCode(c.result), 127);
}

TEST(WingetCapture, LimitOnEachStream) {
  struct row {
    const char* name;
    const char* script;
    size_t outSize, errSize;
    bool overflow;
  };
  // Both streams are written at once, well past a pipe's buffer, so a runner
  // that read them one after the other would hang here.
  const row rows[] = {
      {"both at the limit", "head -c 4194304 /dev/zero & head -c 4194304 /dev/zero >&2; wait", 4194304, 4194304, false},
      {"stdout one over", "head -c 4194305 /dev/zero & head -c 10 /dev/zero >&2; wait", 0, 0, true},
      {"stderr one over", "head -c 10 /dev/zero & head -c 4194305 /dev/zero >&2; wait", 0, 0, true},
  };
  // The rows show 4194304 bytes per stream is allowed and one byte more overflows; on overflow
  // both strings come back empty, even the stream that stayed small.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    captured c = capture(r.script);
    if (r.overflow) {
      EXPECT_EQ(c.result.text(), "native WinGet output exceeded the capture limit");
    } else {
      EXPECT_FALSE(c.result) << c.result.text();
    }
    EXPECT_EQ(c.out.size(), r.outSize);
    EXPECT_EQ(c.err.size(), r.errSize);
  }
}

TEST(WingetCapture, OverflowKeepsDrainingUntilTheChildEnds) {
  auto dir = fs::makeTempDir("", "tw-capture-");
  ASSERT_TRUE(dir);
  const std::string marker = dir->path() + "/finished";
  // The child goes on after its output passed the bound and then fails; the
  // overflow wins over its status, and it was not killed on the way.
  captured c = capture(format("head -c 5000000 /dev/zero; head -c 100000 /dev/zero >&2; : > %s; exit 7", marker));
  EXPECT_EQ(c.result.text(), "native WinGet output exceeded the capture limit");
  // The overflow error carries no exit code, although the child exited with 7.
  EXPECT_FALSE(findExitCode(c.result).has_value());
  // The marker proves the child ran to its end after passing the bound.
  EXPECT_TRUE(fs::exists(marker));
}

TEST(WingetCapture, TheEndOfTheContextKillsTheChildsGroup) {
  // Skipped when stdin is a terminal.
  if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "a child that may read the terminal stays in our group";
  auto dir = fs::makeTempDir("", "tw-capture-");
  ASSERT_TRUE(dir);
  const std::string pidFile = dir->path() + "/descendant";
  Context ctx = Context::background().withTimeout(std::chrono::milliseconds(300));
  // The shell prints, starts a background sleep, records its pid, and waits well past the 300 ms
  // timeout.
  captured c = capture(format("printf before; sleep 30 & echo $! > %s; wait", pidFile), ctx);
  // The timeout ends the capture with an error, and output written before it is kept.
  EXPECT_TRUE(c.result);
  EXPECT_EQ(c.out, "before");

  auto pid = test::readFile(pidFile);
  ASSERT_TRUE(pid);
  pid_t descendant = static_cast<pid_t>(std::stol(*pid));
  // Polls every 20 ms for up to five seconds; the sleep ending shows the kill reached the whole
  // group and not only the shell.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!test::processEnded(descendant) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(test::processEnded(descendant)) << "the descendant outlived the capture";
}

}  // namespace
}  // namespace tw
