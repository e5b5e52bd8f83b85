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
#include "platform/fs.h"

namespace tw {

// The native installation inside the administrator run.
Error installNativeTarnwick(const Context& ctx, const InstallOptions& opts);

// The three questions of the native installation, in order: the two port
// questions of the Docker Compose installation, then the cache path.
Expected<userConfig> collectUserConfigWithDefaults(const userConfig& defaults);

// The executable that installBinary put in place. An executable that was
// there before was moved aside first and is kept until the installation
// settles: restorePrevious() puts it back over the new one; otherwise it is
// removed by keep() or when this goes away.
class installedBinary {
 public:
  installedBinary() = default;
  installedBinary(std::string path, fs::TempFile previous) : path_(std::move(path)), previous_(std::move(previous)) {}

  const std::string& path() const { return path_; }
  // Whether an executable was there before (an upgrade or a re-install).
  bool replacedPrevious() const { return !previous_.path().empty(); }
  // Puts the replaced executable back. When that fails, the new one stays
  // in place and the old one stays aside, named in the error.
  Error restorePrevious();
  // The installation stands: removes the replaced executable now.
  void keep() { previous_.remove(); }

 private:
  std::string path_;
  fs::TempFile previous_;  // the replaced executable, under a hidden name beside it
};

// Copies the downloaded file into the installation directory as
// "tarnwick.exe" through a temporary sibling, hashing the bytes it writes:
// the file is put in place only when they match `expectedSHA256`.
Expected<installedBinary> installBinary(const Context& ctx, const std::string& src, const std::string& expectedSHA256);
// Removes an installed executable; an empty or missing path is success. In
// the temporary directory its folder must pass the owner rule of
// shared_temp.h first; a refusal is returned and nothing is removed.
Error removeBinary(const std::string& path);
// Removes the executable a failed registration left, warning on failure.
void cleanupNativeInstallAfterFallback(const std::string& binaryPath);
// Undoes the executable's installation after a failed registration: the
// executable that was there before is put back (a warning when that fails);
// a first installation's executable is removed as above.
void undoBinaryAfterFailedRegistration(installedBinary& installed);
// Creates the cache directory ("缓存路径不能为空" for an empty path); in the
// temporary directory as makeSharedTempDirs makes it, refusing a folder of
// another user ("拒绝写入不可信的缓存目录: ...").
Error ensureCachePath(const std::string& path);

// Process-wide hook, set at start-up and replaced only by tests.
extern std::function<Error(const std::string&)> removeBinaryFile;  // default fs::removeFile

}  // namespace tw
