// The version data of a package in the WinGet community source: the
// document that lists its published versions with their manifests' paths
// and hashes, as YAML or packed in MSZIP.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tw {

// One published version of a package.
struct wingetVersionEntry {
  std::string Version;  // "v"
  std::string Path;     // "rP": below the source's "/cache/" root
  std::string SHA256;   // "s256H"
};

// The version-data document.
struct wingetVersionData {
  std::string Schema;  // "sV"
  std::vector<wingetVersionEntry> Data;  // "vD"
};

// Version data is at most this large, packed and unpacked.
inline constexpr size_t wingetVersionDataLimit = 4194304;
// A version-data document lists at most this many versions.
inline constexpr size_t wingetVersionEntryLimit = 2048;

// Bytes that carry the MSZIP signature are expanded first, others are read
// as YAML directly (only the known keys; others are ignored); then the
// schema and entry bounds.
Expected<wingetVersionData> decodeWingetVersionData(std::string_view data);

struct wingetManifestIdentity {
  std::string path;    // relative to the source's "/cache/" root
  std::string sha256;  // lower case
};

// The manifest of the first entry whose version is `version`.
Expected<wingetManifestIdentity> parseWingetVersionData(std::string_view data, const std::string& version);

// The lower-cased hash of the first sound entry whose path is `manifestPath`.
std::optional<std::string> findWingetManifestHash(std::string_view data, const std::string& manifestPath);

}  // namespace tw
