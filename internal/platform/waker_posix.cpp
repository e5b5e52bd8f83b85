/*
 * Wraps a nonblocking eventfd: wake adds one to its counter so poll sees it readable, and drain
 * reads the counter back to zero.
 */
#include "platform/waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tw {

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::wake() {
  uint64_t one = 1;
  if (fd_.valid()) (void)!::write(fd_.get(), &one, sizeof one);
}

void Waker::drain() {
  uint64_t value;
  if (fd_.valid()) (void)!::read(fd_.get(), &value, sizeof value);
}

}  // namespace tw
