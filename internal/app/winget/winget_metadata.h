// Signed catalog metadata of the WinGet community source: the package's row
// in the Store-signed source index, its version data and manifests, fetched
// through the download engine, checked against the signed hashes and placed
// where WinGet's cache inside the operation's workspace expects them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tw {

class wingetCaptureRunner;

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

// Reads the YAML text of a version-data document (only the known keys;
// others are ignored). Fails when the text is not YAML of that shape.
Expected<wingetVersionData> readWingetVersionDataYAML(std::string_view text);

// YAML first, MSZIP as the fall-back for bytes that carry its signature
// (others report the YAML failure); then the schema and entry bounds.
Expected<wingetVersionData> decodeWingetVersionData(std::string_view data);

struct wingetManifestIdentity {
  std::string path;    // relative to the source's "/cache/" root
  std::string sha256;  // lower case
};

// The manifest of the first entry whose version is `version`.
Expected<wingetManifestIdentity> parseWingetVersionData(std::string_view data, const std::string& version);

// The lower-cased hash of the first sound entry whose path is `manifestPath`.
std::optional<std::string> findWingetManifestHash(std::string_view data, const std::string& manifestPath);

// The community source's base address, ending in "/cache/".
std::string wingetSourceBaseAddress();

struct wingetMetadataLocation {
  std::string address;    // the HTTPS address on the content-delivery host
  std::string cachePath;  // where WinGet's cache below `root` expects it
};

wingetMetadataLocation wingetVersionDataPaths(const std::string& root, const wingetCatalogRow& row);
// The cache path of a manifest given by its path below "/cache/".
std::string wingetManifestCachePath(const std::string& root, const std::string& manifestPath);

// One metadata file this program placed in the cache.
struct wingetMetadataRecord {
  std::string kind;  // "version-data" or "manifest"
  std::string mode;  // "auto"
  std::string selected;
  std::string strategy;
  std::string accelerationValidation;
  std::int64_t bytes = 0;
  std::string sha256;
};

json::Value wingetMetadataRecordJSON(const wingetMetadataRecord& record);

// The outcome of one metadata fetch: a record when a file was placed now;
// none when the expected bytes were already there or nothing was due.
struct wingetMetadataFetch {
  std::optional<wingetMetadataRecord> record;
  bool placed = false;
};

struct wingetMetadataPrefetch {
  std::vector<wingetMetadataRecord> records;
  bool placed = false;
};

// Runs the signed-index lookup script once for `id`.
Expected<wingetCatalogRow> lookupWingetCatalogRow(const Context& ctx, wingetCaptureRunner& runner,
                                                  const std::string& root, const std::string& id);

// Fetches `source` through the download engine into `destination` (inside
// `root`) when its SHA-256 is `expected`.
Expected<wingetMetadataFetch> downloadWingetMetadata(const std::string& root, const std::string& destination,
                                                     const std::string& source, const std::string& expected,
                                                     const std::string& kind);

// The version data and pinned manifest of the package the user named.
Expected<std::vector<wingetMetadataRecord>> prefetchWingetPrimaryMetadata(const Context& ctx,
                                                                          wingetCaptureRunner& runner,
                                                                          const std::string& root,
                                                                          const std::string& id,
                                                                          const std::string& version);

// Whether `raw` is an HTTPS address on the content-delivery host with no
// user information, query or fragment.
bool metadataURLIsOfficial(const std::string& raw);

// The manifest's hash as the version data already verified in the cache lists it.
Expected<std::string> wingetCachedManifestHash(const std::string& root, const std::string& manifestPath);

// Fetches one metadata address that WinGet asked for.
Expected<wingetMetadataFetch> prefetchWingetMetadataURL(const Context& ctx, wingetCaptureRunner& runner,
                                                        const std::string& root, const std::string& raw);

// Fetches every metadata address found in WinGet's logs.
Expected<wingetMetadataPrefetch> prefetchWingetMetadataFromLogs(const Context& ctx, wingetCaptureRunner& runner,
                                                                const std::string& root, std::string_view logs);

}  // namespace tw
