// Tree removal by descriptors. Each folder is opened with O_NOFOLLOW
// relative to the descriptor of the folder that holds it, and its entries
// are unlinked relative to it, so a folder that someone swaps for a link
// while the walk runs is never entered: the name is removed as the link it
// now is, or the walk fails on it.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/fs.h"

namespace tw::fs {
namespace {

constexpr int kDirectoryOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// A folder that keeps being refilled while it is emptied is given up after
// this many listings; its removal then fails as "directory not empty".
constexpr int kMaxListings = 8;

struct entryStatus {
  bool isDir = false;
  FileIdentity identity;
};

// The status of `name` relative to `dir` (AT_EMPTY_PATH with "": `dir`
// itself), a link not followed; false in *found when nothing is there (or
// a folder on the way is no folder). errno is left for the caller.
bool statusAt(int dir, const char* name, int flags, entryStatus* out, bool* found) {
  struct statx sx;
  *found = false;
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_INO | STATX_UID | STATX_BTIME, &sx) != 0) {
    return errno == ENOENT || errno == ENOTDIR;
  }
  *found = true;
  out->isDir = S_ISDIR(sx.stx_mode);
  out->identity.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->identity.inode = sx.stx_ino;
  out->identity.owner = sx.stx_uid;
  if (sx.stx_mask & STATX_BTIME)
    out->identity.birth = std::int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  return true;
}

// The names in the folder open as `dir` (the descriptor stays open and its
// position is not used: the listing reads a duplicate).
Expected<std::vector<std::string>> listNames(int dir, const std::string& shown) {
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return pathError("open", shown, errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    int errnum = errno;
    ::close(copy);
    return pathError("open", shown, errnum);
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* d = ::readdir(stream)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int readErr = errno;
  ::closedir(stream);
  if (readErr != 0) return pathError("readdirent", shown, readErr);
  return names;
}

// Runs between the walk's meeting a name as a folder and its opening it;
// empty but in the tests.
using Pause = std::function<void(const std::string& shown)>;

Error removeEntryAt(int parent, const std::string& name, const std::string& shown, const Pause& pause);

// Empties the folder open as `dir`: every entry is removed relative to it.
// The first failure is returned once every entry has been tried.
Error emptyDirectory(int dir, const std::string& shown, const Pause& pause) {
  for (int listing = 0; listing < kMaxListings; ++listing) {
    Expected<std::vector<std::string>> names = listNames(dir, shown);
    if (!names) return names.error();
    if (names->empty()) return Error();
    Error first;
    for (const std::string& child : *names) {
      Error err = removeEntryAt(dir, child, joinPath(shown, child), pause);
      if (err && !first) first = err;
    }
    if (first) return first;
  }
  return Error();
}

// Removes the folder `name` of `parent` once it is empty.
Error removeEmptiedAt(int parent, const std::string& name, const std::string& shown) {
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();
  return pathError("unlinkat", shown, errno);
}

// Removes the entry `name` of the folder open as `parent`, and, when it is
// a folder, everything in it. `shown` is its path, for messages only.
Error removeEntryAt(int parent, const std::string& name, const std::string& shown, const Pause& pause) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Error();
  const int unlinkErr = errno;
  if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES) return pathError("unlinkat", shown, unlinkErr);
  if (pause) pause(shown);
  UniqueFd dir(::openat(parent, name.c_str(), kDirectoryOpen));
  if (!dir.valid()) {
    if (errno == ENOENT) return Error();
    if (errno == ENOTDIR || errno == ELOOP) {
      // No folder (any more): what stands there now is removed as itself.
      if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Error();
      return pathError("unlinkat", shown, errno);
    }
    return pathError("open", shown, errno);
  }
  if (Error err = emptyDirectory(dir.get(), shown, pause)) return err;
  return removeEmptiedAt(parent, name, shown);
}

// The folder that holds `path`, opened as given (the caller's own path), and
// the last element of `path`. An element "." or ".." or the root itself
// cannot be removed: "remove PATH: invalid argument".
struct ParentAndName {
  UniqueFd parent;
  std::string name;
  bool missing = false;
};

Expected<ParentAndName> openParent(const std::string& path) {
  const std::string name = baseName(path);
  if (name == "." || name == ".." || name == "/" || name.empty()) return pathError("remove", path, EINVAL);
  ParentAndName out;
  out.name = name;
  const std::string parent = dirName(path);
  out.parent.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!out.parent.valid()) {
    if (errno != ENOENT) return pathError("open", parent, errno);
    out.missing = true;
  }
  return out;
}

}  // namespace

Error removeAll(const std::string& path) { return detail::removeAllPausing(path, nullptr); }

Error detail::removeAllPausing(const std::string& path, const std::function<void(const std::string&)>& pause) {
  if (path.empty()) return Error();
  Expected<ParentAndName> at = openParent(path);
  if (!at) return at.error();
  if (at->missing) return Error();
  return removeEntryAt(at->parent.get(), at->name, path, pause);
}

Expected<FileIdentity> directoryIdentity(const std::string& path) {
  entryStatus st;
  bool found = false;
  if (!statusAt(AT_FDCWD, path.c_str(), 0, &st, &found) || !found) return pathError("lstat", path, found ? errno : ENOENT);
  if (!st.isDir) return newError(path + ": not a directory");
  return st.identity;
}

Expected<bool> isSameDirectory(const std::string& path, const FileIdentity& identity) {
  entryStatus st;
  bool found = false;
  if (!statusAt(AT_FDCWD, path.c_str(), 0, &st, &found)) return pathError("lstat", path, errno);
  return found && st.isDir && st.identity == identity;
}

Error removeAllIfSame(const std::string& path, const FileIdentity& identity) {
  if (path.empty()) return Error();
  Expected<ParentAndName> at = openParent(path);
  if (!at) return at.error();
  if (at->missing) return Error();
  UniqueFd dir(::openat(at->parent.get(), at->name.c_str(), kDirectoryOpen));
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Error();  // not that folder
    return pathError("open", path, errno);
  }
  entryStatus st;
  bool found = false;
  if (!statusAt(dir.get(), "", AT_EMPTY_PATH, &st, &found) || !found) return pathError("stat", path, errno);
  if (st.identity != identity) return Error();  // the name stands for another folder now
  if (Error err = emptyDirectory(dir.get(), path, nullptr)) return err;
  return removeEmptiedAt(at->parent.get(), at->name, path);
}

}  // namespace tw::fs
