// The Docker Compose deployment of the service: the compose file, written to
// the per-user compose directory, the image pull, the start, the health wait
// and the summary.
#pragma once

#include <string>
#include <utility>

#include "app/service/service_docker.h"
#include "app/service/service_helpers.h"
#include "app/service/service_options.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The service's container image.
inline constexpr const char* tarnwickImage = "registry.tarnwick.example/zephlane/tarnwick:latest";
// The two named volumes of the deployment.
inline constexpr const char* tarnwickDataVolume = "tarnwick-data";
inline constexpr const char* tarnwickConfigVolume = "tarnwick-config";

// From the installation options: defaults, the two port questions unless
// `Yes`, then installDockerComposeFallbackWithConfig.
Error installDockerComposeFallbackFromOptions(const Context& ctx, const InstallOptions& opts, const Error& reason);
// Asks for the gateway and admin ports; the cache path stays.
Expected<userConfig> collectDockerComposeConfigWithDefaults(const userConfig& defaults);
// Prints why, asks unless confirmed, deploys, waits for health, summarises.
Error installDockerComposeFallbackWithConfig(const Context& ctx, const userConfig& cfg, bool alreadyConfirmed,
                                             const Error& reason);
// Writes the compose file, pulls the image and starts the project.
Expected<dockerComposeDeployment> installTarnwickDockerCompose(const Context& ctx, const userConfig& cfg);

struct renderedDockerCompose {
  std::string Text;
  dockerComposeDeployment Deployment;  // ports and mappings
};
Expected<renderedDockerCompose> renderTarnwickDockerCompose(const userConfig& cfg);

struct dockerComposePort {
  std::string Mapping;        // "5443:5443", "127.0.0.1:6443:6443", "[::1]:5443:5443"
  std::string ContainerPort;  // "5443"
};
// The port entry of an address; the port must be a number from 1 to 65535.
Expected<dockerComposePort> dockerComposePortMapping(const std::string& addr);

void printDockerComposeInstallInfo(const userConfig& cfg, const dockerComposeDeployment& deployment);

// Removal, as the uninstall does it.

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
