// Image planning and the accelerated `docker pull`: an image is pulled
// directly, or under the name of one of the maker's mirror registries and
// then re-tagged to the name the user asked for; a failure of the mirror
// road falls back to a plain pull unless strict mode asks otherwise.
#pragma once

#include <string>
#include <vector>

#include "app/docker/docker_command.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

struct ImagePlan {
  // The reference Docker pulls when the image is pulled directly: trimmed
  // for a direct plan, exactly as given for an accelerated one.
  std::string Input;
  // The name the image carries after an accelerated pull ("nginx:latest").
  std::string Original;
  // The reference on the mirror registry; empty for a direct plan.
  std::string Accelerated;
  bool Direct = false;
  // Why the plan is direct; empty for an accelerated plan.
  std::string Reason;

  friend bool operator==(const ImagePlan&, const ImagePlan&) = default;
};

// A reference or argument list the acceleration cannot take. Text:
// "unsupported image: REASON", or "unsupported image "IMAGE": REASON".
class UnsupportedImageError final : public ErrorNode {
 public:
  UnsupportedImageError(std::string image, std::string reason)
      : Image(std::move(image)), Reason(std::move(reason)) {}
  std::string text() const override;

  std::string Image;
  std::string Reason;
};

Error newUnsupportedImageError(std::string image, std::string reason);

// Decides how one reference is pulled. The error is always an
// UnsupportedImageError; a direct plan comes without one.
Expected<ImagePlan> planImage(const std::string& raw);

// The accepted `docker pull` options (each separate value right after its
// option) and the one image argument.
struct parsedPullArgs {
  std::vector<std::string> pullArgs;
  std::string image;
};

// The error is always an UnsupportedImageError with an empty Image.
Expected<parsedPullArgs> parsePullArgs(const std::vector<std::string>& args);

// `docker pull ARGS` through `runner` (already decorated by the front end).
Error runDockerPull(const Context& ctx, commandRunner& runner, const std::vector<std::string>& args,
                    const dockerCommandOptions& options);

// Pulls one planned image with the given extra pull options; the caller has
// made the service ready for an accelerated plan.
Error executeImagePlan(const Context& ctx, commandRunner& runner, const std::vector<std::string>& pullArgs,
                       const ImagePlan& plan, const dockerCommandOptions& options);

// Whether the mirror reference was missing from the image store before the
// pull (and is therefore removed after it). An unclear answer prints a
// warning and keeps the reference.
bool acceleratedTagWasAbsent(const Context& ctx, commandRunner& runner, const std::string& image);

// Removes the mirror reference when `remove` is set; a failure is a warning.
void removeAcceleratedTag(const Context& ctx, commandRunner& runner, const ImagePlan& plan, bool remove);

}  // namespace tw
