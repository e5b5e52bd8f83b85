/*
 * Dispatches the arguments of `tw-cli docker`. Leading Docker global options are split off and
 * given back to every docker call by a decorating runner. The command word picks the pull, image
 * pull or compose path, and anything else runs through Docker unchanged. With verbose set, a
 * second decorator prints each call before it runs, and decisions are printed too. When the global
 * options cannot be classified, the whole argument list passes through as typed.
 */
#include "app/docker/docker_command.h"

#include <optional>

#include "app/core/command_display.h"
#include "app/core/output.h"
#include "app/core/process_error.h"
#include "app/docker/docker_compose.h"
#include "app/docker/docker_image.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

std::vector<std::string> dockerGlobalRunner::arguments(const std::string& name,
                                                       const std::vector<std::string>& args) const {
  if (name != "docker") return args;
  // Global options go before the call's own arguments: {"--context", "x"} with {"pull", "alpine"}
  // gives "--context x pull alpine".
  std::vector<std::string> out = globalArgs_;
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Error dockerGlobalRunner::Output(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                                 std::string* out) {
  return runner_.Output(ctx, name, arguments(name, args), out);
}

Error dockerGlobalRunner::Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  return runner_.Run(ctx, name, arguments(name, args));
}

Error verboseCommandRunner::Output(const Context& ctx, const std::string& name,
                                   const std::vector<std::string>& args, std::string* out) {
  printDockerCommand(name, args);
  return runner_.Output(ctx, name, args, out);
}

Error verboseCommandRunner::Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  printDockerCommand(name, args);
  return runner_.Run(ctx, name, args);
}

void printDockerCommand(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> words{name};
  words.insert(words.end(), args.begin(), args.end());
  sayLineOn(*dockerDiagnostics, format("tw-cli: exec %s", commandDisplay(words)));
}

void printDockerDecision(const dockerCommandOptions& options, std::string_view decision, const std::string& reason) {
  if (!options.verbose) return;
  sayLineOn(*dockerDiagnostics, format("tw-cli: decision=%s reason=%s", decision, reason));
}

bool dockerGlobalFlagWithInlineValue(std::string_view arg) {
  for (std::string_view prefix : {"--config=", "--context=", "--host=", "--log-level=", "--tlscacert=", "--tlscert=",
                                  "--tlskey="}) {
    if (hasPrefix(arg, prefix)) return true;
  }
  return arg.size() > 2 && (hasPrefix(arg, "-H") || hasPrefix(arg, "-c"));
}

namespace {

bool dockerGlobalBoolFlag(std::string_view arg) {
  return arg == "-D" || arg == "--debug" || arg == "--tls" || arg == "--tlsverify" || hasPrefix(arg, "--debug=") ||
         hasPrefix(arg, "--tls=") || hasPrefix(arg, "--tlsverify=");
}

bool dockerGlobalFlagWithSeparateValue(std::string_view arg) {
  for (std::string_view flag : {"-H", "-c", "--host", "--config", "--context", "--log-level", "--tlscacert",
                                "--tlscert", "--tlskey"}) {
    if (arg == flag) return true;
  }
  return false;
}

}  // namespace

dockerGlobalArgsSplit splitDockerGlobalArgs(const std::vector<std::string>& args) {
  // Every failure returns this value, with no globals and the arguments as typed, so the caller
  // can hand them to Docker unchanged.
  dockerGlobalArgsSplit failed{{}, args, false};
  std::vector<std::string> global;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends the global part; an empty word and a lone "-"
    // count as that word.
    if (arg.empty() || !hasPrefix(arg, "-") || arg == "-")
      return dockerGlobalArgsSplit{std::move(global), std::vector<std::string>(args.begin() + long(i), args.end()),
                                   true};
    // Docker answers these itself, so splitting stops and the caller passes everything through.
    if (arg == "--" || arg == "--help" || arg == "--version") return failed;
    if (dockerGlobalFlagWithInlineValue(arg) || dockerGlobalBoolFlag(arg)) {
      global.push_back(arg);
      continue;
    }
    if (dockerGlobalFlagWithSeparateValue(arg)) {
      // A value-taking option in last place has no value to take.
      if (i + 1 >= args.size()) return failed;
      global.push_back(arg);
      global.push_back(args[++i]);
      continue;
    }
    // An unknown option may or may not take a value, so where the command word starts cannot be
    // known.
    return failed;
  }
  // Only global options were given: this succeeds with no command words, and the caller treats
  // that like a failure and passes through.
  return dockerGlobalArgsSplit{std::move(global), {}, true};
}

Error runDockerCommandWithOptions(const Context& ctx, commandRunner& runner, const std::vector<std::string>& args,
                                  const dockerCommandOptions& options) {
  // The decorators live in these local optionals and the pointers point into them, so the chain
  // exists only for this call and stays valid throughout it.
  std::optional<verboseCommandRunner> verbose;
  commandRunner* base = &runner;
  if (options.verbose) base = &verbose.emplace(runner);

  if (args.empty()) return base->Run(ctx, "docker", {});

  dockerGlobalArgsSplit split = splitDockerGlobalArgs(args);
  if (!split.ok || split.commandArgs.empty()) {
    printDockerDecision(options, "passthrough", "Docker global arguments cannot be safely classified");
    return base->Run(ctx, "docker", args);
  }

  std::optional<dockerGlobalRunner> global;
  commandRunner* active = base;
  // The global runner wraps the verbose one, so the printed exec lines already show the global
  // options.
  if (!split.global.empty()) active = &global.emplace(*base, split.global);

  const std::vector<std::string>& command = split.commandArgs;
  // The pull paths get only the arguments after the command words; the global options come back
  // through the active runner.
  if (command[0] == "pull") return runDockerPull(ctx, *active, {command.begin() + 1, command.end()}, options);
  if (command[0] == "image" && command.size() > 1 && command[1] == "pull")
    return runDockerPull(ctx, *active, {command.begin() + 2, command.end()}, options);
  if (command[0] == "compose") return runDockerCompose(ctx, *active, {command.begin() + 1, command.end()}, options);

  printDockerDecision(options, "passthrough", "command is not an image pull");
  // The command is run without its global options because the active runner adds them again.
  return active->Run(ctx, "docker", command);
}

Error runDockerCommand(const Context& ctx, const std::vector<std::string>& args, const dockerCommandOptions& options) {
  return runDockerCommandWithOptions(ctx, *dockerRunner, args, options);
}

}  // namespace tw
