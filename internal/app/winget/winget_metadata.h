// Signed catalog metadata of the WinGet community source: the package's row
// in the Store-signed source index, where its version data and manifests
// live on the content-delivery host and in WinGet's cache inside the
// operation's workspace, and the record of each file this program placed.
#pragma once

#include <string>
#include <string_view>

#include "app/winget/winget_download.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tw {

// The package's row as the lookup script reports it.
struct wingetCatalogRow {
  std::string Status;
  std::string Identity;
  std::string SignatureKind;
  std::string SourceVersion;
  std::string PackageID;
  std::string LatestVersion;
  std::string VersionDataSHA256;  // lower case
};

// The name of every version-data file, on the host and in the cache.
inline constexpr std::string_view wingetVersionDataFileName = "versionData.mszyml";

struct wingetMetadataLocation {
  std::string address;    // the HTTPS address on the content-delivery host
  std::string cachePath;  // where WinGet's cache below `root` expects it
};

wingetMetadataLocation wingetVersionDataPaths(const std::string& root, const wingetCatalogRow& row);
// The cache path of a manifest given by its path below "/cache/".
std::string wingetManifestCachePath(const std::string& root, const std::string& manifestPath);

// One metadata file this program placed in the cache: how it came through
// the engine, and what it is.
struct wingetMetadataRecord : wingetDownloadRecord {
  std::string kind;  // "version-data" or "manifest"
};

json::Value wingetMetadataRecordJSON(const wingetMetadataRecord& record);

// Whether `raw` is an HTTPS address on the content-delivery host with no
// user information, query or fragment.
bool metadataURLIsOfficial(const std::string& raw);

// The manifest's hash as the version data already verified in the cache lists it.
Expected<std::string> wingetCachedManifestHash(const std::string& root, const std::string& manifestPath);

}  // namespace tw
