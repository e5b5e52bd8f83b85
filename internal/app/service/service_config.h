// The installed service's configuration file service.json, its locations,
// and the hooks through which other operations reach them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/error.h"

namespace tw {

// The settings of one installed service. The values are addresses (":5443",
// "127.0.0.1:5443" or a bare port), not only ports.
struct userConfig {
  std::string ListenPort;
  std::string AdminPort;
  std::string CachePath;

  friend bool operator==(const userConfig&, const userConfig&) = default;
};

// The most of service.json that is read: the file holds four short fields.
inline constexpr size_t serviceConfigFileLimit = 1 << 20;

// A bare port becomes ":PORT"; anything else is returned trimmed.
std::string normalizeAddr(const std::string& input);

// The cache directory an installation gets unless told otherwise: "tarnwick"
// in the system temporary directory.
std::string defaultCacheDirPath();
extern std::function<std::string()> defaultCacheDirFunc;  // default defaultCacheDirPath

// What a configuration reader found. `Found` false with no error means no
// native installation; any error is a failure of the caller, whatever
// `Found` says.
struct serviceConfigResult {
  userConfig Config;
  bool Found = false;
  Error Err;
};

// The writer, the reader and the removal hold the file's folder to the
// owner rule of shared_temp.h when it lies in the temporary directory: a
// folder that fails it is refused with its path, the reason and the remedy,
// and nothing there is read, written or removed.

// Writes service.json: schema 1, the two addresses through normalizeAddr,
// the cache path as given, two-space indentation and a final line feed.
Error saveInstalledServiceConfig(const userConfig& cfg);

// Reads service.json (on a router: the router package's configuration).
serviceConfigResult readInstalledServiceConfig();

// Deletes service.json; a missing file (or folder) is success.
Error removeInstalledServiceConfig();

// PROGRAMDATA (as it stands), or the system temporary directory when it is
// empty, joined with "Tarnwick" and "service.json" / "bin".
Expected<std::string> defaultInstalledServiceConfigPath();
Expected<std::string> defaultInstallDir();

// The document written to service.json for `cfg`.
std::string encodeInstalledServiceConfig(const userConfig& cfg);

// Process-wide hooks, set at start-up and replaced only by tests.
extern std::function<Expected<std::string>()> installedServiceConfigPath;  // default defaultInstalledServiceConfigPath
extern std::function<serviceConfigResult()> loadInstalledServiceConfig;     // default readInstalledServiceConfig
extern std::function<bool()> isOpenWrtPlatform;                             // default detectOpenWrtPlatform

}  // namespace tw
