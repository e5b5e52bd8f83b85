// The installation of the service as a Docker Compose deployment: the
// compose file, written to the per-user compose directory, the image pull,
// the start, the health wait and the summary.
#pragma once

#include <string>

#include "app/service/compose/compose_deployment.h"
#include "app/service/management_operations.h"
#include "app/service/service_config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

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

}  // namespace tw
