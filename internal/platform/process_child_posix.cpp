// Child: a started program that the caller waits for, signals, or leaves to
// the destructor (kill and reap).
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "platform/format.h"
#include "platform/process_posix.h"

namespace tw::proc {

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      group_(std::exchange(o.group_, false)),
      waited_(std::exchange(o.waited_, false)),
      status_(std::exchange(o.status_, Error())) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));  // ends the current child, if any, on return
    std::swap(pid_, o.pid_);
    std::swap(pidfd_, o.pidfd_);
    std::swap(group_, o.group_);
    std::swap(waited_, o.waited_);
    std::swap(status_, o.status_);
  }
  return *this;
}

Child::~Child() {
  if (running()) {
    detail::sendSignal(pid_, pidfd_, group_, SIGKILL);
    int status;
    detail::reap(pid_, &status, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

namespace {

// Records the end of a child; `r` is what waitpid returned.
void settle(pid_t r, int status, bool* waited, Error* result) {
  *waited = true;
  *result = r > 0 ? detail::exitErrorFromStatus(status) : detail::syscallError("wait", errno);
}

}  // namespace

Error Child::wait(const Context& ctx) {
  if (waited_) return status_;
  if (pid_ <= 0) return newError("wait: the child was not started");
  detail::Waker waker;
  Context::CancelHook onCancel = ctx.onCancel([&waker] { waker.wake(); });
  while (true) {
    if (Error err = ctx.err()) return err;
    if (pidfd_ < 0 || waker.fd() < 0) {
      // No descriptor to sleep on: look every few milliseconds.
      if (tryWait(nullptr)) return status_;
      ctx.waitFor(std::chrono::milliseconds(10));
      continue;
    }
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    if (::poll(fds, 2, pollMillisUntil(ctx.deadline(), -1)) < 0 && errno != EINTR)
      return detail::syscallError("poll", errno);
    if (fds[1].revents) waker.drain();
    if (fds[0].revents) {
      int status = 0;
      pid_t r = detail::reap(pid_, &status, 0);
      settle(r, status, &waited_, &status_);
      return status_;
    }
  }
}

bool Child::tryWait(Error* status) {
  if (!waited_) {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = detail::reap(pid_, &st, WNOHANG);
    if (r == 0) return false;
    settle(r, st, &waited_, &status_);
  }
  if (status) *status = status_;
  return true;
}

void Child::signal(int sig) {
  if (running()) detail::sendSignal(pid_, pidfd_, group_, sig);
}

Expected<Child> start(const Command& cmd) {
  // Nothing copies a started child's output, so a writer must be backed by a
  // descriptor that the child can take over.
  auto copied = [](const Output& o) {
    return o.mode == Output::Mode::Capture ||
           (o.mode == Output::Mode::ToWriter && (o.writer == nullptr || o.writer->fd() < 0));
  };
  if (cmd.input == Command::Input::Data || copied(cmd.out) || copied(cmd.err))
    return newError("exec: a started child takes only inherited, discarded or descriptor streams");
  auto spawned = detail::spawnChild(cmd);
  if (!spawned) return spawned.error();
  Child child;
  child.pid_ = spawned->pid;
  child.pidfd_ = spawned->pidfd.release();
  child.group_ = cmd.newProcessGroup;
  return child;
}

}  // namespace tw::proc
