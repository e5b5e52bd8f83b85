// The removal of the service's Docker Compose deployment, as the uninstall
// does it: the project brought down, its named volumes when asked, and the
// service's image.
#pragma once

#include <utility>

#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// Brings the deployment down (with its named volumes when asked) and
// removes the image; the compose file stays. (found, error): nothing runs
// and found is false when there is no compose file.
std::pair<bool, Error> uninstallTarnwickDockerCompose(const Context& ctx, bool removeVolumes);

}  // namespace tw
