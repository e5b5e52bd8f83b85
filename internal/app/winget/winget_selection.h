// The installers WinGet selected, as its verbose logs name them, and their
// receipt form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/winget/winget_download.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tw {

// One installer WinGet selected. The first five fields form the receipt's
// package entry; the rest only steer the operation.
struct wingetInstallerSelection {
  std::string ID;
  std::string Version;
  std::string SHA256;  // lower case
  std::string InstallerType;
  std::optional<wingetDownloadRecord> Download;  // set by the prefetch
  std::string url;       // the installer URL WinGet selected
  std::string cache;     // WinGet's temporary download path for it
  std::string artifact;  // the verified copy in the workspace, set by the prefetch
};

// {"id","version","sha256","installer_type","download"} in that order; the
// download object's keys ascending; "download" is left out when absent.
json::Value wingetInstallerSelectionJSON(const wingetInstallerSelection& selection);

// A longer line of the joined logs refuses them.
inline constexpr std::size_t wingetLogLineLimit = 1048576;

// Every installer selection in `logs`, in log order (earlier runs' selections
// repeat; the caller merges them).
Expected<std::vector<wingetInstallerSelection>> parseWingetSelections(const std::string& root,
                                                                      std::string_view logs);

}  // namespace tw
