// What the management routers of `service`, `installer` and `cache` hand
// to service management: the option records they fill and the replaceable
// operations that take them. The definitions sit with their features:
// install.cpp, uninstall.cpp, service_upgrade.cpp, clear_cache.cpp and
// installer_menu.cpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// "auto" (native, falling back to Docker Compose), "native" or "docker".
using ServiceInstallMode = std::string;
inline const ServiceInstallMode serviceInstallModeAuto = "auto";
inline const ServiceInstallMode serviceInstallModeNative = "native";
inline const ServiceInstallMode serviceInstallModeDocker = "docker";

struct InstallOptions {
  std::string VersionURL;
  std::string Listen;
  std::string Admin;
  std::string CachePath;
  bool Yes = false;
  bool Elevated = false;
  bool ForceDocker = false;
  ServiceInstallMode Mode;
};

// The mode that applies: empty means "auto"; ForceDocker turns "auto" and
// "docker" into "docker" and conflicts with "native"; values compare exactly.
Expected<ServiceInstallMode> effectiveServiceInstallMode(const InstallOptions& opts);

struct UninstallOptions {
  bool Yes = false;
  bool Elevated = false;
  bool PurgeData = false;
};

struct ServiceUpgradeOptions {
  std::string VersionURL;
  bool Yes = false;
  // The capabilities the upgraded service must offer, in the order missing
  // ones are reported: every tool profile's, handed down by the frame.
  std::vector<std::string> RequiredCapabilities;
};

struct ClearCacheOptions {};

// Hooks of the routers; their defaults are the production operations.
extern std::function<Error(const Context&, const InstallOptions&)> installTarnwick;
extern std::function<Error(const Context&, const UninstallOptions&)> uninstallTarnwick;
extern std::function<Error(const Context&, const ServiceUpgradeOptions&)> upgradeTarnwick;
extern std::function<Error(const Context&, const ClearCacheOptions&)> clearTarnwickCache;
extern std::function<Error(const std::string& versionURL)> runInstallerMenu;

}  // namespace tw
