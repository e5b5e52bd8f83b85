// The refresh of WinGet's registered community source from a verified
// source package.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tw {

// `args` are all the words after "winget", the options from the third on; a
// plain error when they are refused.
Error validateWingetSourceUpdate(const std::vector<std::string>& args);

// Performs the refresh.
Error runWingetSourceUpdate(bool jsonOutput);

}  // namespace tw
