// The installation of the service: the entry every installer calls and the
// native installation.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/service/service_options.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The whole installation: refuses on a router, settles the mode, relaunches
// with administrator rights when a native installation needs them, then
// deploys with Docker Compose or installs the native service (falling back
// to Docker Compose in mode auto where no service manager is usable). Nil on
// success or when an administrator relaunch did the work.
Error InstallTarnwick(const Context& ctx, InstallOptions opts);

// The native installation inside the administrator run.
Error installNativeTarnwick(const Context& ctx, const InstallOptions& opts);

// Copies the downloaded file into the installation directory as
// "tarnwick.exe" through a temporary sibling, hashing the bytes it writes:
// the file is put in place only when they match `expectedSHA256`.
Expected<std::string> installBinary(const std::string& src, const std::string& expectedSHA256);
// Removes an installed executable; an empty or missing path is success.
Error removeBinary(const std::string& path);
// Removes the executable a failed registration left, warning on failure.
void cleanupNativeInstallAfterFallback(const std::string& binaryPath);
// Creates the cache directory ("缓存路径不能为空" for an empty path).
Error ensureCachePath(const std::string& path);

// The refusal of install, upgrade and uninstall on an OpenWrt router;
// `action` is "安装", "升级" or "卸载".
Error openWrtPackageManagedError(const std::string& action);
// Its cause: "OpenWrt Tarnwick is managed by opkg/Orbfen".
Error errOpenWrtPackageManaged();

// Process-wide hooks, set at start-up and replaced only by tests.
extern std::function<Error(const std::string&)> removeBinaryFile;  // default fs::removeFile
extern std::function<Error()> stopNativeServiceForInstall;         // default stopServiceIfRunning

// The limit of one installation in the process that performs it.
inline constexpr std::chrono::seconds installTimeLimit{120};

}  // namespace tw
