// A child's error output in JSON mode is folded into the error; in text mode
// it reaches the terminal and nothing is captured.
#include <gtest/gtest.h>

#include "app/core/exit_code.h"
#include "app/core/output.h"
#include "app/core/process_error.h"

namespace tw {
namespace {

// Runs `script` through /bin/sh -c, so each case can choose its own exit status and error output.
proc::Command shell(const std::string& script) {
  proc::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.input = proc::Command::Input::Null;
  return cmd;
}

// Sets the global cliJSONMode for one test and restores the earlier value on scope exit, so the
// mode does not leak into other tests.
class JSONMode {
 public:
  explicit JSONMode(bool on) : saved_(cliJSONMode) { cliJSONMode = on; }
  ~JSONMode() { cliJSONMode = saved_; }

 private:
  bool saved_;
};

TEST(ToolProcess, JSONModeFoldsCapturedErrorOutput) {
  JSONMode json(true);
  // Error output is trimmed and put before the status with ": ". When it is only blanks, the text
  // before the separator is empty but the separator stays, as the third case shows.
  struct Case {
    std::string script;
    std::string text;
    int exitCode;
  } cases[] = {
      {"echo 'broken pipe here' >&2; exit 128", "broken pipe here: exit status 128", 128},
      {"exit 3", "exit status 3", 3},
      {"printf '   ' >&2; exit 2", ": exit status 2", 2},
  };
  for (const auto& c : cases) {
    Error err = runToolProcess(Context::background(), shell(c.script));
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(ExitCode(err), c.exitCode);
    EXPECT_NE(findError<proc::ExitError>(err), nullptr);
  }
  // A zero exit is no error, even when the child wrote error output.
  EXPECT_FALSE(runToolProcess(Context::background(), shell("echo fine >&2")));

  std::string out;
  Error err = toolProcessOutput(Context::background(), shell("echo result; echo why >&2; exit 1"), &out);
  EXPECT_EQ(out, "result\n");
  EXPECT_EQ(err.text(), "why: exit status 1");
}

TEST(ToolProcess, TextModeCapturesNothing) {
  JSONMode json(false);
  std::string out;
  Error err = toolProcessOutput(Context::background(), shell("echo out; echo 'to the terminal' >&2; exit 4"), &out);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err.text(), "exit status 4");
}

}  // namespace
}  // namespace tw
