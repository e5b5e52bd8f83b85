#include "downloadcmd/output_target.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/strconv.h"

namespace tw::downloadcmd {
namespace {

constexpr long procFileSystem = 0x9fa0;  // PROC_SUPER_MAGIC

UniqueFd openFolderAt(int at, const char* path) {
  return UniqueFd(::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool inProc(int folder) {
  struct statfs fsInfo;
  return ::fstatfs(folder, &fsInfo) == 0 && fsInfo.f_type == procFileSystem;
}

// Whether `folder` lists this process's descriptors: the "fd" folder of
// this process or of one of its threads, in whichever mount of procfs
// (/proc/self/fd, /proc/thread-self/fd, /proc/PID/task/TID/fd, the same
// under a second mount). That mount's own "self" tells which process is
// this one: the folder is ROOT/self/fd, or the "fd" of a folder in
// ROOT/self/task.
bool ownDescriptorFolder(int folder) {
  struct stat here, st;
  if (!inProc(folder) || ::fstat(folder, &here) != 0) return false;
  UniqueFd up = openFolderAt(folder, "..");
  UniqueFd upper = up.valid() ? openFolderAt(up.get(), "..") : UniqueFd();
  if (!upper.valid()) return false;
  if (::fstatat(upper.get(), "self/fd", &st, 0) == 0 && sameFile(st, here)) return true;
  // A thread's: `up` is its folder, `upper` the tasks of its process.
  struct stat fdOfThread, tasks;
  if (::fstatat(up.get(), "fd", &fdOfThread, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(fdOfThread, here) ||
      ::fstat(upper.get(), &tasks) != 0)
    return false;
  UniqueFd process = openFolderAt(upper.get(), "..");
  UniqueFd root = process.valid() ? openFolderAt(process.get(), "..") : UniqueFd();
  return root.valid() && ::fstatat(root.get(), "self/task", &st, 0) == 0 && sameFile(st, tasks);
}

// A descriptor's name in such a folder: decimal digits without a leading
// zero, as /proc writes them (it finds nothing under any other).
std::optional<int> descriptorNamed(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::uint64_t fd = 0;
  if (parseUint(name, 10, 31, &fd) != NumError::None) return std::nullopt;
  return int(fd);
}

// The folder that holds `path` as text, for messages ("." for a bare name).
std::string holdingFolderText(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

outputTarget resolveOutputTarget(const std::string& path) {
  outputTarget t;
  if (path.empty()) return t;
  if (path.back() == '/') {
    // Only a folder takes a trailing slash; the open refuses it.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) t.kind = outputTarget::Kind::Directory;
    return t;
  }
  UniqueFd base;  // the folder a relative link's target is found from
  std::string rest = path, shown = path;
  std::string target;  // a link's text; on the heap, as a path may take PATH_MAX
  for (int links = 0;;) {
    size_t slash = rest.find_last_of('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : rest.substr(0, slash);
    const std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    UniqueFd folder = openFolderAt(base.valid() ? base.get() : AT_FDCWD, folderPath.c_str());
    if (!folder.valid() || name.empty()) return t;
    if (name != "." && name != ".." && ownDescriptorFolder(folder.get())) {
      if (auto fd = descriptorNamed(name)) {
        t.kind = outputTarget::Kind::Descriptor;
        t.descriptor = *fd;
      } else {
        t.error = ENOENT;  // /proc finds nothing under it, and makes nothing
      }
      return t;
    }
    struct stat folderStatus, st;
    if (::fstat(folder.get(), &folderStatus) != 0) return t;
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing can be made in a folder of /proc.
      const int e = errno;
      if (inProc(folder.get())) t.error = e;
      return t;
    }
    t.steps.push_back({shown, holdingFolderText(shown), folderStatus, st});
    bool throughLink = false;
    if (S_ISLNK(st.st_mode) && inProc(folder.get())) {
      // /proc's links stand for what they lead to, named or not.
      if (::fstatat(folder.get(), name.c_str(), &st, 0) != 0) {
        t.error = errno;
        return t;
      }
      throughLink = true;
    } else if (S_ISLNK(st.st_mode)) {
      // The kernel follows 40 links on one name, and refuses the 41st.
      if (links == 40) {
        t.error = ELOOP;
        return t;
      }
      ++links;
      target.resize(PATH_MAX);
      ssize_t n = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
      if (n <= 0 || size_t(n) >= target.size()) return t;
      rest.assign(target, 0, size_t(n));
      // A trailing slash asks for a folder, which the open refuses anyway.
      while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
      if (rest == "/") rest = "/.";
      if (rest.front() == '/') {
        base.reset();
        shown = rest;
      } else {
        base = std::move(folder);
        shown = holdingFolderText(shown) + "/" + rest;
      }
      continue;
    }
    t.kind = S_ISREG(st.st_mode)   ? outputTarget::Kind::Regular
             : S_ISDIR(st.st_mode) ? outputTarget::Kind::Directory
                                   : outputTarget::Kind::Special;
    t.folder = std::move(folder);
    t.name = name;
    t.throughLink = throughLink;
    t.entry = st;
    return t;
  }
}

}  // namespace tw::downloadcmd
