// The Docker front end with the two runners that decorate every Docker call
// of one command.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/command_runner.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// What the global flags ask of one Docker command.
struct dockerCommandOptions {
  bool strict = false;
  bool verbose = false;
  bool explain = false;
};

// The Docker front end.
//
// One command builds its runner chain from the outside in: dockerGlobalRunner
// (when global options precede the command word), verboseCommandRunner (with
// --verbose), then the runner handed in. The decorators refer to the runner
// they wrap, which must outlive them.

// Puts Docker's global options in front of the arguments of every "docker"
// call; other programs' arguments pass unchanged.
class dockerGlobalRunner final : public commandRunner {
 public:
  dockerGlobalRunner(commandRunner& runner, std::vector<std::string> globalArgs)
      : runner_(runner), globalArgs_(std::move(globalArgs)) {}
  Error Output(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
               std::string* out) override;
  Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) override;

 private:
  std::vector<std::string> arguments(const std::string& name, const std::vector<std::string>& args) const;
  commandRunner& runner_;
  std::vector<std::string> globalArgs_;
};

// Prints the exec line of every call before handing it on.
class verboseCommandRunner final : public commandRunner {
 public:
  explicit verboseCommandRunner(commandRunner& runner) : runner_(runner) {}
  Error Output(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
               std::string* out) override;
  Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) override;

 private:
  commandRunner& runner_;
};

// "tw-cli: exec NAME ARGS...\n" on dockerDiagnostics, each word shell-quoted.
void printDockerCommand(const std::string& name, const std::vector<std::string>& args);

// "tw-cli: decision=DECISION reason=REASON\n" on dockerDiagnostics, in
// verbose mode only. The decisions are "passthrough", "direct" and "accelerate".
void printDockerDecision(const dockerCommandOptions& options, std::string_view decision, const std::string& reason);

// The leading Docker global options, split off the command. On failure
// `global` is empty and `commandArgs` holds every argument as typed; on
// success `commandArgs` starts at the command word (empty when only global
// options were given).
struct dockerGlobalArgsSplit {
  std::vector<std::string> global;
  std::vector<std::string> commandArgs;
  bool ok = false;
};
dockerGlobalArgsSplit splitDockerGlobalArgs(const std::vector<std::string>& args);

// Whether one argument is a value-taking global option with its value
// attached ("--host=...", "-Hunix:///...").
bool dockerGlobalFlagWithInlineValue(std::string_view arg);

// Runs `tw-cli docker ARGS`: "pull", "image pull" and "compose" are
// accelerated, everything else runs through Docker unchanged. The result of
// the Docker run (a non-zero exit status included) is returned unchanged.
Error runDockerCommandWithOptions(const Context& ctx, commandRunner& runner, const std::vector<std::string>& args,
                                  const dockerCommandOptions& options);
// The same with the process-wide dockerRunner: the frame's entry.
Error runDockerCommand(const Context& ctx, const std::vector<std::string>& args, const dockerCommandOptions& options);

}  // namespace tw
