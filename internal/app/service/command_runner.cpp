/*
 * Builds a proc::Command for each runner call and hands it to the tool-process helpers. The file
 * also holds the process-wide runner instances, the exit-status lookup and the replaceable
 * executable search, which tests can swap out.
 */
#include "app/service/command_runner.h"

#include "app/core/process_error.h"
#include "platform/process.h"

namespace tw {

Error realCommandRunner::Output(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                                std::string* out) {
  proc::Command cmd;
  cmd.name = name;
  cmd.args = args;
  // Output's child gets a null standard input, so a captured run never reads from the terminal.
  cmd.input = proc::Command::Input::Null;
  return toolProcessOutput(ctx, std::move(cmd), out);
}

Error realCommandRunner::Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.name = name;
  cmd.args = args;
  // Run shares the terminal's input and output and runs in the foreground, so prompts and progress
  // of the child reach the user directly.
  cmd.input = proc::Command::Input::Inherit;
  cmd.out.mode = proc::Output::Mode::Inherit;
  cmd.foreground = proc::Command::Foreground::Yes;
  return runToolProcess(ctx, std::move(cmd));
}

std::shared_ptr<commandRunner> dockerRunner = std::make_shared<realCommandRunner>();
std::shared_ptr<commandRunner> dockerComposeRunner = std::make_shared<realCommandRunner>();
std::shared_ptr<commandRunner> openWrtRunner = std::make_shared<realCommandRunner>();

// findExitCode gives an optional exit status; -1 stands for an error chain that holds no child
// exit status.
int commandErrorExitCode(const Error& err) { return findExitCode(err).value_or(-1); }

std::function<Expected<std::string>(const std::string&)> findExecutable = [](const std::string& name) {
  return proc::lookPath(name);
};

}  // namespace tw
