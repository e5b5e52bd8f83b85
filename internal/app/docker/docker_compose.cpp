/*
 * Accelerates `docker compose pull` and `docker compose up`. The arguments are split into global
 * options, the command word and the command's own arguments. Docker is then asked for the resolved
 * project as JSON, and the images of the chosen services are planned. When any plan is not direct,
 * the service is made ready first; if that fails outside strict mode, the command falls back to
 * plain Docker Compose. Plans run in service-name order, and up then runs the compose command
 * itself. Arguments the parser rejects, help and dry runs included, go to Docker as typed.
 */
#include "app/docker/docker_compose.h"

#include <algorithm>
#include <deque>

#include "app/core/output.h"
#include "platform/format.h"
#include "platform/json_decode.h"
#include "platform/strings.h"

namespace tw {

namespace {

// The member that a record field of that key takes: the last one whose key
// matches it exactly or ignoring letter case; nullptr when there is none.
const json::Value* memberFor(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [name, value] : object.members())
    if (equalFold(name, key)) found = &value;
  return found;
}

Expected<composeServiceDependencies> readComposeServiceDependencies(const json::Value& raw) {
  composeServiceDependencies names;
  // A missing or null depends_on means no dependencies.
  if (raw.isNull()) return names;
  if (raw.isArray()) {
    for (const json::Value& item : raw.items()) {
      if (item.isNull()) {
        // A null list entry becomes an empty name; the expansion never matches it to a service, so
        // it is ignored there.
        names.emplace_back();
      } else if (item.isString()) {
        names.push_back(item.asString());
      } else {
        return newError(format("json: cannot unmarshal %s into Go value of type string", json::valueName(item)));
      }
    }
    return names;
  }
  if (raw.isObject()) {
    // The map form is keyed by service name, so only the keys are kept. They are sorted and
    // duplicates are dropped: {"web":…, "db":…} gives ["db", "web"].
    for (const auto& [name, value] : raw.members()) names.push_back(name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }
  return newError("unsupported depends_on format");
}

Expected<composeService> readComposeService(const json::Value& value) {
  composeService service;
  // A null service decodes to an empty one, with no image and no dependencies.
  if (value.isNull()) return service;
  if (!value.isObject())
    return newError(format(
        "json: cannot unmarshal %s into Go struct field composeProject.services of type main.composeService",
        json::valueName(value)));
  // Only image and links are decoded here; depends_on has two shapes and is read on its own below.
  json::ObjectDecoder d(value, "main.composeService", json::Lenient);
  d.field("image", &service.Image);
  d.field("links", &service.Links);
  if (Error err = d.finish()) return err;
  // The key is matched ignoring letter case, the same way the decoder matches fields.
  if (const json::Value* raw = memberFor(value, "depends_on")) {
    auto dependencies = readComposeServiceDependencies(*raw);
    if (!dependencies) return dependencies.error();
    service.DependsOn = std::move(*dependencies);
  }
  return service;
}

// The reason a help request or a dry run passes through.
constexpr const char* composeHelpOrDryRunReason = "Compose help or dry run is handled by Docker";

// A help request or a dry run ("-h", "--help", "--dry-run", or one of them
// with a value other than a false one): Docker answers it without needing
// any image, so nothing is made ready, pulled or tagged for it.
bool composeHelpOrDryRun(std::string_view arg) {
  for (std::string_view flag : {"-h", "--help", "--dry-run"}) {
    if (arg == flag) return true;
    // Only the "=value" form is checked beyond the bare flag, so "--helpx" is not a help request.
    if (arg.size() > flag.size() && hasPrefix(arg, flag) && arg[flag.size()] == '=') {
      std::string_view value = arg.substr(flag.size() + 1);
      // A false spelling turns the request off: "--dry-run=false" and "-h=0" give false, while
      // "--dry-run=1" or an empty "--help=" give true.
      for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (value == no) return false;
      }
      return true;
    }
  }
  return false;
}

std::vector<std::string> composeCommand(const parsedComposeArgs& parsed) {
  // The command is rebuilt from its parts. The parse keeps every argument, so Docker receives them
  // in the order they were typed.
  std::vector<std::string> args{"compose"};
  args.insert(args.end(), parsed.globalArgs.begin(), parsed.globalArgs.end());
  args.push_back(parsed.command);
  args.insert(args.end(), parsed.commandArgs.begin(), parsed.commandArgs.end());
  return args;
}

}  // namespace

std::vector<std::string> composeService::dependencyNames() const {
  // Links may read "name" or "name:alias"; only the part before the colon is kept, trimmed, so "
  // db : database " gives "db".
  std::vector<std::string> names = DependsOn;
  for (const std::string& link : Links) {
    std::string entry = trimSpace(link);
    size_t colon = entry.find(':');
    if (colon != std::string::npos) entry = trimSpace(entry.substr(0, colon));
    // Duplicates with depends_on are not removed here; the expansion's set absorbs them.
    if (!entry.empty()) names.push_back(entry);
  }
  return names;
}

Expected<composeProject> parseComposeProject(std::string_view text) {
  auto doc = json::parseDocument(text);
  if (!doc) return doc.error();
  composeProject project;
  // A null document gives an empty project, and so does a missing or null services member below.
  if (doc->isNull()) return project;
  if (!doc->isObject())
    return newError(
        format("json: cannot unmarshal %s into Go value of type main.composeProject", json::valueName(*doc)));
  const json::Value* services = memberFor(*doc, "services");
  if (!services || services->isNull()) return project;
  if (!services->isObject())
    return newError(format("json: cannot unmarshal %s into Go struct field composeProject.services of type "
                           "map[string]main.composeService",
                           json::valueName(*services)));
  // The first service that fails to decode fails the whole project.
  for (const auto& [name, value] : services->members()) {
    auto service = readComposeService(value);
    if (!service) return service.error();
    project.Services[name] = std::move(*service);
  }
  return project;
}

bool composeGlobalFlagNeedsValue(std::string_view arg) {
  // Global options whose value comes as the next argument; the "--file=x.yml" form is a single
  // argument and needs no entry.
  for (std::string_view flag : {"-f", "-p", "--ansi", "--file", "--profile", "--env-file", "--parallel", "--progress",
                                "--project-name", "--project-directory"}) {
    if (arg == flag) return true;
  }
  return false;
}

bool composeCommandFlagNeedsValue(const std::string& command, std::string_view arg) {
  // Only up's options are listed, because any option to pull is rejected before this is asked.
  if (command != "up") return false;
  for (std::string_view flag : {"-t", "--menu", "--scale", "--timeout", "--wait-timeout", "--exit-code-from"}) {
    if (arg == flag) return true;
  }
  return false;
}

Expected<composeServiceSelection> extractComposeServices(const std::string& command,
                                                         const std::vector<std::string>& args) {
  composeServiceSelection selection;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Any word that is not an option names a service, an empty word included.
    if (arg.empty() || !hasPrefix(arg, "-")) {
      selection.services.push_back(arg);
      continue;
    }
    if (command == "pull")
      return newUnsupportedImageError("", "docker compose pull option " + arg + " is not supported in v1");
    // For commands other than pull and up, options are not examined; those commands pass through
    // anyway.
    if (command != "up") continue;
    // Returning the reason as an error makes the caller pass the whole command through to Docker.
    if (composeHelpOrDryRun(arg)) return newError(composeHelpOrDryRunReason);
    if (arg == "--no-deps" || arg == "--no-deps=true") {
      selection.noDeps = true;
    } else if (arg == "--no-deps=false") {
      // The default; nothing to note.
    } else if (hasPrefix(arg, "--pull=")) {
      // Only "missing" and "never" are accepted, because any other policy would make Docker pull
      // again after the images were pre-pulled.
      if (arg != "--pull=missing" && arg != "--pull=never")
        return newUnsupportedImageError(
            "", "docker compose up " + arg + " would pull after tw-cli pre-pull and is not supported");
    } else if (arg == "--pull") {
      if (i + 1 >= args.size()) return newUnsupportedImageError("", "docker compose up --pull requires a value");
      const std::string& value = args[++i];
      if (value != "missing" && value != "never")
        return newUnsupportedImageError(
            "", "docker compose up --pull " + value + " would pull after tw-cli pre-pull and is not supported");
    } else if (composeCommandFlagNeedsValue(command, arg)) {
      if (i + 1 >= args.size())
        return newUnsupportedImageError("", "compose " + command + " option " + arg + " requires a value");
      ++i;
    }
  }
  return selection;
}

Expected<parsedComposeArgs> parseComposeArgs(const std::vector<std::string>& args) {
  parsedComposeArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first word that is not an option is the command; everything after it belongs to the
    // command, even options that look global.
    if (arg.empty() || !hasPrefix(arg, "-")) {
      parsed.command = arg;
      parsed.commandArgs.assign(args.begin() + long(i) + 1, args.end());
      auto selection = extractComposeServices(parsed.command, parsed.commandArgs);
      if (!selection) return selection.error();
      parsed.services = std::move(selection->services);
      parsed.noDeps = selection->noDeps;
      return parsed;
    }
    if (composeHelpOrDryRun(arg)) return newError(composeHelpOrDryRunReason);
    parsed.globalArgs.push_back(arg);
    // The value is consumed with its option, so "-f x.yml up" finds the command up rather than
    // x.yml.
    if (composeGlobalFlagNeedsValue(arg)) {
      if (i + 1 >= args.size()) return newUnsupportedImageError("", "compose option " + arg + " requires a value");
      parsed.globalArgs.push_back(args[++i]);
    }
  }
  // No command word was found. The caller prints this text as the passthrough reason and runs
  // Docker as typed.
  return newError("usage: tw-cli docker compose pull|up [OPTIONS] [SERVICE...]");
}

void expandComposeSelectedServices(const std::map<std::string, composeService>& services,
                                   std::set<std::string>& selected) {
  // Breadth-first walk. insert().second only queues names that are new to the set, so each service
  // is expanded once and dependency cycles end.
  std::deque<std::string> queue(selected.begin(), selected.end());
  while (!queue.empty()) {
    auto it = services.find(queue.front());
    queue.pop_front();
    // Names that are not project services are dropped, so an unknown dependency or link never
    // enters the selection.
    if (it == services.end()) continue;
    for (const std::string& dependency : it->second.dependencyNames()) {
      // Example: with {web} selected, web depends on db and db links cache, the selection becomes
      // {web, db, cache}.
      if (services.count(dependency) && selected.insert(dependency).second) queue.push_back(dependency);
    }
  }
}

Expected<std::vector<ImagePlan>> composeImagePlans(const Context& ctx, commandRunner& runner,
                                                   const parsedComposeArgs& parsed) {
  // The same global options (files, profiles, project name) go to config, so Docker resolves the
  // same project the command will use.
  std::vector<std::string> configArgs{"compose"};
  configArgs.insert(configArgs.end(), parsed.globalArgs.begin(), parsed.globalArgs.end());
  configArgs.insert(configArgs.end(), {"config", "--format", "json"});
  std::string out;
  if (Error err = runner.Output(ctx, "docker", configArgs, &out))
    return errorf("failed to inspect docker compose config: %w", err);
  auto project = parseComposeProject(out);
  if (!project) return errorf("parse docker compose config json: %w", project.error());

  std::set<std::string> selected;
  for (const std::string& name : parsed.services) {
    // Every named service must exist in the resolved project; the first unknown name fails the
    // run.
    if (!project->Services.count(name)) return errorf("compose service %q not found", name);
    selected.insert(name);
  }
  // Only up follows dependencies, and only when services were named and --no-deps is not set; pull
  // plans exactly the named services.
  if (parsed.command == "up" && !selected.empty() && !parsed.noDeps)
    expandComposeSelectedServices(project->Services, selected);

  // The map keeps its names in ascending byte order.
  std::vector<ImagePlan> plans;
  for (const auto& [name, service] : project->Services) {
    // An empty selection means every service.
    if (!selected.empty() && !selected.count(name)) continue;
    std::string image = trimSpace(service.Image);
    // A service with no image after trimming has nothing to pull and is left out.
    if (image.empty()) continue;
    auto plan = planImage(image);
    if (!plan) return errorf("service %s image %s: %w", name, image, plan.error());
    plans.push_back(std::move(*plan));
  }
  return plans;
}

Error prepareComposeAcceleration(const Context& ctx, const dockerCommandOptions& options,
                                 const std::vector<ImagePlan>& plans, readinessCleanup* cleanup, bool* fallback) {
  *cleanup = [] {};
  *fallback = false;
  bool accelerated = false;
  // Readiness is needed only when at least one image goes through acceleration; when every plan is
  // direct, nothing is made ready.
  for (const ImagePlan& plan : plans) accelerated = accelerated || !plan.Direct;
  if (!accelerated) return Error();

  readinessCleanup ready = [] {};
  if (Error err = ensureTarnwickReadyForDocker(ctx, &ready)) {
    // Strict mode or a cancelled context ends the command with the readiness error; otherwise a
    // warning is printed and the caller falls back.
    if (options.strict || ctx.done()) return err;
    sayLineOn(*dockerDiagnostics,
        format("tw-cli: warning: Tarnwick is not ready; falling back to Docker Compose: %v", err));
    *fallback = true;
    return Error();
  }
  // A non-empty cleanup replaces the no-op, so the caller can always call it.
  if (ready) *cleanup = std::move(ready);
  return Error();
}

Error runComposePull(const Context& ctx, commandRunner& runner, const dockerCommandOptions& options,
                     const parsedComposeArgs& parsed) {
  auto plans = composeImagePlans(ctx, runner, parsed);
  if (!plans) return plans.error();
  readinessCleanup cleanup;
  bool fallback = false;
  if (Error err = prepareComposeAcceleration(ctx, options, *plans, &cleanup, &fallback)) return err;
  // On fallback, Docker Compose runs the pull itself and nothing is pre-pulled.
  if (fallback) return runner.Run(ctx, "docker", composeCommand(parsed));

  Error result;
  // Plans run in order and stop at the first failure, whose error is returned.
  for (const ImagePlan& plan : *plans) {
    result = executeImagePlan(ctx, runner, {}, plan, options);
    if (result) break;
  }
  // The cleanup runs whether or not a plan failed.
  cleanup();
  return result;
}

Error runComposeUp(const Context& ctx, commandRunner& runner, const dockerCommandOptions& options,
                   const parsedComposeArgs& parsed) {
  auto plans = composeImagePlans(ctx, runner, parsed);
  if (!plans) return plans.error();
  readinessCleanup cleanup;
  bool fallback = false;
  if (Error err = prepareComposeAcceleration(ctx, options, *plans, &cleanup, &fallback)) return err;

  Error result;
  // On fallback the pre-pull is skipped, but up itself still runs.
  if (!fallback) {
    for (const ImagePlan& plan : *plans) {
      result = executeImagePlan(ctx, runner, {}, plan, options);
      if (result) break;
    }
  }
  // An attached `up` keeps a temporary service alive until it returns.
  if (!result) result = runner.Run(ctx, "docker", composeCommand(parsed));
  // The cleanup runs only after up returns, so the readiness the pre-pull relied on stays in place
  // while up runs.
  cleanup();
  return result;
}

Error runDockerCompose(const Context& ctx, commandRunner& runner, const std::vector<std::string>& args,
                       const dockerCommandOptions& options) {
  auto parsed = parseComposeArgs(args);
  std::vector<std::string> asTyped{"compose"};
  asTyped.insert(asTyped.end(), args.begin(), args.end());
  // Any parse error, whether a help request, a dry run, a missing command or an unsupported
  // option, passes through with its text as the reason.
  if (!parsed) {
    printDockerDecision(options, "passthrough", parsed.error().text());
    return runner.Run(ctx, "docker", asTyped);
  }
  if (parsed->command == "up") return runComposeUp(ctx, runner, options, *parsed);
  if (parsed->command == "pull") return runComposePull(ctx, runner, options, *parsed);
  // Other Compose commands, such as down or logs, go to Docker as typed.
  printDockerDecision(options, "passthrough", "Compose command is not pull or up");
  return runner.Run(ctx, "docker", asTyped);
}

}  // namespace tw
