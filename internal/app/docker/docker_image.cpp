/*
 * Turns image references into pull plans and runs them. planImage normalizes a reference and maps
 * Docker Hub and GHCR domains to a mirror registry; every other case is a direct plan or an
 * UnsupportedImageError. runDockerPull parses the arguments, plans, readies the service and hands
 * off to executeImagePlan. That function pulls the mirror reference, tags it with the original
 * name, and removes the mirror tag when it was absent before. On the accelerated path, a failure
 * falls back to a direct pull of Input, except in strict mode or after cancellation.
 */
#include "app/docker/docker_image.h"

#include "app/core/mirror_registries.h"
#include "app/core/output.h"
#include "app/service/health.h"
#include "platform/format.h"
#include "platform/image_reference.h"
#include "platform/strings.h"

namespace tw {

std::string UnsupportedImageError::text() const {
  if (Image.empty()) return "unsupported image: " + Reason;
  return format("unsupported image %q: %s", Image, Reason);
}

Error newUnsupportedImageError(std::string image, std::string reason) {
  return Error(std::make_shared<UnsupportedImageError>(std::move(image), std::move(reason)));
}

namespace {

// The mirror registry that answers for a registry domain; nullptr when the
// domain is not accelerated.
const char* mirrorRegistryFor(const std::string& domain) {
  if (domain == "ghcr.io") return ghcrMirrorRegistryHost;
  if (domain == imageref::defaultDomain || domain == imageref::legacyDefaultDomain ||
      domain == "registry-1.docker.io")
    return dockerHubMirrorRegistryHost;
  return nullptr;
}

ImagePlan directPlan(const std::string& trimmed, std::string reason) {
  // Input and Original are both the trimmed reference, and Accelerated stays empty.
  return ImagePlan{trimmed, trimmed, "", true, std::move(reason)};
}

std::vector<std::string> pullCommand(const std::vector<std::string>& pullArgs, const std::string& image) {
  std::vector<std::string> args{"pull"};
  args.insert(args.end(), pullArgs.begin(), pullArgs.end());
  // The image goes after the user's options, so {"--platform","linux/amd64"} and "nginx" give pull
  // --platform linux/amd64 nginx.
  args.push_back(image);
  return args;
}

void printFallbackWarning(const std::string& what, const Error& err) {
  sayLineOn(*dockerDiagnostics, format("tw-cli: warning: %s; falling back to direct Docker pull: %v", what, err));
}

}  // namespace

Expected<ImagePlan> planImage(const std::string& raw) {
  const std::string trimmed = trimSpace(raw);
  // A reference of only whitespace fails here, not in the parser.
  if (trimmed.empty()) return newUnsupportedImageError(raw, "empty image reference");
  // Any "@" counts as a digest and goes direct before parsing is tried.
  if (contains(trimmed, "@")) return directPlan(trimmed, "digest references are handled by Docker");

  std::string name = trimmed;
  // One leading slash is stripped ("/nginx" becomes "nginx"), while "//..." is left for the
  // parser; "/" alone fails.
  if (hasPrefix(name, "/") && !hasPrefix(name, "//")) {
    name.erase(0, 1);
    if (name.empty()) return newUnsupportedImageError(raw, "empty DockerHub repository path");
  }

  auto parsed = imageref::parseNormalizedNamed(name);
  // An unparseable name goes direct so that Docker reports its own syntax error.
  if (!parsed) return directPlan(trimmed, "image syntax is handled by Docker");
  if (!parsed->digest.empty()) return directPlan(trimmed, "digest references are handled by Docker");
  // Recorded before tagNameOnly fills in a default tag, because Original must then gain that tag
  // explicitly.
  const bool nameOnly = parsed->tag.empty();
  imageref::Reference ref = imageref::tagNameOnly(*parsed);
  if (ref.tag.empty()) return newUnsupportedImageError(raw, "image must resolve to a tagged reference");

  const char* mirror = mirrorRegistryFor(ref.domain);
  if (!mirror) return directPlan(trimmed, "registry is not accelerated");

  ImagePlan plan;
  plan.Input = raw;
  // "nginx" becomes "nginx:" plus the resolved tag, while a tagged name such as "nginx:1.25" is
  // kept as typed, minus any stripped slash.
  plan.Original = nameOnly ? name + ":" + ref.tag : name;
  plan.Accelerated = std::string(mirror) + ":" + mirrorRegistryPort + "/" + ref.path + ":" + ref.tag;
  return plan;
}

Expected<parsedPullArgs> parsePullArgs(const std::vector<std::string>& args) {
  parsedPullArgs parsed;
  // Counts image words, so that zero or several can be rejected after the loop.
  int images = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--all-tags" || arg == "-a")
      return newUnsupportedImageError("", "`docker pull --all-tags` is not supported in v1");
    if (arg == "--platform") {
      // A separate --platform value is consumed with its flag, so it is never taken as the image.
      if (i + 1 >= args.size()) return newUnsupportedImageError("", "`--platform` requires a value");
      parsed.pullArgs.push_back(arg);
      parsed.pullArgs.push_back(args[++i]);
    } else if (hasPrefix(arg, "--platform=") || arg == "--quiet" || arg == "-q" ||
               arg == "--disable-content-trust" || hasPrefix(arg, "--disable-content-trust=")) {
      parsed.pullArgs.push_back(arg);
    } else if (hasPrefix(arg, "-")) {
      // Any other option is refused rather than guessed at.
      return newUnsupportedImageError("", "unsupported docker pull option " + arg);
    } else {
      parsed.image = arg;
      ++images;
    }
  }
  // "pull a b" fails with got 2, and an empty list fails with got 0.
  if (images != 1)
    return newUnsupportedImageError("", format("docker pull requires exactly one image, got %d", images));
  return parsed;
}

Error runDockerPull(const Context& ctx, commandRunner& runner, const std::vector<std::string>& args,
                    const dockerCommandOptions& options) {
  auto parsed = parsePullArgs(args);
  if (!parsed) {
    // Arguments that cannot be classified run as typed, with no acceleration.
    printDockerDecision(options, "passthrough", parsed.error().text());
    std::vector<std::string> asTyped{"pull"};
    asTyped.insert(asTyped.end(), args.begin(), args.end());
    return runner.Run(ctx, "docker", asTyped);
  }

  auto plan = planImage(parsed->image);
  // Only an empty reference reaches this error.
  if (!plan) return plan.error();
  if (plan->Direct) {
    printDockerDecision(options, "direct", plan->Reason);
    return runner.Run(ctx, "docker", pullCommand(parsed->pullArgs, plan->Input));
  }

  printDockerDecision(options, "accelerate", plan->Accelerated);
  // Starts as a no-op so that the call below is valid when readiness sets nothing.
  readinessCleanup cleanup = [] {};
  // A command cancelled by a signal does not fall back to plain Docker.
  if (Error err = ensureTarnwickReadyForDocker(ctx, &cleanup)) {
    // Strict mode or cancellation returns the readiness error instead of pulling directly.
    if (options.strict || ctx.done()) return err;
    printFallbackWarning("Tarnwick is not ready", err);
    return runner.Run(ctx, "docker", pullCommand(parsed->pullArgs, plan->Input));
  }
  Error result = executeImagePlan(ctx, runner, parsed->pullArgs, *plan, options);
  // Cleanup runs after the plan whatever its result.
  if (cleanup) cleanup();
  return result;
}

Error executeImagePlan(const Context& ctx, commandRunner& runner, const std::vector<std::string>& pullArgs,
                       const ImagePlan& plan, const dockerCommandOptions& options) {
  if (plan.Direct) {
    printDockerDecision(options, "direct", plan.Reason);
    return runner.Run(ctx, "docker", pullCommand(pullArgs, plan.Input));
  }

  sayLineOn(*dockerDiagnostics, format("tw-cli: pulling %s via %s", plan.Original, plan.Accelerated));
  // Checked before the pull, since afterwards the tag would always exist.
  const bool removeAfterwards = acceleratedTagWasAbsent(ctx, runner, plan.Accelerated);

  if (Error err = runner.Run(ctx, "docker", pullCommand(pullArgs, plan.Accelerated))) {
    // The fallback pulls Input, the reference as the user gave it.
    if (options.strict || ctx.done()) return err;
    printFallbackWarning("accelerated pull failed", err);
    return runner.Run(ctx, "docker", pullCommand(pullArgs, plan.Input));
  }

  Error result;
  if (Error err = runner.Run(ctx, "docker", {"tag", plan.Accelerated, plan.Original})) {
    if (options.strict || ctx.done()) return err;
    printFallbackWarning("accelerated image tagging failed", err);
    // The fallback's result replaces success, but the mirror tag is still cleaned up below.
    result = runner.Run(ctx, "docker", pullCommand(pullArgs, plan.Input));
  }
  // The tag is removed only if it did not exist before, which also holds after a tagging fallback.
  removeAcceleratedTag(ctx, runner, plan, removeAfterwards);
  return result;
}

bool acceleratedTagWasAbsent(const Context& ctx, commandRunner& runner, const std::string& image) {
  Error err = runner.Output(ctx, "docker", {"image", "inspect", image}, nullptr);
  // A successful inspect means the tag already existed and must be kept.
  if (!err) return false;
  std::optional<int> code = findExitCode(err);
  // Only a nonzero exit status counts as absent; an error without an exit code falls through to
  // the warning and keeps the tag.
  if (code && *code != 0) return true;
  sayLineOn(*dockerDiagnostics, format(
      "tw-cli: warning: cannot determine whether accelerated tag already exists; preserving it after pull: %v",
      err));
  return false;
}

void removeAcceleratedTag(const Context& ctx, commandRunner& runner, const ImagePlan& plan, bool remove) {
  if (!remove) return;
  // A failed removal is only a warning and never changes the pull's result.
  if (Error err = runner.Run(ctx, "docker", {"rmi", plan.Accelerated}))
    sayLineOn(*dockerDiagnostics,
        format("tw-cli: warning: failed to remove accelerated tag %s: %v", plan.Accelerated, err));
}

}  // namespace tw
