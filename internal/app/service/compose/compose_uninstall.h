// The removal of the service's Docker Compose deployment, as the uninstall
// does it: the project brought down, its named volumes when asked, and the
// service's image.
#pragma once

#include <utility>

#include "app/service/compose/compose_deployment.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// Brings the deployment down (with its named volumes when asked) and
// removes the image; the compose file stays. (found, error): nothing runs
// and found is false when there is no compose file.
std::pair<bool, Error> uninstallTarnwickDockerCompose(const Context& ctx, bool removeVolumes);
// "down" (with "--volumes") through the deployment's compose program, then
// the image when asked; a failing "down" leaves the image alone.
Error uninstallTarnwickDockerComposeDeployment(const Context& ctx, const dockerComposeDeployment& deployment,
                                               bool removeVolumes, bool removeImage);
// Removes the service's image; an image that cannot be inspected counts as
// absent.
Error removeTarnwickDockerImage(const Context& ctx, const composeCommand& compose);

}  // namespace tw
