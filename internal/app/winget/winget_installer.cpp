// The verified fetch of one selected installer and its hand-off to WinGet's
// temporary download path.
#include "app/winget/winget_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "app/winget/winget_download.h"
#include "app/winget/winget_file_checks.h"
#include "platform/context.h"
#include "platform/fs.h"
#include "platform/host_path.h"

namespace tw {

Error wingetCopyOwned(const Context& ctx, const std::string& root, const std::string& source,
                      const std::string& destination, const std::string& expected) {
  // The link check comes before the lstat, so an existing destination is never examined through a
  // linked directory.
  if (Error err = wingetNoLinks(root, destination)) return err;
  struct stat st;
  Expected<bool> exists = wingetLstat(destination, &st);
  if (!exists) return exists.error();
  // An existing regular file that already hashes to `expected` is kept as it is. A hash that fails
  // for any reason other than the end of ctx counts as different bytes. Non-empty different bytes
  // are preserved and refused, and only an empty file is unlinked, so that the exclusive create
  // below can succeed.
  if (*exists) {
    if (!S_ISREG(st.st_mode)) return newError("preserve a non-regular native cache object");
    Expected<std::string> hash = wingetFileHash(ctx, destination);
    if (!hash && wingetContextEnded(ctx, hash.error())) return hash.error();
    if (hash && *hash == expected) return Error();
    if (st.st_size > 0) return newError("preserve an existing native cache object with different bytes");
    if (::unlink(destination.c_str()) != 0) return fs::pathError("remove", destination, errno);
  }
  if (Error err = fs::mkdirAll(hostpath::parent(destination), 0700)) return err;

  // From here on only the file this call creates is ever removed.
  if (Error err = fs::copyToNewFile(ctx, source, destination, 0600)) return err;
  // The placed copy is hashed again, and on a mismatch or failed hash it is unlinked: this call
  // created it, so nothing foreign is removed.
  Expected<std::string> hash = wingetFileHash(ctx, destination);
  if (!hash || *hash != expected) {
    ::unlink(destination.c_str());
    if (!hash && wingetContextEnded(ctx, hash.error())) return hash.error();
    return newError("native cache copy failed its original SHA256");
  }
  return Error();
}

Error prefetchWingetInstaller(const Context& ctx, const std::string& root, wingetInstallerSelection& selection) {
  if (Error err = wingetNoLinks(root, selection.cache)) return err;
  struct stat st;
  Expected<bool> cached = wingetLstat(selection.cache, &st);
  if (!cached) return cached.error();
  // Existing non-empty bytes in the cache must be a regular file holding the expected hash; an
  // empty or missing cache entry passes and is handled by wingetCopyOwned below.
  if (*cached && st.st_size > 0) {
    // Bytes already there must be the expected ones; they stay, and the
    // installer is still fetched so the operation owns a verified copy.
    bool expectedBytes = false;
    if (S_ISREG(st.st_mode)) {
      Expected<std::string> hash = wingetFileHash(ctx, selection.cache);
      if (!hash && wingetContextEnded(ctx, hash.error())) return hash.error();
      expectedBytes = hash && *hash == selection.SHA256;
    }
    if (!expectedBytes) return newError("preserve foreign or corrupt native cache bytes");
  }

  // The stage file is named "original-" plus a random suffix in root, the engine report goes to
  // root/auto-<SHA256>, and the transfer is capped at 8 GiB.
  Expected<wingetVerifiedDownload> fetched = runWingetVerifiedDownload(
      ctx, root, "original-", selection.url, selection.SHA256, hostpath::join(root, "auto-" + selection.SHA256),
      wingetInstallerLimit,
      {"automatic downloader could not route the selected original",
       "automatic downloader returned no valid successful receipt",
       "automatic downloader produced no regular original", "automatic download failed the native manifest SHA256"});
  if (!fetched) return fetched.error();
  // The verified artifact sits beside its stage file, so the move is a rename inside root.
  std::string artifact = fetched->stage.path() + ".verified";
  if (Error err = fetched->moveTo(artifact)) return err;

  // The selection records the artifact and receipt before the cache copy, so they stay set even
  // when wingetCopyOwned then fails.
  selection.artifact = artifact;
  selection.Download = fetched->record;
  // When the cache already held the expected bytes, this returns without copying.
  return wingetCopyOwned(ctx, root, artifact, selection.cache, selection.SHA256);
}

}  // namespace tw
