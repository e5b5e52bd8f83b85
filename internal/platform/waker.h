// An eventfd that a context's cancel hook pokes to wake a poll loop:
//
//   Waker waker;
//   Context::CancelHook hook = ctx.onCancel([&waker] { waker.wake(); });
//   pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
//
// When no eventfd could be made, fd() is -1 (poll ignores it): the loop
// must then bound its wait and look at the context itself.
#pragma once

#include "platform/unique_fd.h"

namespace tw {

class Waker {
 public:
  Waker();
  int fd() const { return fd_.get(); }
  void wake();
  void drain();

 private:
  UniqueFd fd_;
};

}  // namespace tw
