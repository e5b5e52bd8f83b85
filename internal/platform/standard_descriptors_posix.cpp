#include "platform/standard_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strconv.h"

namespace tw {
namespace {

// Written once at start, before any other thread runs; read without a lock.
std::optional<std::vector<int>>& startRecord() {
  static std::optional<std::vector<int>> record;
  return record;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The open descriptors from `lowest` up, from the process's own listing,
// without the one the listing itself holds. Without /proc no name of the
// form /dev/fd/N resolves either, so none is listed.
std::vector<int> openDescriptorsFrom(int lowest) {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    std::uint64_t fd = 0;
    if (parseUint(entry->d_name, 10, 31, &fd) != NumError::None) continue;  // "." and ".."
    if (int(fd) >= lowest && int(fd) != own) fds.push_back(int(fd));
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

Error openClosedStandardDescriptors() {
  std::vector<int> open;
  for (int fd = 0; fd <= 2; ++fd) {
    if (isOpen(fd)) {
      open.push_back(fd);
      continue;
    }
    // The lower numbers are open by now, so the lowest free one is `fd`.
    // Read and write both, as the stream may be used either way; without
    // O_CLOEXEC, as a standard stream is handed on to children.
    int opened;
    while ((opened = ::open("/dev/null", O_RDWR)) < 0 && errno == EINTR) {
    }
    if (opened < 0) return errorf("standard descriptor %d is closed: %w", fd, fs::pathError("open", "/dev/null", errno));
    if (opened != fd) {
      ::close(opened);
      return errorf("standard descriptor %d is closed: /dev/null opened as %d", fd, opened);
    }
  }
  // Listed once the standard three are taken, so the listing's own
  // descriptor is above them.
  std::vector<int> above = openDescriptorsFrom(3);
  open.insert(open.end(), above.begin(), above.end());
  startRecord() = std::move(open);
  return Error();
}

bool openAtStart(int fd) {
  const auto& record = startRecord();
  if (!record) return true;
  return std::binary_search(record->begin(), record->end(), fd);
}

bool ownDescriptorHolds(dev_t dev, ino_t ino, int except) {
  if (!startRecord()) return false;
  for (int fd : openDescriptorsFrom(0)) {
    struct stat st;
    if (fd == except || openAtStart(fd) || ::fstat(fd, &st) != 0) continue;
    if (st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

}  // namespace tw
