// The accelerated `docker compose pull|up`: the project's resolved
// configuration names the images, each is planned and pulled through the
// mirror registries first, then `compose up` runs as typed. Everything the
// arguments cannot classify safely passes to Docker Compose unchanged.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/docker/docker_command.h"
#include "app/docker/docker_image.h"
#include "app/service/health.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

struct parsedComposeArgs {
  std::vector<std::string> globalArgs;   // compose options before the command word
  std::string command;                   // the compose command word
  std::vector<std::string> commandArgs;  // every argument after it, as typed
  std::vector<std::string> services;     // the service names among commandArgs
  bool noDeps = false;                   // `up --no-deps`
};

// The service names a `depends_on` value lists: a list in its order, or the
// keys of a mapping in ascending order.
using composeServiceDependencies = std::vector<std::string>;

struct composeService {
  std::string Image;
  composeServiceDependencies DependsOn;
  std::vector<std::string> Links;

  // DependsOn, then the service part of each link ("db:database" gives "db").
  std::vector<std::string> dependencyNames() const;
};

struct composeProject {
  std::map<std::string, composeService> Services;
};

// Reads the output of `docker compose config --format json`; keys other
// than the ones above are ignored.
Expected<composeProject> parseComposeProject(std::string_view json);

// Fails with the plain usage error when no command word is found; every
// other failure is an UnsupportedImageError with an empty Image.
Expected<parsedComposeArgs> parseComposeArgs(const std::vector<std::string>& args);
bool composeGlobalFlagNeedsValue(std::string_view arg);

struct composeServiceSelection {
  std::vector<std::string> services;
  bool noDeps = false;
};
Expected<composeServiceSelection> extractComposeServices(const std::string& command,
                                                         const std::vector<std::string>& args);
bool composeCommandFlagNeedsValue(const std::string& command, std::string_view arg);

// One plan per selected service with an image, in ascending name order.
Expected<std::vector<ImagePlan>> composeImagePlans(const Context& ctx, commandRunner& runner,
                                                   const parsedComposeArgs& parsed);

// Adds the services that the selected ones depend on, transitively.
void expandComposeSelectedServices(const std::map<std::string, composeService>& services,
                                   std::set<std::string>& selected);

// Makes the service ready once when some plan is accelerated. On success
// *cleanup is the readiness cleanup (a no-op when nothing was started) and
// *fallback tells whether Docker Compose must pull on its own.
Error prepareComposeAcceleration(const Context& ctx, const dockerCommandOptions& options,
                                 const std::vector<ImagePlan>& plans, readinessCleanup* cleanup, bool* fallback);

Error runComposePull(const Context& ctx, commandRunner& runner, const dockerCommandOptions& options,
                     const parsedComposeArgs& parsed);
Error runComposeUp(const Context& ctx, commandRunner& runner, const dockerCommandOptions& options,
                   const parsedComposeArgs& parsed);

// `docker compose ARGS` through `runner` (already decorated by the front end).
Error runDockerCompose(const Context& ctx, commandRunner& runner, const std::vector<std::string>& args,
                       const dockerCommandOptions& options);

}  // namespace tw
