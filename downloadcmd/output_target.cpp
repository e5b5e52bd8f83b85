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

// Whether `folder` lists this process's descriptors: /proc/self/fd, or the
// fd folder of one of its threads (/proc/thread-self/fd,
// /proc/self/task/TID/fd), which is the "fd" of a folder in /proc/self/task.
bool ownDescriptorFolder(int folder) {
  struct stat here, self;
  if (::fstat(folder, &here) != 0 || ::stat("/proc/self/fd", &self) != 0) return false;
  if (sameFile(here, self)) return true;
  if (here.st_dev != self.st_dev) return false;
  UniqueFd thread = openFolderAt(folder, "..");
  struct stat fdOfThread, tasks, threads;
  if (!thread.valid() || ::fstatat(thread.get(), "fd", &fdOfThread, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(fdOfThread, here))
    return false;
  UniqueFd up = openFolderAt(thread.get(), "..");
  return up.valid() && ::fstat(up.get(), &tasks) == 0 && ::stat("/proc/self/task", &threads) == 0 &&
         sameFile(tasks, threads);
}

// A descriptor's name in such a folder: decimal digits without a leading
// zero, as /proc writes them (it finds nothing under any other).
std::optional<int> descriptorNamed(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::uint64_t fd = 0;
  if (parseUint(name, 10, 31, &fd) != NumError::None) return std::nullopt;
  return int(fd);
}

bool inProc(int folder) {
  struct statfs fsInfo;
  return ::fstatfs(folder, &fsInfo) == 0 && fsInfo.f_type == procFileSystem;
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
  for (int hop = 0; hop < 40; ++hop) {  // the kernel's own bound on links
    size_t slash = rest.find_last_of('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : rest.substr(0, slash);
    const std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    UniqueFd folder = openFolderAt(base.valid() ? base.get() : AT_FDCWD, folderPath.c_str());
    if (!folder.valid() || name.empty()) return t;
    if (ownDescriptorFolder(folder.get())) {
      if (auto fd = descriptorNamed(name)) {
        t.kind = outputTarget::Kind::Descriptor;
        t.descriptor = *fd;
      }
      return t;
    }
    struct stat folderStatus, st;
    if (::fstat(folder.get(), &folderStatus) != 0 ||
        ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return t;
    t.steps.push_back({shown, holdingFolderText(shown), folderStatus, st});
    bool throughLink = false;
    if (S_ISLNK(st.st_mode) && inProc(folder.get())) {
      // /proc's links stand for what they lead to, named or not.
      if (::fstatat(folder.get(), name.c_str(), &st, 0) != 0) return t;
      throughLink = true;
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(folder.get(), name.c_str(), target, sizeof target);
      if (n <= 0 || size_t(n) >= sizeof target) return t;
      rest.assign(target, size_t(n));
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
  return t;
}

}  // namespace tw::downloadcmd
