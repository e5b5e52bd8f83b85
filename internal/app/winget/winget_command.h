// The `winget` front: prepared operations, the source refresh, `exec` and
// native pass-through, and the explain plan.
#pragma once

#include <string>
#include <vector>

#include "app/winget/winget_preparation.h"
#include "platform/error.h"

namespace tw {

// A plain error when any word is "--proxy", "--no-proxy" or "--proxy=...".
Error rejectWingetProxyOptions(const std::vector<std::string>& args);

// The prepared download or install of one pinned package.
Error runWingetPreparation(const wingetPreparationOptions& options, bool jsonOutput);

// `tw-cli winget ARGS`: the frame's entry; `explain` is the global "--explain".
Error runWingetCommand(const std::vector<std::string>& args, bool explain, bool jsonOutput);

}  // namespace tw
