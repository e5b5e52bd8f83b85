// The `winget` front: prepared operations, the source refresh, `exec` and
// native pass-through, and the explain plan.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tw {

// `args` are the words after "winget"; with `explain` only the plan is
// printed (JSON with `jsonOutput`).
Error runWingetCommand(const std::vector<std::string>& args, bool explain, bool jsonOutput);

// A plain error when any word is "--proxy", "--no-proxy" or "--proxy=...".
Error rejectWingetProxyOptions(const std::vector<std::string>& args);

}  // namespace tw
