// The pure pieces of the signed catalog metadata: version-data decoding,
// the pinned manifest, the cache layout, the official-address rule and the
// manifest hash that the cached version data lists.
#include "app/winget/winget_metadata.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/winget/winget_mszip.h"
#include "app/winget/winget_preparation.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {
namespace {

const char* const kVersionDataName = "versionData.mszyml";
constexpr size_t kCachedVersionDataLimit = 32;

// WinGet's cache below its temporary directory: one tree for version data,
// one for manifests, each keyed by the source's package family.
std::string cacheTree(const std::string& root, const char* kind) {
  return hostpath::join(root, std::string("WinGet/cache/") + kind + "/" + std::string(wingetOfficialSourceIdentity));
}

// The source's "/"-separated relative path below a cache tree, each "/"
// becoming this host's separator.
std::string cacheFile(const std::string& tree, const std::string& relative) {
  return hostpath::join(tree, relative);
}

bool slashPathIsClean(const std::string& path) { return net::cleanSlashPath(path) == path; }

bool isHashValue(const std::string& text) { return re2::RE2::FullMatch(text, wingetHashValue()); }

}  // namespace

Expected<wingetVersionData> decodeWingetVersionData(std::string_view data) {
  if (data.empty() || data.size() > wingetVersionDataLimit) {
    return newError("official version metadata exceeds its reviewed bounds");
  }
  Expected<wingetVersionData> doc = readWingetVersionDataYAML(data);
  if (!doc) {
    // Bytes that are no MSZIP buffer at all were meant as YAML: its failure
    // is the one that explains them.
    if (!hasWingetMSZIPSignature(data)) return errorf("official version metadata YAML is invalid: %w", doc.error());
    Expected<std::string> expanded = decompressWingetMSZIP(data, wingetVersionDataLimit);
    if (!expanded) return errorf("official compressed version metadata is invalid: %w", expanded.error());
    doc = readWingetVersionDataYAML(*expanded);
    if (!doc) return errorf("official version metadata YAML is invalid: %w", doc.error());
  }
  if (doc->Schema != "1.0" || doc->Data.empty() || doc->Data.size() > wingetVersionEntryLimit) {
    return newError("official version metadata is incomplete or exceeds its reviewed bounds");
  }
  return doc;
}

Expected<wingetManifestIdentity> parseWingetVersionData(std::string_view data, const std::string& version) {
  Expected<wingetVersionData> doc = decodeWingetVersionData(data);
  if (!doc) return doc.error();
  for (const wingetVersionEntry& entry : doc->Data) {
    if (entry.Version != version) continue;
    if (!slashPathIsClean(entry.Path) || !hasPrefix(entry.Path, "manifests/") || contains(entry.Path, "\\") ||
        !isHashValue(entry.SHA256)) {
      return newError("official version metadata contains an unsafe manifest identity");
    }
    return wingetManifestIdentity{entry.Path, toLower(entry.SHA256)};
  }
  return newError("requested pinned version is absent from official version metadata");
}

std::optional<std::string> findWingetManifestHash(std::string_view data, const std::string& manifestPath) {
  Expected<wingetVersionData> doc = decodeWingetVersionData(data);
  if (!doc) return std::nullopt;
  for (const wingetVersionEntry& entry : doc->Data) {
    if (entry.Path == manifestPath && slashPathIsClean(entry.Path) && isHashValue(entry.SHA256)) {
      return toLower(entry.SHA256);
    }
  }
  return std::nullopt;
}

std::string wingetSourceBaseAddress() { return "https://" + std::string(wingetCDNHost) + "/cache/"; }

wingetMetadataLocation wingetVersionDataPaths(const std::string& root, const wingetCatalogRow& row) {
  std::string relative = net::cleanSlashPath("packages/" + row.PackageID + "/" +
                                             row.VersionDataSHA256.substr(0, 8) + "/" + kVersionDataName);
  return {wingetSourceBaseAddress() + relative, cacheFile(cacheTree(root, "V2_PVD"), relative)};
}

std::string wingetManifestCachePath(const std::string& root, const std::string& manifestPath) {
  return cacheFile(cacheTree(root, "V2_M"), manifestPath);
}

json::Value wingetMetadataRecordJSON(const wingetMetadataRecord& record) {
  json::Value v = json::Value::object();
  v.set("acceleration_validation", record.accelerationValidation);
  v.set("bytes", static_cast<long long>(record.bytes));
  v.set("kind", record.kind);
  v.set("mode", record.mode);
  v.set("selected", record.selected);
  v.set("sha256", record.sha256);
  v.set("strategy", record.strategy);
  return v;
}

bool metadataURLIsOfficial(const std::string& raw) {
  // A "?" or "#" anywhere means a query or a fragment, even an empty one.
  if (raw.find_first_of("?#") != std::string::npos) return false;
  Expected<net::URL> u = net::parseURL(raw);
  if (!u) return false;
  return toLower(u->scheme) == "https" && equalFold(u->host, wingetCDNHost) && !u->user;
}

namespace {

// Walks the version-data cache tree in lexical order, looking `manifestPath`
// up in every version-data file.
class CachedManifestSearch {
 public:
  explicit CachedManifestSearch(std::string manifestPath) : manifestPath_(std::move(manifestPath)) {}

  Error walk(const std::string& root) {
    return fs::walkTree(root, [this](const fs::WalkEntry& entry) { return visit(entry); });
  }

  const std::optional<std::string>& found() const { return found_; }

 private:
  Error visit(const fs::WalkEntry& entry) {
    if (entry.isLink) return newError("metadata cache contains a linked object");
    if (entry.isDir || fs::baseName(entry.path) != kVersionDataName) return Error();
    if (++count_ > kCachedVersionDataLimit) return newError("metadata dependency set exceeds the reviewed bound");
    Expected<std::string> data = fs::readFile(entry.path, wingetVersionDataLimit);
    if (!data) return data.error();
    std::optional<std::string> hash = findWingetManifestHash(*data, manifestPath_);
    if (!hash) return Error();
    if (found_ && *found_ != *hash) return newError("manifest identity is ambiguous across source metadata");
    found_ = hash;
    return Error();
  }

  std::string manifestPath_;
  size_t count_ = 0;
  std::optional<std::string> found_;
};

}  // namespace

Expected<std::string> wingetCachedManifestHash(const std::string& root, const std::string& manifestPath) {
  CachedManifestSearch search(manifestPath);
  if (Error err = search.walk(hostpath::join(cacheTree(root, "V2_PVD"), "packages"))) return err;
  if (!search.found()) return newError("manifest hash is absent from verified version metadata");
  return *search.found();
}

}  // namespace tw
