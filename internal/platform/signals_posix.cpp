// SIGINT, SIGTERM and SIGHUP through a self-pipe: the handler writes the
// signal's number, a watcher thread reads it and decides (signals.cpp).
// SIGTSTP and SIGCONT, the job control around the changes that live, take
// the same pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace tw::signals {
namespace {

std::atomic<int> signalPipeWrite{-1};
std::atomic<unsigned> continues{0};

bool sendToWatcher(int sig) {
  int fd = signalPipeWrite.load();
  unsigned char byte = static_cast<unsigned char>(sig);
  return fd >= 0 && ::write(fd, &byte, 1) == 1;
}

void onSignal(int sig) {
  int saved = errno;
  if (sendToWatcher(sig)) signals::detail::noteRaised();
  errno = saved;
}

// Job control is no signal the end of a foreground child waits to see decided.
void onJobControlSignal(int sig) {
  int saved = errno;
  if (sig == SIGCONT) continues.fetch_add(1);
  (void)sendToWatcher(sig);
  errno = saved;
}

Kind kindOf(int sig) {
  switch (sig) {
    case SIGINT: return Kind::Interrupt;
    case SIGTERM: return Kind::Terminate;
    case SIGHUP: return Kind::HangUp;
    default: return Kind::None;
  }
}

int numberOf(Kind kind) {
  switch (kind) {
    case Kind::Interrupt: return SIGINT;
    case Kind::Terminate: return SIGTERM;
    case Kind::HangUp: return SIGHUP;
    case Kind::None: break;
  }
  return SIGTERM;
}

void watch(int readEnd) {
  while (true) {
    pollfd fd{readEnd, POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char byte;
    ssize_t n = ::read(readEnd, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (byte == SIGTSTP) detail::stopRequested();
    else if (byte == SIGCONT) detail::continued();
    else if (Kind kind = kindOf(byte); kind != Kind::None) detail::deliver(kind);
  }
}

bool ignoredNow(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void setDisposition(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

// Which of the ignored signals this process found at their default, and
// the mask it was started with.
struct changedDispositions {
  bool brokenPipe = false;
  bool fileSize = false;
  sigset_t callerMask;
};

const changedDispositions& commandDispositions() {
  static const changedDispositions changed = [] {
    changedDispositions c;
    sigemptyset(&c.callerMask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &c.callerMask);
    c.brokenPipe = !ignoredNow(SIGPIPE);
    c.fileSize = !ignoredNow(SIGXFSZ);
    setDisposition(SIGPIPE, SIG_IGN);
    setDisposition(SIGXFSZ, SIG_IGN);
    if (ignoredNow(SIGCHLD)) setDisposition(SIGCHLD, SIG_DFL);
    return c;
  }();
  return changed;
}

}  // namespace

void setCommandDispositions() { (void)commandDispositions(); }

void callerSignalMask(sigset_t* set) { *set = commandDispositions().callerMask; }

void addChangedDispositions(sigset_t* set) {
  const changedDispositions& changed = commandDispositions();
  if (changed.brokenPipe) sigaddset(set, SIGPIPE);
  if (changed.fileSize) sigaddset(set, SIGXFSZ);
}

Error install() {
  if (signalPipeWrite.load() >= 0) return Error();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fs::syscallError("pipe", errno);
  if (Error err = startDetachedThread([readEnd = fds[0]] { watch(readEnd); })) {
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  signalPipeWrite.store(fds[1]);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) {
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = sig == SIGTSTP || sig == SIGCONT ? onJobControlSignal : onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(sig, &action, nullptr) != 0) return fs::syscallError("sigaction", errno);
  }
  return Error();
}

namespace detail {

void forward(pid_t pid, bool group, Kind kind) {
  if (pid <= 0) return;
  ::kill(group ? -pid : pid, numberOf(kind));
}

void endProcess(Kind kind) {
  int sig = numberOf(kind);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(exitStatus(kind));
}

// The stop's default action, taken on this thread (raise), stops the whole
// process; the handler is back once it is continued. In an orphaned
// process group the kernel drops the stop, and this returns at once.
void stopProcess() {
  struct sigaction byDefault {}, handler {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  if (::sigaction(SIGTSTP, &byDefault, &handler) != 0) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGTSTP);
  ::sigaction(SIGTSTP, &handler, nullptr);
}

bool mayUseTerminal(int fd) {
  if (fd < 0 || !::isatty(fd)) return true;
  // Not this process's controlling terminal (or none): no job control.
  pid_t foreground = ::tcgetpgrp(fd);
  if (foreground < 0 || foreground == ::getpgrp()) return true;
  if (ignoredNow(SIGTTOU)) return true;
  sigset_t blocked;
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGTTOU);
}

void stopForTerminal() { ::kill(-::getpgrp(), SIGTTOU); }

bool mayWriteTerminal(int fd) {
  if (mayUseTerminal(fd)) return true;
  termios modes{};
  return ::tcgetattr(fd, &modes) != 0 || (modes.c_lflag & TOSTOP) == 0;
}

unsigned continuesSeen() { return continues.load(); }

TerminalStopsBlocked::TerminalStopsBlocked() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTTOU);
  sigaddset(&stops, SIGTTIN);
  ::pthread_sigmask(SIG_BLOCK, &stops, &saved_);
}

TerminalStopsBlocked::~TerminalStopsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace detail

}  // namespace tw::signals
