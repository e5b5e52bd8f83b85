// Control of the native Tarnwick service through the service manager.
#pragma once

#include "app/service/native/service_manager.h"
#include "platform/error.h"

namespace tw {

// A handle for the installed service ("创建系统服务失败: %w" on failure).
Expected<systemServiceHandle> newNativeService();

// The state; a service that is not registered gives the not-installed coded
// error (TARNWICK_SERVICE_NOT_INSTALLED), another failure "查询服务状态失败: %w".
serviceStatusResult nativeTarnwickServiceStatus();

Error nativeStartTarnwickService();
Error nativeStopTarnwickService();
// Stop, then start; the first error ends it.
Error nativeRestartTarnwickService();

}  // namespace tw
