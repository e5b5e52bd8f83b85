/*
 * Wraps one Docker Compose program, either "docker" with the fixed word "compose" or
 * "docker-compose" alone, together with the command runner it runs through, and picks which
 * program to use. ensureDockerComposeAvailable checks that docker is on PATH, probes the daemon
 * through ensureDockerCommandRunner, then tries "docker compose version" before "docker-compose
 * version". The composeCommand it returns carries the probed runner. Compose calls put the fixed
 * words ahead of the caller's arguments, while dockerRun and dockerOutputQuiet send plain docker
 * calls through the same runner. Quiet calls go through commandOutputQuiet, which handles the
 * production runner itself.
 */
#include "app/service/compose/compose_program.h"

#include "app/core/command_display.h"
#include "platform/format.h"
#include "platform/process.h"

namespace tw {

// The runner is resolved on each call rather than at construction, so a null Runner follows any
// later change to dockerComposeRunner.
std::shared_ptr<commandRunner> composeCommand::runner() const { return Runner ? Runner : dockerComposeRunner; }

// The fixed words come first and the caller's words after them. For the plugin, {"ps"} becomes
// {"compose", "ps"}. For the standalone program it stays {"ps"}.
std::vector<std::string> composeCommand::withArgs(const std::vector<std::string>& args) const {
  std::vector<std::string> all = Args;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

Error composeCommand::run(const Context& ctx, const std::vector<std::string>& args) const {
  return runner()->Run(ctx, Name, withArgs(args));
}

Error composeCommand::outputQuiet(const Context& ctx, const std::vector<std::string>& args, std::string* out) const {
  return commandOutputQuiet(ctx, runner(), Name, withArgs(args), out);
}

Error composeCommand::dockerOutputQuiet(const Context& ctx, const std::vector<std::string>& args,
                                        std::string* out) const {
  // Args is not used here, so the words go to docker as given and not after "compose".
  return commandOutputQuiet(ctx, runner(), "docker", args, out);
}

Error composeCommand::dockerRun(const Context& ctx, const std::vector<std::string>& args) const {
  return runner()->Run(ctx, "docker", args);
}

std::string composeCommand::commandLine(const std::vector<std::string>& args) const {
  std::vector<std::string> words{Name};
  std::vector<std::string> rest = withArgs(args);
  words.insert(words.end(), rest.begin(), rest.end());
  return commandDisplay(words);
}

Error commandOutputQuiet(const Context& ctx, const std::shared_ptr<commandRunner>& runner, const std::string& name,
                         const std::vector<std::string>& args, std::string* out) {
  // Only the production runner type is run directly. Any other runner answers through its own
  // Output.
  if (!dynamic_cast<realCommandRunner*>(runner.get())) return runner->Output(ctx, name, args, out);
  proc::Command cmd;
  cmd.name = name;
  cmd.args = args;
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Capture;
  cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  Error err = proc::run(ctx, cmd, &result);
  // The captured standard output is handed back even when err is set. The captured standard error
  // is not passed back here.
  if (out) *out = std::move(result.out);
  return err;
}

Expected<std::shared_ptr<commandRunner>> ensureDockerCommandRunner(const Context& ctx,
                                                                   std::shared_ptr<commandRunner> runner) {
  // A null runner is replaced by dockerComposeRunner before the probe, and that replacement is the
  // runner returned.
  if (!runner) runner = dockerComposeRunner;
  // "docker info" has to reach the daemon, so it fails when the daemon is down or unreachable for
  // this user. Its output is discarded.
  if (Error err = runner->Output(ctx, "docker", {"info"}, nullptr)) {
    return errorf("Docker daemon 不可用或当前用户无权访问: %w", err);
  }
  return runner;
}

Expected<composeCommand> ensureDockerComposeAvailable(const Context& ctx, std::shared_ptr<commandRunner> runner) {
  // This is checked before the daemon probe, so a missing docker binary gets its own error instead
  // of a failed "docker info".
  if (auto docker = findExecutable("docker"); !docker) {
    return errorf("未找到 docker 命令，无法使用 Docker Compose fallback: %w", docker.error());
  }
  auto probed = ensureDockerCommandRunner(ctx, std::move(runner));
  if (!probed) return probed.error();

  composeCommand plugin{"docker", {"compose"}, *probed};
  // The plugin wins when both programs work. Its error is kept so it can be reported next to the
  // standalone program's failure.
  Error pluginErr = plugin.outputQuiet(ctx, {"version"}, nullptr);
  if (!pluginErr) return plugin;

  if (auto standalonePath = findExecutable("docker-compose"); !standalonePath) {
    return errorf("未找到可用的 docker compose 插件或 docker-compose 命令: docker compose: %v; docker-compose: %w",
                  pluginErr, standalonePath.error());
  }
  // The standalone program runs on the same probed runner as the plugin attempt.
  composeCommand standalone{"docker-compose", {}, *probed};
  Error standaloneErr = standalone.outputQuiet(ctx, {"version"}, nullptr);
  if (!standaloneErr) return standalone;
  return errorf("未找到可用的 docker compose 插件或 docker-compose 命令: docker compose: %v; docker-compose: %w",
                pluginErr, standaloneErr);
}

}  // namespace tw
