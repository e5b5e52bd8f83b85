// Control of the service's Docker Compose deployment: its state and the
// start, stop and restart of the compose service "tarnwick". Every command
// runs through the deployment's compose program without a time limit.
#pragma once

#include <utility>

#include "app/service/compose/compose_deployment.h"
#include "app/service/native/service_manager.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The deployment with its compose program. `Exists` is false (and the
// lookup's error, if any, in `Err`) when there is no compose file; with a
// compose file an unusable compose program gives `Exists` true and `Err`.
struct composeDeploymentLookup {
  dockerComposeDeployment Deployment;
  bool Exists = false;
  Error Err;
};
composeDeploymentLookup dockerComposeTarnwickServiceDeployment(const Context& ctx);

struct composeServiceStatus {
  serviceStatus Status = serviceStatus::unknown;
  bool Exists = false;
  Error Err;
};
// Running when the first container of "ps -q tarnwick" reports
// .State.Running true; every other case with a deployment is stopped.
composeServiceStatus dockerComposeTarnwickServiceStatus(const Context& ctx);

// (handled, error): handled means a compose deployment exists, so the action
// ran or preparing the compose program failed.
using composeActionResult = std::pair<bool, Error>;
composeActionResult startDockerComposeTarnwickService(const Context& ctx);
composeActionResult stopDockerComposeTarnwickService(const Context& ctx);
composeActionResult restartDockerComposeTarnwickService(const Context& ctx);

}  // namespace tw
