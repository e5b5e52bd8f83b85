// The service's Docker Compose deployment on disk: where its compose file
// lives, whether it exists, the image and volumes it names, and the admin and
// gateway addresses read back from the file line by line.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/service/compose/compose_program.h"
#include "app/service/health.h"
#include "platform/error.h"

namespace tw {

// The directory of the compose file; default the user's home joined with
// ".tarnwick" and "compose". Replaced by tests.
extern std::function<Expected<std::string>()> dockerComposeInstallDir;
Expected<std::string> defaultDockerComposeInstallDir();

inline constexpr const char* dockerComposeFileName = "docker-compose.yml";
// The most of a compose file that is read back: the installed one is a page.
inline constexpr size_t dockerComposeFileLimit = 1 << 20;

// The service's container image.
inline constexpr const char* tarnwickImage = "registry.tarnwick.example/zephlane/tarnwick:latest";
// The two named volumes of the deployment.
inline constexpr const char* tarnwickDataVolume = "tarnwick-data";
inline constexpr const char* tarnwickConfigVolume = "tarnwick-config";

struct dockerComposeDeployment {
  std::string ComposePath;
  std::string ListenPort;     // gateway port inside the container (installation only)
  std::string AdminPort;      // admin port inside the container (installation only)
  std::string ListenMapping;  // the gateway port entry (installation only)
  std::string AdminMapping;   // the admin port entry (installation only)
  composeCommand Compose;     // empty until a caller probes it
};

struct dockerComposePortBinding {
  std::string Host;
  std::string HostPort;
  std::string ContainerPort;

  friend bool operator==(const dockerComposePortBinding&, const dockerComposePortBinding&) = default;
};

// A deployment exists exactly when its compose file exists (of any kind).
struct dockerComposeDiscovery {
  dockerComposeDeployment Deployment;
  bool Found = false;
  Error Err;
};
dockerComposeDiscovery existingDockerComposeDeployment();

// The targets of the compose deployment, possibly none; never fails.
std::vector<healthCheckTargets> dockerComposeHealthCheckTargets();
std::vector<std::string> dockerComposeHealthCheckPaths();

std::optional<healthCheckTargets> parseDockerComposeHealthCheckTargets(const std::string& content);
// (gateway container port, admin container port), each possibly empty.
std::pair<std::string, std::string> parseDockerComposeServicePorts(const std::string& content);
std::vector<dockerComposePortBinding> parseDockerComposePortBindings(const std::string& content);
std::string dockerComposeListValue(const std::string& line);
std::optional<dockerComposePortBinding> parseDockerComposePortBinding(const std::string& value);
std::optional<dockerComposePortBinding> dockerComposeHostPortForContainerPort(
    const std::vector<dockerComposePortBinding>& bindings, const std::string& containerPort);

}  // namespace tw
