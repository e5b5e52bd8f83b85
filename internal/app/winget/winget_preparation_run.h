// The prepared `winget download` or `winget install` of one pinned package.
#pragma once

#include "app/winget/winget_preparation.h"
#include "platform/error.h"

namespace tw {

// The native checks, then the operation in its own workspace: the signed
// metadata, the native download runs that fetch and verify what WinGet
// selects, the delivery or the native install, and the receipt (JSON mode)
// or the summary line.
Error runWingetPreparation(const wingetPreparationOptions& options, bool jsonOutput);

}  // namespace tw
