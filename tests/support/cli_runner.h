// Test helpers: run the built tw-cli as a process, or RunTWCLI in process
// with the output writers captured.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/exit_code.h"
#include "app/frame/cli.h"
#include "platform/io.h"
#include "platform/process.h"

namespace tw::test {

struct ProcessRun {
  std::string out, err;
  int exitCode = -1;
};

// Runs `cmd` with both streams captured, within `limit`. The exit code is the
// program's, or -1 when it did not end on its own.
inline ProcessRun runCaptured(proc::Command cmd, std::chrono::seconds limit = std::chrono::seconds(60)) {
  cmd.out.mode = proc::Output::Mode::Capture;
  cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  Error err = proc::run(Context::background().withTimeout(limit), cmd, &result);
  ProcessRun run{result.out, result.err, 0};
  if (err) run.exitCode = findExitCode(err).value_or(-1);
  return run;
}

// Runs `program` with `args` in `dir` with exactly `env`, standard input
// from /dev/null.
inline ProcessRun runProgramIn(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                               std::vector<std::string> env,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  proc::Command cmd;
  cmd.name = program;
  cmd.args = args;
  cmd.env = std::move(env);
  cmd.dir = dir;
  cmd.input = proc::Command::Input::Null;
  return runCaptured(std::move(cmd), limit);
}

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
  return runCaptured(std::move(cmd));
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
