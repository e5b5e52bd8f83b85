// The installer menus: `tw-cli installer` and `tw-cli installer service`.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tw {

// The main menu; entries 1 to 3 end it with their result, entry 4 (the
// start/stop submenu) comes back to it. The default of runInstallerMenu.
Error RunInstallerMenu(const std::string& versionURL);

// The menus' search rule over "N) TEXT" lines: empty text keeps every
// entry; a whole decimal number keeps the entry of that number; any other
// text keeps the lines that contain it, ignoring letter case.
bool menuSearchMatches(const std::vector<std::string>& lines, const std::string& input, int index);

// "1) A", "2) B", ...
std::vector<std::string> numberedMenuLines(const std::vector<std::string>& entries);

// The service submenu (`tw-cli installer service`).
Error runServiceMenu();

// The confirmed start and stop of the service submenu; a start ends with the
// wait for health.
Error runStartService();
Error runStopService();

}  // namespace tw
