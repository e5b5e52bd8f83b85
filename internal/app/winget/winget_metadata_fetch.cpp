// The fetching pieces of the signed catalog metadata: the signed-index
// lookup, the verified download into WinGet's cache, and the prefetches of
// the primary package and of the addresses WinGet logged.
#include "app/winget/winget_metadata_fetch.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include <map>
#include <set>

#include "app/winget/winget_download.h"
#include "app/winget/winget_file_checks.h"
#include "app/winget/winget_official_source.h"
#include "app/winget/winget_patterns.h"
#include "app/winget/winget_powershell.h"
#include "app/winget/winget_version_data.h"
#include "app/winget/winget_workspace.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/json_decode.h"
#include "platform/pattern.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

namespace {

// At most 32 distinct logged addresses are fetched; a repeated address does not count toward this
// limit.
constexpr size_t kLoggedAddressLimit = 32;

// The log line of WinGet's HTTP layer that names one metadata address.
const re2::RE2& wingetMetadataURL() {
  // QuoteMeta makes the host's dots match only literal dots, and \S+ takes the address up to the
  // first whitespace.
  static const re2::RE2 pattern("WinINet downloading from url: (https://" +
                                re2::RE2::QuoteMeta(std::string(wingetCDNHost)) + "/cache/\\S+)");
  // The pattern is compiled once, on first use, and shared by every later call.
  return pattern;
}

}  // namespace

Expected<wingetCatalogRow> lookupWingetCatalogRow(const Context& ctx, wingetCaptureRunner& runner,
                                                  const std::string& root, const std::string& id) {
  // The script runs with the workspace environment plus the requested identifier; a later
  // assignment replaces any earlier value of that key.
  std::map<std::string, std::string> environment = wingetWorkspaceEnvironment(root);
  environment["TARNWICK_WINGET_PACKAGE_ID"] = id;
  std::string out, err;
  Error runErr = captureWingetScript(ctx, runner, wingetCatalogLookupScript, std::move(environment), &out, &err);
  // Kept beside the other diagnostics, since a failure names the workspace:
  // one pair per identifier, the latest lookup of it winning. An identifier
  // of the identifier pattern is a plain file name; both callers pass only
  // such.
  if (fullMatch(wingetIdentifier(), id)) keepWingetDiagnostics(hostpath::join(root, "catalog-lookup-" + id), out, err);
  // The trimmed stderr is appended to the error so that the script's own reason reaches the user.
  if (runErr) return errorf("signed source lookup failed: %w: %s", runErr, trimSpace(err));
  wingetCatalogRow row;
  Expected<json::Value> doc = json::parseDocument(out);
  Error decodeErr = doc ? Error() : doc.error();
  if (doc) {
    // The decoder is lenient about unknown keys, but a document that is not an object fails. Any
    // decode failure ends in the same generic error as a row that fails validation.
    json::ObjectDecoder d(*doc, "wingetCatalogRow", json::Lenient);
    d.field("status", &row.Status);
    d.field("identity", &row.Identity);
    d.field("signature_kind", &row.SignatureKind);
    d.field("source_version", &row.SourceVersion);
    d.field("package_id", &row.PackageID);
    d.field("latest_version", &row.LatestVersion);
    d.field("version_data_sha256", &row.VersionDataSHA256);
    decodeErr = doc->isObject() ? d.finish() : newError("not an object");
  }
  // The row is accepted only when it passed, names the official identity with a Store signature,
  // returns the requested identifier (compared without regard to case), and has a well-formed
  // version and hash.
  if (decodeErr || row.Status != "passed" || row.Identity != wingetOfficialSourceIdentity || row.SignatureKind != "Store" ||
      !fullMatch(wingetIdentifier(), row.PackageID) || !equalFold(row.PackageID, id) ||
      !fullMatch(wingetVersionValue(), row.LatestVersion) || !fullMatch(wingetHashValue(), row.VersionDataSHA256)) {
    return newError("signed source lookup returned no complete package identity");
  }
  // The hash is stored in lower case, so "ABCD1234…" becomes "abcd1234…"; the eight-character
  // shard and the hash comparisons use this form.
  row.VersionDataSHA256 = toLower(row.VersionDataSHA256);
  return row;
}

Expected<wingetMetadataFetch> downloadWingetMetadata(const Context& ctx, const std::string& root,
                                                     const std::string& destination, const std::string& source,
                                                     const std::string& expected, const std::string& kind) {
  // The lexical containment check comes first, so a path outside root is refused before anything
  // is examined.
  if (!wingetInside(root, destination)) return newError("metadata cache escaped the command workspace");
  struct stat st;
  Expected<bool> exists = wingetLstat(destination, &st);
  if (!exists) return exists.error();
  // An existing regular file is accepted only when it already hashes to `expected`, and then the
  // result has no record. Any other existing bytes, an empty file included, are preserved and
  // refused.
  if (*exists) {
    if (!S_ISREG(st.st_mode)) return newError("preserve a non-regular metadata cache object");
    Expected<std::string> hash = wingetFileHash(ctx, destination);
    if (!hash && wingetContextEnded(ctx, hash.error())) return hash.error();
    if (hash && *hash == expected) return wingetMetadataFetch{};
    return newError("preserve metadata cache bytes with a different source hash");
  }

  // Components below root are checked for links only once the destination is known to be absent,
  // right before its directories are created.
  if (Error err = wingetNoLinks(root, destination)) return err;
  if (Error err = fs::mkdirAll(fs::dirName(destination), 0700)) return err;
  // The stage file is named "metadata-" plus a random suffix, the report goes to
  // root/auto-metadata-<kind>-<hash>, and manifests share the version-data byte limit.
  Expected<wingetVerifiedDownload> fetched = runWingetVerifiedDownload(
      ctx, root, "metadata-", source, expected, hostpath::join(root, "auto-metadata-" + kind + "-" + expected),
      wingetVersionDataLimit,
      {format("automatic downloader could not acquire official %s metadata", kind),
       "automatic downloader returned no valid metadata receipt",
       "automatic metadata download is absent or exceeds its reviewed bound",
       "automatic metadata download failed the signed source SHA256"});
  if (!fetched) return fetched.error();
  if (Error err = fetched->moveTo(destination)) return err;
  // The record gains its kind, and placed is true only on this path, where the file was moved in
  // by this call.
  return wingetMetadataFetch{wingetMetadataRecord{std::move(fetched->record), kind}, true};
}

Expected<std::vector<wingetMetadataRecord>> prefetchWingetPrimaryMetadata(const Context& ctx,
                                                                          wingetCaptureRunner& runner,
                                                                          const std::string& root,
                                                                          const std::string& id,
                                                                          const std::string& version) {
  Expected<wingetCatalogRow> row = lookupWingetCatalogRow(ctx, runner, root, id);
  if (!row) return row.error();
  wingetMetadataLocation data = wingetVersionDataPaths(root, *row);
  std::vector<wingetMetadataRecord> records;
  Expected<wingetMetadataFetch> fetched =
      downloadWingetMetadata(ctx, root, data.cachePath, data.address, row->VersionDataSHA256, "version-data");
  if (!fetched) return fetched.error();
  // A record is added only when this call placed the file, so the result holds zero, one or two
  // records.
  if (fetched->record) records.push_back(std::move(*fetched->record));

  // The version data is read back from the cache, whether it was just placed or was already there
  // with the signed hash, and only then parsed for the manifest of `version`.
  Expected<std::string> cached = fs::readRegularFile(data.cachePath, wingetVersionDataLimit);
  if (!cached) return cached.error();
  Expected<wingetManifestIdentity> manifest = parseWingetVersionData(*cached, version);
  if (!manifest) return manifest.error();
  fetched = downloadWingetMetadata(ctx, root, wingetManifestCachePath(root, manifest->path),
                                   wingetSourceBaseAddress() + manifest->path, manifest->sha256, "manifest");
  if (!fetched) return fetched.error();
  if (fetched->record) records.push_back(std::move(*fetched->record));
  return records;
}

Expected<wingetMetadataFetch> prefetchWingetMetadataURL(const Context& ctx, wingetCaptureRunner& runner,
                                                        const std::string& root, const std::string& raw) {
  if (!metadataURLIsOfficial(raw)) return newError("metadata URL is not the official HTTPS source");
  Expected<net::URL> u = net::parseURL(raw);
  if (!u) return newError("metadata URL is not the official HTTPS source");
  // The "/cache/" prefix is removed and the path unescaped. Cleaning must leave the result
  // unchanged, so "manifests/a/../b" or "a//b" is refused, and so is any backslash.
  Expected<std::string> decoded = net::pathUnescape(trimPrefix(u->escapedPath(), "/cache/"));
  if (!decoded || net::cleanSlashPath(*decoded) != *decoded || contains(*decoded, "\\")) {
    return newError("metadata URL path is unsafe");
  }
  std::vector<std::string> parts = split(*decoded, "/");
  // A version-data address must have the form packages/<identifier>/<8 hex digits>/<version-data
  // file name>.
  if (parts.size() == 4 && parts[0] == "packages" && parts[3] == wingetVersionDataFileName) {
    static const re2::RE2 shard("[0-9A-Fa-f]{8}");
    if (!fullMatch(wingetIdentifier(), parts[1]) || !fullMatch(shard, parts[2])) {
      return newError("version metadata URL identity is invalid");
    }
    Expected<wingetCatalogRow> row = lookupWingetCatalogRow(ctx, runner, root, parts[1]);
    if (!row) return row.error();
    wingetMetadataLocation data = wingetVersionDataPaths(root, *row);
    // The address must equal the one built from the signed row, and the shard must match the
    // lower-case hash prefix exactly, so an upper-case shard passes the pattern above but fails
    // here.
    if (raw != data.address || parts[2] != row->VersionDataSHA256.substr(0, 8)) {
      return newError("version metadata URL differs from the signed source index");
    }
    return downloadWingetMetadata(ctx, root, data.cachePath, raw, row->VersionDataSHA256, "version-data");
  }
  // A manifest's hash comes only from version data already verified in the cache, so its version
  // data must have been placed earlier.
  if (parts.size() >= 3 && parts[0] == "manifests") {
    Expected<std::string> hash = wingetCachedManifestHash(root, *decoded);
    if (!hash) return hash.error();
    return downloadWingetMetadata(ctx, root, wingetManifestCachePath(root, *decoded), raw, *hash, "manifest");
  }
  // Any other address under /cache/ is skipped without an error and without a record.
  return wingetMetadataFetch{};
}

Expected<wingetMetadataPrefetch> prefetchWingetMetadataFromLogs(const Context& ctx, wingetCaptureRunner& runner,
                                                                const std::string& root, std::string_view logs) {
  wingetMetadataPrefetch result;
  std::set<std::string> seen;
  re2::StringPiece input(logs.data(), logs.size());
  std::string address;
  // FindAndConsume moves `input` past each match, so every logged line is visited once, in log
  // order.
  while (re2::RE2::FindAndConsume(&input, wingetMetadataURL(), &address)) {
    if (seen.count(address)) continue;
    // The bound is checked before insertion, so the 33rd distinct address fails while repeats of
    // earlier ones are skipped.
    if (seen.size() == kLoggedAddressLimit) return newError("metadata dependency URL set exceeds the reviewed bound");
    seen.insert(address);
    Expected<wingetMetadataFetch> fetched = prefetchWingetMetadataURL(ctx, runner, root, address);
    if (!fetched) return fetched.error();
    if (fetched->record) result.records.push_back(std::move(*fetched->record));
    // placed is true once any single fetch placed a file.
    result.placed = result.placed || fetched->placed;
  }
  return result;
}

}  // namespace tw
