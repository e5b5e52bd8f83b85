// Service state and control across the three deployments: the router
// package, the native service and the Docker Compose deployment. Which one
// answers is decided anew on every call from what the machine shows.
// StartTarnwickService, StopTarnwickService, RestartTarnwickService and
// ServiceStatusLabel are declared with what else the routers call, in
// app/service/management_operations.h.
#pragma once

#include <functional>
#include <string>

#include "app/service/compose/compose_control.h"
#include "app/service/management_operations.h"
#include "app/service/native/service_manager.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

serviceStatusResult TarnwickServiceStatus();

// "运行中", "已停止", "未知", or "未安装" for a not-installed error.
std::string statusToLabel(serviceStatus status, const Error& err);

// True when the native answer means "no native service here".
bool shouldFallbackToDockerComposeService(const Error& err);
// The compose deployment's state when one exists, else the given one.
serviceStatusResult fallbackDockerComposeServiceStatus(const Context& ctx, serviceStatus originalStatus,
                                                       const Error& originalErr);
// Runs `action` only when a compose deployment exists: (handled, error).
composeActionResult runDockerComposeServiceActionIfExists(
    const Context& ctx, const std::function<composeActionResult(const Context&)>& action);

}  // namespace tw
