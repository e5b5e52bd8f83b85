// The gate and the native checks of the prepared operation, against runners
// that record what they are asked to run; the operation itself runs end to
// end in tests/e2e/winget_prepared_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/exit_code.h"
#include "app/tools/tool_command.h"
#include "app/winget/winget_preparation_run.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::ScopedEnv;
using testing::ScopedValue;

// Answers `winget --version` and the source export as told; records every
// child and the time its context had left.
struct scriptedRunner final : toolCommandRunner, wingetCaptureRunner {
  scriptedRunner(std::string platform, std::string version, Error versionErr = Error())
      : platform(std::move(platform)), version(std::move(version)), versionErr(std::move(versionErr)) {}
  // No path under test should reach Run; a call returns an error that would change the expected
  // result.
  Error Run(const Context&, const toolCommand&) override { return newError("not expected"); }
  // Records each child's arguments and the time left on its context before answering, so tests can
  // count children and check the deadline. Standard error is left untouched.
  Error Capture(const Context& ctx, const toolCommand& command, std::string* out, std::string*) override {
    calls.push_back(command.Args);
    remaining.push_back(ctx.remaining());
    // Only the exact argument list {"--version"} gets the scripted version and error; any other
    // capture is answered as the source export.
    if (command.Args == std::vector<std::string>{"--version"}) {
      *out = version;
      return versionErr;
    }
    *out = R"({"Name":"elsewhere"})";
    return Error();
  }
  std::string Platform() const override { return platform; }

  std::string platform, version;
  Error versionErr;
  std::vector<std::vector<std::string>> calls;
  // nullopt here would mean the child ran without a deadline, which the tests reject.
  std::vector<std::optional<Clock::duration>> remaining;
};

class WingetPreparationRun : public ::testing::Test {
 protected:
  // Each test points TARNWICK_WINGET_WORK_DIR at a fresh empty temporary directory, so noWorkspace
  // can tell whether a refused run created anything.
  void SetUp() override {
    auto made = fs::makeTempDir("", "tw-prep-run-");
    ASSERT_TRUE(made) << made.error().text();
    dir = std::move(*made);
    work = std::make_unique<ScopedEnv>("TARNWICK_WINGET_WORK_DIR", dir.path());
    options.action = "download";
    options.id = "A.B";
    options.version = "1.0";
  }

  Error run(const std::shared_ptr<scriptedRunner>& runner) {
    // Swaps the shared packageToolRunner for the scripted one for this call only; held restores
    // the previous runner when it goes out of scope.
    ScopedValue<std::shared_ptr<toolCommandRunner>> held(packageToolRunner, runner);
    return runWingetPreparation(options, false);
  }

  bool noWorkspace() const { return std::filesystem::is_empty(dir.path()); }

  fs::TempDir dir;
  std::unique_ptr<ScopedEnv> work;
  wingetPreparationOptions options;
};

// The platform gate comes first: no child is run and no workspace is made.
TEST_F(WingetPreparationRun, RefusedOffWindowsBeforeAnyChild) {
  auto runner = std::make_shared<scriptedRunner>("linux", "v1.29.380\n");
  Error err = run(runner);
  EXPECT_EQ(err.text(), "WINGET_NATIVE_UNAVAILABLE: prepared WinGet operations require native Windows");
  EXPECT_TRUE(runner->calls.empty());
  EXPECT_TRUE(noWorkspace());
}

TEST_F(WingetPreparationRun, NativeChecksUnderTheDeadline) {
  struct Case {
    const char* name;
    std::string version;
    Error versionErr;
    std::string text;
    int exitCode;
    size_t calls;
  };
  // The trailing CRLF on the third version is still accepted, so that case gets past the version
  // check and fails on the source.
  const Case cases[] = {
      {"another version", "v1.29.381", Error(),
       "WINGET_VERSION_UNSUPPORTED: native WinGet version has no reviewed preparation contract", 1, 1},
      {"version run fails", "v1.29.380", Error(std::make_shared<proc::ExitError>(3, 0)),
       "WINGET_VERSION_UNSUPPORTED: native WinGet version has no reviewed preparation contract", 3, 1},
      {"untrusted source", "v1.29.380\r\n", Error(),
       "WINGET_SOURCE_UNTRUSTED: the registered source is not the trusted official winget catalog", 1, 2},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<scriptedRunner>("windows", c.version, c.versionErr);
    Error err = run(runner);
    EXPECT_EQ(err.text(), c.text) << c.name;
    EXPECT_EQ(processExitStatus(err), c.exitCode) << c.name;
    // One child means the run stopped at the version check; two means the source export also ran.
    EXPECT_EQ(runner->calls.size(), c.calls) << c.name;
    for (const auto& left : runner->remaining) {
      ASSERT_TRUE(left) << c.name;
      // Every child must start with more than 1790 and at most 1800 seconds left, so the deadline
      // is 1800 seconds and nearly all of it remains.
      EXPECT_GT(*left, std::chrono::seconds(1790)) << c.name;
      EXPECT_LE(*left, std::chrono::seconds(1800)) << c.name;
    }
    EXPECT_TRUE(noWorkspace()) << c.name;
  }
}

}  // namespace
}  // namespace tw
