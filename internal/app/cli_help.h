// Help requests and help output.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tw {

// "tw-cli", "help" and the longest leading part of the command path that has help.
std::vector<std::string> recoveryHelpCommand(const std::vector<std::string>& args);

}  // namespace tw
