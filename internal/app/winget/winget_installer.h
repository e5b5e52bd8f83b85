// The installers a prepared WinGet operation fetches for the native client:
// which of WinGet's logs belong to the operation, which installers WinGet
// selected in them, the verified fetch of each through the download engine
// and the hand-off of the verified bytes to WinGet's temporary download path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tw {

// How one installer came through the download engine.
struct wingetInstallerDownload {
  std::string mode;  // "auto"
  std::string selected;
  std::string strategy;
  std::string accelerationValidation;
  std::int64_t bytes = 0;
  std::string sha256;
};

// One installer WinGet selected. The first five fields form the receipt's
// package entry; the rest only steer the operation.
struct wingetInstallerSelection {
  std::string ID;
  std::string Version;
  std::string SHA256;  // lower case
  std::string InstallerType;
  std::optional<wingetInstallerDownload> Download;  // set by the prefetch
  std::string url;       // the installer URL WinGet selected
  std::string cache;     // WinGet's temporary download path for it
  std::string artifact;  // the verified copy in the workspace, set by the prefetch
};

// {"id","version","sha256","installer_type","download"} in that order; the
// download object's keys ascending; "download" is left out when absent.
json::Value wingetInstallerSelectionJSON(const wingetInstallerSelection& selection);

// Bounds of the log reading.
inline constexpr std::uint64_t wingetLogFileLimit = 16777216;
inline constexpr std::size_t wingetJoinedLogLimit = 33554432;
inline constexpr std::size_t wingetLogLineLimit = 1048576;

// The joined text of this operation's WinGet logs: every ".log" below the
// workspace root, and the client's diagnostics folder entries modified after
// `since` (less one second), each kept only when it names the workspace.
Expected<std::string> wingetOwnedLogs(const std::string& root, std::chrono::system_clock::time_point since);

// Every installer selection in `logs`, in log order (earlier runs' selections
// repeat; the caller merges them).
Expected<std::vector<wingetInstallerSelection>> parseWingetSelections(const std::string& root,
                                                                      std::string_view logs);

// Fetches the selected installer through the download engine, verifies it
// against the selection's SHA256 and hands it to WinGet; on success the
// selection's artifact and Download are set.
Error prefetchWingetInstaller(const std::string& root, wingetInstallerSelection& selection);

// Places a copy of `source` at `destination` (inside `root`) unless it already
// holds `expected`; never replaces other non-empty bytes.
Error wingetCopyOwned(const std::string& root, const std::string& source, const std::string& destination,
                      const std::string& expected);

}  // namespace tw
