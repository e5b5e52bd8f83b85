// The watchdog's process operations on Linux: pidfds for the owner wait,
// process groups for the tree kill.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app/service/paths.h"
#include "app/scoop/runtime_watchdog.h"
#include "platform/format.h"
#include "platform/fs.h"

namespace tw {

// When pidfd_open fails with ESRCH, the result is a handle marked gone rather than an error, so a
// watch begun after the owner died counts it as exited.
Expected<watchedProcess> watchedProcess::open(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  watchedProcess p;
  if (fd < 0 && errno == ESRCH) {
    p.gone_ = true;
    return p;
  }
  if (fd < 0) return fs::syscallError(tw::format("open process %d", pid), errno);
  p.fd_ = fd;
  return p;
}

watchedProcess& watchedProcess::operator=(watchedProcess&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the other's is taken, and the source is left at -1 so
    // its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    gone_ = o.gone_;
    o.fd_ = -1;
  }
  return *this;
}

watchedProcess::~watchedProcess() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<bool> watchedProcess::waitExit(std::chrono::milliseconds timeout) {
  if (gone_) return true;
  if (fd_ < 0) return newError("wait: no process is open");
  pollfd p{fd_, POLLIN, 0};
  // A pidfd polls readable once its process exits, so a timeout yields false, and an interrupted
  // poll also yields false for the caller to poll again.
  int r = ::poll(&p, 1, int(timeout.count()));
  if (r < 0) {
    if (errno == EINTR) return false;
    return fs::syscallError("wait", errno);
  }
  // An error or invalid-handle flag counts as a failure rather than an exit.
  if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return newError("wait: the process handle is invalid");
  return r > 0;
}

Error killWindowsProcessTree(pid_t pid) {
  // kill(-1) would reach every process this user may signal.
  if (pid <= 1) return newError(tw::format("kill process group %d: invalid process id", pid));
  // The negative id signals the whole group led by pid, e.g. 4321 becomes kill(-4321, SIGKILL).
  if (::kill(-pid, SIGKILL) != 0) return wrapError(tw::format("kill process group %d", pid), fs::errnoError(errno));
  return Error();
}

Expected<proc::Child> startRuntimeWatchdog(const std::string& runtimeDir) {
  auto self = currentExecutablePath();
  if (!self) return self.error();
  proc::Command cmd;
  cmd.name = *self;
  // These three words are the hidden entry name, this process's id and the directory, the two
  // arguments parseRuntimeWatchdogArgs accepts after the name.
  cmd.args = {"__runtime-watchdog", std::to_string(::getpid()), runtimeDir};
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Null;
  cmd.err.mode = proc::Output::Mode::Null;
  // Its own group: an interrupt at the terminal does not reach it.
  cmd.newProcessGroup = true;
  return proc::start(cmd);
}

}  // namespace tw
