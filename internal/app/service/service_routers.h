// The management routers `tw-cli service`, `installer`, `auth` and `cache`:
// each looks at its first word, parses the sub-command's flags and calls
// service management. The single-purpose handlers below are also what the
// command catalog runs in capture mode to collect their flags.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tw {

// `upgradeCapabilities` is what `service upgrade` requires of the upgraded
// service (ServiceUpgradeOptions::RequiredCapabilities).
Error runCLIService(const std::vector<std::string>& args, const std::vector<std::string>& upgradeCapabilities);
// The legacy router; "installer service ..." reaches runCLIService.
Error runCLIInstaller(const std::vector<std::string>& args, const std::vector<std::string>& upgradeCapabilities);
Error runCLIAuth(const std::vector<std::string>& args);
Error runCLICache(const std::vector<std::string>& args);

Error runCLIInstallCommand(const std::vector<std::string>& args, const std::string& commandName, bool legacy);
Error runCLIUninstallCommand(const std::vector<std::string>& args, const std::string& commandName);
Error runCLIServiceUpgrade(const std::vector<std::string>& args, const std::vector<std::string>& requiredCapabilities);
Error runCLIInstallerMenu(const std::vector<std::string>& args);
Error runCLIServiceInstall(const std::vector<std::string>& args);
Error runCLIInstallerInstall(const std::vector<std::string>& args);
Error runCLIServiceUninstall(const std::vector<std::string>& args);
Error runCLIInstallerUninstall(const std::vector<std::string>& args);

}  // namespace tw
