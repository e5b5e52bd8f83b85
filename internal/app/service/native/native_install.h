// The native installation: the release's executable, verified, copied into
// the installation directory and registered as the system service, its
// configuration file written and its health awaited.
#pragma once

#include <functional>
#include <string>

#include "app/service/management_operations.h"
#include "app/service/service_config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The native installation inside the administrator run.
Error installNativeTarnwick(const Context& ctx, const InstallOptions& opts);

// The three questions of the native installation, in order: the two port
// questions of the Docker Compose installation, then the cache path.
Expected<userConfig> collectUserConfigWithDefaults(const userConfig& defaults);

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

// Process-wide hook, set at start-up and replaced only by tests.
extern std::function<Error(const std::string&)> removeBinaryFile;  // default fs::removeFile

}  // namespace tw
