// Service state and control across the three deployments: the router
// package, the native service and the Docker Compose deployment. Which one
// answers is decided anew on every call from what the machine shows.
// StartTarnwickService, StopTarnwickService, RestartTarnwickService and
// ServiceStatusLabel are declared with the routers' hooks in
// app/service_options.h.
#pragma once

#include <functional>
#include <string>

#include "app/service/service_docker_control.h"
#include "app/service/service_manager.h"
#include "app/service/service_options.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

serviceStatusResult TarnwickServiceStatus();

// "运行中", "已停止", "未知", or "未安装" for a not-installed error.
std::string statusToLabel(serviceStatus status, const Error& err);

// The confirmed start and stop of the installer's service menu.
Error runStartService();
Error runStopService();

// True when the native answer means "no native service here".
bool shouldFallbackToDockerComposeService(const Error& err);
// The compose deployment's state when one exists, else the given one.
serviceStatusResult fallbackDockerComposeServiceStatus(const Context& ctx, serviceStatus originalStatus,
                                                       const Error& originalErr);
// Runs `action` only when a compose deployment exists: (handled, error).
composeActionResult runDockerComposeServiceActionIfExists(
    const Context& ctx, const std::function<composeActionResult(const Context&)>& action);

}  // namespace tw
