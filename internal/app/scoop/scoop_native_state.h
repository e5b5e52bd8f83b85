// After native Scoop has installed or updated a package, the layout it should
// have produced is checked on disk for every planned package: the version
// directory, each executable the manifest exposes with its shim, and each
// persisted path. Only the manifest keys that describe that layout are read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/scoop/scoop_documents.h"
#include "platform/error.h"

namespace tw {

struct scoopNativeBin {
  std::string Target;  // the path inside the version directory, as written
  std::string Shim;    // its shim's name in the shims directory
};

Error verifyNativeScoopState(const scoopPlan& plan);

// "bin" and "persist" in their accepted shapes; `raw` is the key's JSON
// text ("" or "null" for none).
Expected<std::vector<scoopNativeBin>> parseScoopNativeBins(std::string_view raw);
Expected<std::vector<std::string>> parseScoopNativePersist(std::string_view raw);

// `root` joined with each part; a part that is empty, "." or "..", or holds
// ":", "/" or a backslash is refused.
Expected<std::string> safeScoopInstallPath(const std::string& root, const std::vector<std::string>& parts);
// A manifest-relative path (either separator) placed under `root`; one that
// is empty, absolute, carries a volume or climbs out is refused.
Expected<std::string> safeScoopRelativePath(const std::string& root, const std::string& value);
// The last element of a bin target without its extension ("bin\tool.ps1" -> "tool").
std::string scoopDefaultShim(const std::string& target);
// NAME, NAME.exe, NAME.cmd or NAME.ps1 as a non-directory in the shims directory.
bool scoopShimExists(const std::string& shimsDir, const std::string& name);

}  // namespace tw
