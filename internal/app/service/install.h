// The installation of the service: the entry every installer calls, which
// settles the mode and hands over to the native installation
// (native/native_install.h) or the Docker Compose deployment
// (compose/compose_install.h).
#pragma once

#include <chrono>
#include <functional>

#include "app/service/management_operations.h"
#include "app/service/service_config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The whole installation: refuses on a router, settles the mode, relaunches
// with administrator rights when a native installation needs them, then
// deploys with Docker Compose or installs the native service (falling back
// to Docker Compose in mode auto where no service manager is usable). Nil on
// success or when an administrator relaunch did the work.
Error InstallTarnwick(const Context& ctx, InstallOptions opts);

// The addresses and cache path an installation starts from: the trimmed
// options, or "5443", "5003" and the default cache directory where empty.
userConfig userConfigFromInstallOptions(const InstallOptions& opts);

// Process-wide hook, set at start-up and replaced only by tests: the stop of
// a running native service before it is replaced.
extern std::function<Error()> stopNativeServiceForInstall;  // default stopServiceIfRunning

// The limit of one installation in the process that performs it.
inline constexpr std::chrono::seconds installTimeLimit{120};

}  // namespace tw
