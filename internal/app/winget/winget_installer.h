// The verified fetch of one installer WinGet selected, and the hand-off of
// verified bytes to WinGet's temporary download path.
#pragma once

#include <cstdint>
#include <string>

#include "app/winget/winget_selection.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The most bytes one installer download may bring (8 GiB): beside the
// engine's 300 s, a source that never ends its answer stops here. A
// Content-Length the answer declares bounds it further.
inline constexpr std::uint64_t wingetInstallerLimit = std::uint64_t(8) << 30;

// Fetches the selected installer through the download engine under `ctx`,
// verifies it against the selection's SHA256 and hands it to WinGet; on
// success the selection's artifact and Download are set.
Error prefetchWingetInstaller(const Context& ctx, const std::string& root, wingetInstallerSelection& selection);

// Places a copy of `source` at `destination` (inside `root`) unless it already
// holds `expected`; never replaces other non-empty bytes. The hashes and the
// copy run under `ctx`: its end fails the call with ctx.err(), and a copy
// cut short is removed.
Error wingetCopyOwned(const Context& ctx, const std::string& root, const std::string& source,
                      const std::string& destination, const std::string& expected);

}  // namespace tw
