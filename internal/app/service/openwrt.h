// The router package of the service on OpenWrt: detection, its procd state,
// its init-script actions, its UCI configuration, and the refusal to install,
// upgrade or uninstall the service there. Every program is started through
// openWrtRunner.
#pragma once

#include <functional>
#include <string>

#include "app/service/native/service_manager.h"
#include "app/service/service_config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The router package of the service on OpenWrt.
inline constexpr const char* openWrtServiceName = "orbfenbooster";
inline constexpr const char* openWrtInitScript = "/etc/init.d/orbfenbooster";
inline constexpr const char* openWrtUCISection = "orbfenbooster.@orbfenbooster[0]";
inline constexpr const char* openWrtReleaseMarker = "/etc/openwrt_release";

// Whether the file system can report the status of the path (a file or a
// directory). Process-wide, replaced by tests.
extern std::function<bool(const std::string&)> openWrtMarkerExists;

// True when openWrtMarkerExists("/etc/openwrt_release").
bool detectOpenWrtPlatform();

// The package's procd state. Without the init script: the not-installed
// coded error (TARNWICK_SERVICE_NOT_INSTALLED). A failure means unknown.
Expected<serviceStatus> openWrtTarnwickServiceStatus();

// Runs the init script with one action ("start", "stop", "restart"); the
// label names the action in the failure ("启动", "停止", "重启").
Error runOpenWrtServiceAction(const std::string& action, const std::string& label);

// The refusal of install, upgrade and uninstall on an OpenWrt router;
// `action` is "安装", "升级" or "卸载".
Error openWrtPackageManagedError(const std::string& action);
// Its cause: "OpenWrt Tarnwick is managed by opkg/Orbfen".
Error errOpenWrtPackageManaged();

// The router variant of the configuration reader; Found is true whenever
// the UCI section was asked for, also with an error.
serviceConfigResult readOpenWrtServiceConfig();

// One option of the section; an option UCI reports as not set (exit status
// 1) gives the fallback.
Expected<std::string> readOpenWrtUCIValue(const Context& ctx, const std::string& option, const std::string& fallback);
// The same, checked as a port from 1 to 65535 and written in plain decimal.
Expected<std::string> readOpenWrtUCIPort(const Context& ctx, const std::string& option, const std::string& fallback);

}  // namespace tw
