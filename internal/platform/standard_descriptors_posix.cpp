#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/format.h"
#include "platform/fs.h"

namespace tw {

Error openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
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
  return Error();
}

}  // namespace tw
