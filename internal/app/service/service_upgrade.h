// `tw-cli service upgrade`: the installed deployment found on the machine is
// installed again from the current release with its own ports, cache path
// and mode, and the result is accepted only when the service is healthy and
// offers every capability the options require. UpgradeTarnwick is the
// default of the upgradeTarnwick hook (app/service/management_operations.h).
#pragma once

#include <functional>
#include <string>

#include "app/service/management_operations.h"
#include "app/service/service_capabilities.h"
#include "app/service/service_config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The deployment found on the machine.
struct installedServiceDeployment {
  ServiceInstallMode Mode;  // "native" or "docker"
  userConfig Config;
};

struct installedServiceLookup {
  installedServiceDeployment Deployment;
  bool Found = false;
  Error Err;
};

// service.json decides the settings (mode "docker" when a compose file sits
// beside it); without it, the compose file's published ports on the loopback
// host and an empty cache path.
installedServiceLookup detectInstalledServiceForUpgrade();

Error UpgradeTarnwick(const Context& ctx, const ServiceUpgradeOptions& opts);

// Process-wide hooks, set at start-up and replaced only by tests. The
// health and capability hooks of the acceptance are checkHealthForUpgrade
// (app/service/health.h) and readCapabilitiesForUpgrade
// (app/service/service_capabilities.h).
extern std::function<installedServiceLookup()> inspectInstalledServiceForUpgrade;  // default detectInstalledServiceForUpgrade
extern std::function<Expected<std::string>(const std::string&, const std::string&)>
    confirmServiceUpgrade;  // default promptForInput
extern std::function<Error(const Context&, const InstallOptions&)> installTarnwickForUpgrade;  // default InstallTarnwick

}  // namespace tw
