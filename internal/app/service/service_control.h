// Service state and control across the three deployments: the router
// package, the native service and the Docker Compose deployment. Which one
// answers is decided anew on every call from what the machine shows.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "app/service/compose/compose_control.h"
#include "app/service/management_operations.h"
#include "app/service/native/service_manager.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

serviceStatusResult TarnwickServiceStatus();

Error StartTarnwickService();
Error StopTarnwickService();
Error RestartTarnwickService();
// The label to print and the status query's error (the label is printed either way).
std::pair<std::string, Error> ServiceStatusLabel();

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
