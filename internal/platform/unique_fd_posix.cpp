/*
 * Closes the descriptor a UniqueFd owns: a move hands it over (a self-move does nothing), reset
 * closes silently, close returns errno.
 */
#include "platform/unique_fd.h"

#include <cerrno>
#include <unistd.h>

namespace tw {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace tw
