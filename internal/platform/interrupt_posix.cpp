// SIGINT through a self-pipe: the handler only writes one byte, a helper
// thread reads it and calls the callback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/fs.h"
#include "platform/interrupt.h"

namespace tw {
namespace {

// The write end of the active scope's pipe; -1 when none is active.
std::atomic<int> interruptPipe{-1};

// Runs in signal context, so it only loads an atomic and calls write(2); errno is saved and
// restored so the interrupted code sees its own value. The pipe is non-blocking, so a full pipe
// drops the byte rather than blocking the handler, and a byte already queued still wakes the
// reader.
void onSignal(int) {
  int saved = errno;
  int fd = interruptPipe.load();
  if (fd >= 0) {
    char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

// The signal pipe carries interrupts from the handler; the stop pipe carries the destructor's
// request to end the reader thread.
struct InterruptScope::State {
  int readEnd = -1;
  int writeEnd = -1;
  int stopRead = -1;
  int stopWrite = -1;
  struct sigaction previous {};
  std::thread reader;
};

InterruptScope::InterruptScope(std::function<void()> onInterrupt) {
  auto state = std::make_unique<State>();
  int sigPipe[2], stopPipe[2];
  if (::pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    err_ = fs::syscallError("pipe", errno);
    return;
  }
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    err_ = fs::syscallError("pipe", errno);
    ::close(sigPipe[0]);
    ::close(sigPipe[1]);
    return;
  }
  state->readEnd = sigPipe[0];
  state->writeEnd = sigPipe[1];
  state->stopRead = stopPipe[0];
  state->stopWrite = stopPipe[1];
  int expected = -1;
  // Claims the process-wide slot only when it holds -1, so a second live scope fails here and the
  // first keeps its pipe.
  if (!interruptPipe.compare_exchange_strong(expected, state->writeEnd)) {
    err_ = newError("an interrupt scope is already active");
  } else {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &state->previous) != 0) {
      err_ = fs::syscallError("sigaction", errno);
      interruptPipe.store(-1);
    }
  }
  if (err_) {
    for (int fd : {state->readEnd, state->writeEnd, state->stopRead, state->stopWrite}) ::close(fd);
    return;
  }
  State* s = state.get();
  // The raw pointer stays valid because state_ owns the State and the destructor joins this thread
  // before the State is freed.
  s->reader = std::thread([s, onInterrupt = std::move(onInterrupt)] {
    while (true) {
      pollfd fds[2] = {{s->readEnd, POLLIN, 0}, {s->stopRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop request ends the loop even when an interrupt is pending too.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        char buf[64];
        // Drains every queued byte, so several quick Ctrl-C presses give one callback; the
        // non-blocking read ends with EAGAIN.
        while (::read(s->readEnd, buf, sizeof buf) > 0) {
        }
        if (onInterrupt) onInterrupt();
      }
    }
  });
  state_ = std::move(state);
}

InterruptScope::~InterruptScope() {
  if (!state_) return;
  ::sigaction(SIGINT, &state_->previous, nullptr);
  // After the previous disposition is back, new SIGINTs no longer reach onSignal, and the slot is
  // freed for a later scope.
  interruptPipe.store(-1);
  char byte = 1;
  (void)!::write(state_->stopWrite, &byte, 1);
  if (state_->reader.joinable()) state_->reader.join();
  for (int fd : {state_->readEnd, state_->writeEnd, state_->stopRead, state_->stopWrite}) ::close(fd);
}

}  // namespace tw
