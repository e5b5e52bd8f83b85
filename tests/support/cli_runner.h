// Test helpers: run the built tw-cli as a process, or RunTWCLI in process
// with the output writers captured.
#pragma once

#include <string>
#include <vector>

#include "app/frame/cli.h"
#include "app/frame/exit_code.h"
#include "platform/io.h"
#include "platform/process.h"

namespace tw::test {

struct ProcessRun {
  std::string out, err;
  int exitCode = -1;
};

// Runs the built binary with `args`, standard input from `input` (nullopt:
// /dev/null), and the given environment (nullopt: this process's environment).
inline ProcessRun runCLI(const std::vector<std::string>& args,
                         std::optional<std::vector<std::string>> env = std::nullopt,
                         std::optional<std::string> input = std::nullopt) {
  proc::Command cmd;
  cmd.name = TW_CLI_BINARY;
  cmd.args = args;
  cmd.env = std::move(env);
  cmd.input = input ? proc::Command::Input::Data : proc::Command::Input::Null;
  if (input) cmd.inputData = *input;
  cmd.out.mode = proc::Output::Mode::Capture;
  cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  Error err = proc::run(Context::background().withTimeout(std::chrono::seconds(60)), cmd, &result);
  ProcessRun run{result.out, result.err, 0};
  if (err) {
    auto code = findExitCode(err);
    run.exitCode = code ? *code : -1;
  }
  return run;
}

struct InProcessRun {
  std::string out, err;
  Error result;
};

// Swaps the frame's stdout and stderr writers for buffers for one call.
class CapturedOutput {
 public:
  CapturedOutput() : out_(cliOutput), err_(cliErrorOutput) {
    cliOutput = &outBuf;
    cliErrorOutput = &errBuf;
  }
  ~CapturedOutput() {
    cliOutput = out_;
    cliErrorOutput = err_;
  }
  BufferWriter outBuf, errBuf;

 private:
  Writer* out_;
  Writer* err_;
};

inline InProcessRun runInProcess(const std::vector<std::string>& args) {
  CapturedOutput capture;
  Error result = RunTWCLI(args);
  return InProcessRun{capture.outBuf.str(), capture.errBuf.str(), result};
}

}  // namespace tw::test
