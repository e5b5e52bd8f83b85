// The port resolution's view of the service side: the installed
// configuration and the compose deployment, read through their own readers
// and health-target rules.
#include "app/service/compose/compose_deployment.h"
#include "app/service/health.h"
#include "app/service/service_config.h"
#include "app/tools/tool_gateway.h"

namespace tw {

std::function<Expected<std::optional<std::string>>()> installedToolGatewayBaseURL =
    []() -> Expected<std::optional<std::string>> {
  serviceConfigResult installed = loadInstalledServiceConfig();
  if (installed.Err) return installed.Err;
  if (!installed.Found) return std::optional<std::string>();
  return std::optional<std::string>(healthCheckTargetsForConfig(installed.Config).TLSBaseURL);
};

std::function<std::vector<std::string>()> composeToolGatewayBaseURLs = [] {
  std::vector<std::string> out;
  for (const healthCheckTargets& targets : dockerComposeHealthCheckTargets()) out.push_back(targets.TLSBaseURL);
  return out;
};

std::function<std::string(const std::string&)> toolGatewayBaseURLForAddress = [](const std::string& address) {
  userConfig cfg;
  cfg.ListenPort = address;
  return healthCheckTargetsForConfig(cfg).TLSBaseURL;
};

}  // namespace tw
