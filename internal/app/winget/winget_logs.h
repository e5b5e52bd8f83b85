// The WinGet logs that belong to one prepared operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace tw {

// Bounds of the log reading: one file, and all of them joined.
inline constexpr std::uint64_t wingetLogFileLimit = 16777216;
inline constexpr std::size_t wingetJoinedLogLimit = 33554432;

// The joined text of this operation's WinGet logs: every ".log" below the
// workspace root, and the client's diagnostics folder entries modified after
// `since` (less one second), each kept only when it names the workspace.
Expected<std::string> wingetOwnedLogs(const std::string& root, std::chrono::system_clock::time_point since);

}  // namespace tw
