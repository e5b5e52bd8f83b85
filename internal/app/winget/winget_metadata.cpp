// The pure pieces of the signed catalog metadata: the cache layout, the
// official-address rule, the receipt record and the manifest hash that the
// cached version data lists.
#include "app/winget/winget_metadata.h"

#include "app/winget/winget_official_source.h"
#include "app/winget/winget_version_data.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {
namespace {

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

}  // namespace

wingetMetadataLocation wingetVersionDataPaths(const std::string& root, const wingetCatalogRow& row) {
  std::string relative = net::cleanSlashPath("packages/" + row.PackageID + "/" +
                                             row.VersionDataSHA256.substr(0, 8) + "/" + std::string(wingetVersionDataFileName));
  return {wingetSourceBaseAddress() + relative, cacheFile(cacheTree(root, "V2_PVD"), relative)};
}

std::string wingetManifestCachePath(const std::string& root, const std::string& manifestPath) {
  return cacheFile(cacheTree(root, "V2_M"), manifestPath);
}

json::Value wingetMetadataRecordJSON(const wingetMetadataRecord& record) {
  return wingetDownloadRecordJSON(record, {{"kind", record.kind}});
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
    if (entry.isDir || fs::baseName(entry.path) != wingetVersionDataFileName) return Error();
    if (++count_ > kCachedVersionDataLimit) return newError("metadata dependency set exceeds the reviewed bound");
    Expected<std::string> data = fs::readRegularFile(entry.path, wingetVersionDataLimit);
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
