// On this platform the effective user root already has the rights a native
// installation needs; anyone else goes through the PowerShell relaunch,
// which needs powershell on the search path.
#include <unistd.h>

#include "app/service/elevation.h"

namespace tw {

bool defaultCanElevateInstaller() { return true; }

bool defaultAlreadyElevatedInstaller() { return ::geteuid() == 0; }

}  // namespace tw
