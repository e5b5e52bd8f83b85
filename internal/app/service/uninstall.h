// `tw-cli service uninstall`: removes the native service with its executable
// and configuration file and brings the Docker Compose deployment down, with
// `--purge-data` also the data directories and the deployment's volumes.
// UninstallTarnwick is the default of the uninstallTarnwick hook
// (app/service/management_operations.h).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "app/service/management_operations.h"
#include "app/service/native/service_manager.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// Runs in a fixed order: router refusal, elevation, discovery, summary and
// confirmation, purge confirmation, native service (stop, uninstall),
// executable, configuration file, compose deployment, data directories. A
// failure stops at its step; what was removed before stays removed.
Error UninstallTarnwick(const Context& ctx, const UninstallOptions& opts);

// (handled, error): handled means an elevated copy of the command has done
// the work. A run that is not elevated and finds a compose deployment goes
// on without elevation.
std::pair<bool, Error> maybeRunElevatedUninstall(const Context& ctx, const UninstallOptions& opts);

// Stops the service when it runs and says so; a service that is not
// registered is no error.
Error stopIfRunning(systemService& service);

// The constructor of the uninstall's service handle; default newSystemService.
extern std::function<Expected<systemServiceHandle>(std::shared_ptr<serviceProgram>, const serviceDefinition&)>
    newUninstallService;

}  // namespace tw
