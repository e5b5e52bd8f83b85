/*
 * Seeds Scoop's download cache with planned payloads, one at a time. For each payload,
 * seedScoopPayload prepares the cache root, checks that the target stays inside it through real
 * directories, and reuses an existing file whose hash matches. Otherwise it downloads into a
 * uniquely named staging file in the cache root through the caller's download function, checks the
 * route against the policy, checks the hash, checks the paths again, and renames the staging file
 * over the target. prefetchScoopPlan stops at the first failing payload and keeps those already
 * seeded.
 */
#include "app/scoop/scoop_cache_seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/core/error_codes.h"
#include "app/scoop/scoop_contract.h"
#include "app/scoop/scoop_doctor.h"
#include "downloadcmd/runner.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace tw {
namespace {

const char* const cachePathInvalid = "SCOOP_CACHE_PATH_INVALID";

// This is a prefix match, so any route whose name begins with the admin proxy candidate counts as
// that route.
bool adminProxyRoute(const std::string& selected) { return hasPrefix(selected, downloadcmd::candidateAdminProxy); }

// lstat without following links; errno is kept for the caller on failure.
bool lstatEntry(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

// A real directory: a directory that is not a link standing for another path.
bool realDirectory(const std::string& path) {
  struct stat st;
  return lstatEntry(path, &st) && S_ISDIR(st.st_mode);
}

// The staging file beside the cache entries; removed on every way out
// unless it was renamed into place.
class stagingFile {
 public:
  stagingFile() = default;
  stagingFile(const stagingFile&) = delete;
  stagingFile& operator=(const stagingFile&) = delete;
  // Unlinks by path unless moved() cleared it, so the staging file is removed on every failing
  // return.
  ~stagingFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Error create(const std::string& cacheRoot) {
    std::string pattern = hostpath::join(cacheRoot, ".tw-cli-scoop-XXXXXX.download");
    // mkostemps replaces the six X's, keeps the 9-byte ".download" suffix, and creates the file
    // exclusively with close-on-exec.
    int fd = ::mkostemps(pattern.data(), int(std::string_view(".download").size()), O_CLOEXEC);
    if (fd < 0) return scoopContractFailure(cachePathInvalid, "create cache staging file: %v", fs::pathError("open", pattern, errno).text());
    // path_ is set before the close, so the destructor still removes the file when the close
    // fails.
    path_ = pattern;
    // The descriptor is closed at once because the downloader writes to the file by its path.
    if (::close(fd) != 0) return fs::pathError("close", path_, errno);
    return Error();
  }
  const std::string& path() const { return path_; }
  // Called after the rename, when the path names the cache entry and must not be unlinked.
  void moved() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Expected<std::vector<scoopPackageReceipt>> prefetchScoopPlan(const Context& ctx, const scoopPlan& plan,
                                                             const std::string& policy,
                                                             const scoopPayloadDownload& download) {
  std::vector<scoopPackageReceipt> packages;
  // Payloads seed in plan order. The first failure returns at once, and files already renamed into
  // the cache stay there.
  for (const scoopPackagePlan& pkg : plan.Packages) {
    scoopPackageReceipt receipt{pkg.Identity, pkg.Version, {}};
    for (const scoopPayloadPlan& payload : pkg.Payloads) {
      auto seeded = seedScoopPayload(ctx, plan.CacheRoot, payload, policy, download);
      if (!seeded) return seeded.error();
      // Both trailing flags are true because seedScoopPayload only returns a value after its
      // checks passed.
      receipt.Payloads.push_back(scoopPayloadReceipt{payload.ID, seeded->Selected, seeded->Bytes, true, true});
    }
    packages.push_back(std::move(receipt));
  }
  return packages;
}

Expected<scoopPayloadReceipt> seedScoopPayload(const Context& ctx, const std::string& cacheRoot,
                                               const scoopPayloadPlan& payload, const std::string& policy,
                                               const scoopPayloadDownload& download) {
  // Only "required" and "auto" seed; any other value, "none" included, is refused.
  if (policy != "required" && policy != "auto")
    return scoopContractFailure(errorcode::scoopContractInvalid, "prefetch policy %q is invalid", policy);
  if (Error err = prepareScoopCacheRoot(cacheRoot)) return err;
  if (Error err = validateScoopSeedPath(cacheRoot, payload.CachePath)) return err;

  struct stat st;
  // An existing target must be a plain file; lstat sees a link as a link, not as its target.
  if (lstatEntry(payload.CachePath, &st)) {
    if (!S_ISREG(st.st_mode)) return scoopContractFailure(cachePathInvalid, "cache target is not a regular file");
    // A file that fails its hash counts as corrupt and is replaced below.
    if (auto bytes = verifyScoopPayloadFile(payload.CachePath, payload))
      return scoopPayloadReceipt{payload.ID, "admin_proxy:verified-cache", *bytes, true, true};
  } else if (errno != ENOENT) {
    // Any lstat failure other than ENOENT is refused.
    return scoopContractFailure(cachePathInvalid, "inspect cache target: %v",
                                fs::pathError("lstat", payload.CachePath, errno).text());
  }

  stagingFile staging;
  if (Error err = staging.create(cacheRoot)) return err;
  // The caller's function writes into the staging path, and its result names the route taken and
  // the bytes it reports.
  auto fetched = download(ctx, payload.URL, staging.path(), policy);
  if (!fetched) return fetched.error();
  // "required" accepts only an admin proxy route. "auto" accepts exact origin or an admin proxy
  // route and refuses any other name.
  if (policy == "required" && !adminProxyRoute(fetched->Selected))
    return scoopContractFailure("SCOOP_ACCELERATION_REQUIRED", "payload %s selected %q", payload.ID, fetched->Selected);
  if (policy == "auto" && fetched->Selected != downloadcmd::candidateOrigin && !adminProxyRoute(fetched->Selected))
    return scoopContractFailure(errorcode::scoopContractInvalid, "payload %s selected unknown route %q", payload.ID,
                                fetched->Selected);
  auto hashed = verifyScoopPayloadFile(staging.path(), payload);
  if (!hashed) return hashed.error();
  // A reported count of 0 skips this comparison; any other count must equal the bytes hashed, such
  // as 1200 reported against 1200 read.
  if (fetched->Bytes != 0 && fetched->Bytes != *hashed)
    return scoopContractFailure("SCOOP_INTEGRITY_MISMATCH", "payload %s byte count changed", payload.ID);

  // The cache may have changed during the download.
  if (Error err = validateScoopSeedPath(cacheRoot, payload.CachePath)) return err;
  // One unlink that never follows a link and never recurses: a directory
  // swapped in meanwhile is refused, a link is removed itself, and nothing
  // outside the cache is touched.
  if (::unlink(payload.CachePath.c_str()) != 0 && errno != ENOENT)
    return scoopContractFailure(cachePathInvalid, "replace corrupt cache: %v",
                                fs::pathError("remove", payload.CachePath, errno).text());
  // rename replaces the target in one step, so the cache never holds a partial file under the
  // payload's name.
  if (::rename(staging.path().c_str(), payload.CachePath.c_str()) != 0)
    return scoopContractFailure(cachePathInvalid, "seed Scoop cache atomically: %v",
                                fs::pathError("rename", staging.path(), errno).text());
  // From here on, the destructor must leave the file alone.
  staging.moved();
  return scoopPayloadReceipt{payload.ID, fetched->Selected, *hashed, true, true};
}

Error prepareScoopCacheRoot(const std::string& cacheRoot) {
  // The root is made absolute first. An existing root passes only as a real directory, because
  // lstat sees a link as a link.
  auto root = fs::absPath(cacheRoot);
  if (!root) return scoopContractFailure(cachePathInvalid, "resolve cache root: %v", root.error().text());
  struct stat st;
  if (lstatEntry(*root, &st)) {
    if (!S_ISDIR(st.st_mode)) return scoopContractFailure(cachePathInvalid, "cache root is a reparse point or non-directory");
    return Error();
  }
  if (errno != ENOENT)
    return scoopContractFailure(cachePathInvalid, "inspect cache root: %v", fs::pathError("lstat", *root, errno).text());
  // A missing root is created with mode 0700, but only under a real parent directory. EEXIST is
  // tolerated here, and validateScoopSeedPath then checks that the root is a real directory.
  if (!realDirectory(hostpath::parent(*root)))
    return scoopContractFailure(cachePathInvalid, "cache parent must be an existing real directory");
  if (::mkdir(root->c_str(), 0700) != 0 && errno != EEXIST)
    return scoopContractFailure(cachePathInvalid, "create private Scoop cache: %v",
                                fs::pathError("mkdir", *root, errno).text());
  return Error();
}

Error validateScoopSeedPath(const std::string& cacheRoot, const std::string& target) {
  auto root = fs::absPath(cacheRoot);
  if (!root) return scoopContractFailure(cachePathInvalid, "resolve cache root: %v", root.error().text());
  auto path = fs::absPath(target);
  if (!path) return scoopContractFailure(cachePathInvalid, "resolve cache target: %v", path.error().text());
  // The target must lie within the root, compared on absolute paths.
  if (!hostpath::within(*root, *path))
    return scoopContractFailure(cachePathInvalid, "payload cache path escapes the cache root");
  if (!realDirectory(*root)) return scoopContractFailure(cachePathInvalid, "cache root must be an existing real directory");

  // Every directory between the root and the target must be real.
  const std::string relative = path->substr(*root == "/" ? 1 : root->size() + 1);
  std::vector<std::string> elements = split(relative, "/");
  elements.pop_back();
  std::string current = *root;
  for (const std::string& element : elements) {
    // Empty and "." elements, as from doubled slashes, are skipped.
    if (element.empty() || element == ".") continue;
    current = hostpath::join(current, element);
    struct stat st;
    if (!lstatEntry(current, &st)) {
      // A directory that does not exist yet is allowed; lstat of every deeper element then fails
      // with ENOENT as well.
      if (errno == ENOENT) continue;
      return scoopContractFailure(cachePathInvalid, "cache parent contains a reparse point or non-directory");
    }
    if (!S_ISDIR(st.st_mode))
      return scoopContractFailure(cachePathInvalid, "cache parent contains a reparse point or non-directory");
  }

  struct stat st;
  // An existing target must be a regular file; a missing target is fine.
  if (lstatEntry(*path, &st)) {
    if (!S_ISREG(st.st_mode)) return scoopContractFailure(cachePathInvalid, "cache target is a reparse point or non-file");
  } else if (errno != ENOENT) {
    return scoopContractFailure(cachePathInvalid, "inspect cache target: %v", fs::pathError("lstat", *path, errno).text());
  }
  return Error();
}

Expected<std::int64_t> verifyScoopPayloadFile(const std::string& path, const scoopPayloadPlan& payload) {
  const char* const mismatch = "SCOOP_INTEGRITY_MISMATCH";
  auto fd = fs::openRegularFile(path);
  if (!fd) return scoopContractFailure(mismatch, "open payload %s: %v", payload.ID, fd.error().text());
  // Only sha256 and sha512 are known. The algorithm is checked after the open succeeds, so an
  // unopenable file reports a mismatch first.
  const bool sha256 = payload.HashAlgorithm == "sha256";
  if (!sha256 && payload.HashAlgorithm != "sha512")
    return scoopContractFailure("SCOOP_INTEGRITY_UNSUPPORTED", "payload hash algorithm %q is unsupported",
                                payload.HashAlgorithm);
  Sha256 h256;
  Sha512 h512;
  std::int64_t total = 0;
  bool readFailed = false;
  std::vector<char> buf(fs::readChunkSize);
  // The whole file is read with no size cap.
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    total += n;
    if (sha256)
      h256.update({buf.data(), size_t(n)});
    else
      h512.update({buf.data(), size_t(n)});
  }
  const std::string digest = sha256 ? h256.hexDigest() : h512.hexDigest();
  // The hex digest is compared case-insensitively, and a read error is reported as the same hash
  // mismatch.
  if (readFailed || !equalFold(digest, payload.Hash))
    return scoopContractFailure(mismatch, "payload %s hash mismatch", payload.ID);
  // An empty file is refused even when its hash matches.
  if (total == 0) return scoopContractFailure(mismatch, "payload %s is empty", payload.ID);
  return total;
}

downloadcmd::Options scoopPayloadDownloadOptions(const std::string& rawURL, const std::string& output,
                                                 const std::string& policy) {
  downloadcmd::Options opts = downloadcmd::DefaultOptions();
  opts.url = rawURL;
  opts.outputPath = output;
  opts.quiet = true;
  opts.progress = "none";
  opts.events = "none";
  // "required" forces accelerated mode; any other policy, here "auto", lets the engine choose the
  // route.
  opts.mode = policy == "required" ? downloadcmd::modeAccelerated : downloadcmd::modeAuto;
  // A payload's manifest names no size: an answer that never ends stops at
  // this limit instead of filling Scoop's cache.
  opts.timeout = scoopPayloadTimeLimit;
  // The admin URL is set only when the runtime is controlled and names one; otherwise the engine
  // default stays.
  if (scoopRuntimeTargets runtime = scoopRuntimeHealthTargets(); runtime.Controlled && !runtime.Targets.AdminBaseURL.empty())
    opts.adminURL = runtime.Targets.AdminBaseURL;
  return opts;
}

Expected<scoopPayloadDownloadResult> downloadScoopPayload(const Context& ctx, const std::string& rawURL,
                                                          const std::string& output, const std::string& policy) {
  downloadcmd::Result result = downloadcmd::Runner().Run(ctx, scoopPayloadDownloadOptions(rawURL, output, policy),
                                                         discardWriter(), discardWriter());
  // Success returns the route and the bytes; seedScoopPayload checks both against the policy and
  // the hash.
  if (result.status == downloadcmd::statusOK) return scoopPayloadDownloadResult{result.selected, result.bytes};
  // Under "auto" a failure is a native failure; under any other policy it means acceleration was
  // required.
  return scoopContractFailure(policy == "auto" ? "SCOOP_NATIVE_FAILED" : "SCOOP_ACCELERATION_REQUIRED",
                              "payload download failed: %s", result.error);
}

}  // namespace tw
