// Choosing the Docker Compose program for the service's compose deployment,
// probing the Docker daemon, and running compose commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/service/command_runner.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// One compose program: "docker" with the fixed word "compose" (the plugin)
// or "docker-compose" with none (the standalone program). Built only by
// ensureDockerComposeAvailable.
struct composeCommand {
  std::string Name;
  std::vector<std::string> Args;
  std::shared_ptr<commandRunner> Runner;  // null: dockerComposeRunner at the moment of the call

  std::shared_ptr<commandRunner> runner() const;
  std::vector<std::string> withArgs(const std::vector<std::string>& args) const;
  // The compose program with the process's standard streams.
  Error run(const Context& ctx, const std::vector<std::string>& args) const;
  // The compose program, nothing shown (commandOutputQuiet).
  Error outputQuiet(const Context& ctx, const std::vector<std::string>& args, std::string* out) const;
  // Plain "docker" on the same runner, nothing shown.
  Error dockerOutputQuiet(const Context& ctx, const std::vector<std::string>& args, std::string* out) const;
  // Plain "docker" on the same runner, with the process's streams.
  Error dockerRun(const Context& ctx, const std::vector<std::string>& args) const;
  // The displayed command line of a compose call.
  std::string commandLine(const std::vector<std::string>& args) const;
};

// With the production runner the program runs directly with no standard
// input and both output streams captured: nothing reaches the terminal and a
// failure is the bare child-exit error. Any other runner's Output is used.
Error commandOutputQuiet(const Context& ctx, const std::shared_ptr<commandRunner>& runner, const std::string& name,
                         const std::vector<std::string>& args, std::string* out);

// Runs "docker info" through the runner's Output (dockerComposeRunner when
// none is given); gives the runner back, or
// "Docker daemon 不可用或当前用户无权访问: %w".
Expected<std::shared_ptr<commandRunner>> ensureDockerCommandRunner(const Context& ctx,
                                                                   std::shared_ptr<commandRunner> runner);

// Finds docker, probes the daemon, then prefers the plugin over the
// standalone program.
Expected<composeCommand> ensureDockerComposeAvailable(const Context& ctx, std::shared_ptr<commandRunner> runner);

}  // namespace tw
