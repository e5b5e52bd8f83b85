// run(): one poll loop on the calling thread feeds standard input, collects or
// copies the output streams, watches the child through its pidfd and kills it
// when the context ends or a capture outgrows its limit.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/process_posix.h"
#include "platform/signals.h"

namespace tw::proc {
namespace {

using detail::UniqueFd;

// How often a running child is looked at for a stop.
constexpr int stopLookMillis = 500;

// One output stream the parent reads.
struct Sink {
  const char* label;
  const Output* output;
  std::string* capture;
  UniqueFd fd;
};

class RunLoop {
 public:
  RunLoop(const Context& ctx, const Command& cmd, detail::Spawned& sp, Result& res, std::vector<char>& buffer)
      : ctx_(ctx),
        cmd_(cmd),
        pid_(sp.pid),
        pidfd_(std::move(sp.pidfd)),
        input_(std::move(sp.stdinPipe)),
        out_{"stdout", &cmd.out, &res.out, std::move(sp.outPipe)},
        err_{"stderr", &cmd.err, &res.err, std::move(sp.errPipe)},
        buf_(buffer) {
    if (input_.valid() && cmd.inputData.empty()) input_.reset();
  }

  Error run();

 private:
  void checkContext();
  void checkStopped();
  void kill();
  void onExit(int status);
  // The child is gone without a status for us (reaped elsewhere): its end
  // is unknown, which is no success.
  void onLost(int err);
  void writeInput();
  void readSink(Sink& s, bool untilEmpty);
  void deliver(Sink& s, const char* data, size_t n);
  Error result() const;

  const Context& ctx_;
  const Command& cmd_;
  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd input_;
  size_t inputSent_ = 0;
  Sink out_, err_;

  bool reaped_ = false;
  int status_ = 0;
  // Since when the child has been seen stopped, and whether this stop was
  // reported.
  std::optional<std::chrono::steady_clock::time_point> stoppedSince_;
  bool stopReported_ = false;
  bool contextSeen_ = false;
  bool killedForContext_ = false;
  // After a kill of our own, output still held open by descendants is not
  // waited for once the child itself is gone.
  bool abandon_ = false;
  // Where the output streams are read into.
  std::vector<char>& buf_;
  Error limitErr_;
  Error lostErr_;
  Error copyErr_;
};

Error RunLoop::run() {
  detail::Waker waker;
  Context::CancelHook onCancel = ctx_.onCancel([&waker] { waker.wake(); });
  while (true) {
    checkContext();
    if (!reaped_ && !pidfd_.valid()) {
      int status;
      pid_t r = detail::reap(pid_, &status, WNOHANG);
      if (r == pid_) onExit(status);
      else if (r < 0) onLost(errno);
    }
    if (reaped_ && abandon_) {
      readSink(out_, true);
      readSink(err_, true);
    }
    if (reaped_ && !out_.fd.valid() && !err_.fd.valid()) break;

    pollfd fds[5];
    int n = 0;
    int wakeAt = -1, pidAt = -1, inAt = -1, outAt = -1, errAt = -1;
    if (waker.fd() >= 0) fds[wakeAt = n++] = {waker.fd(), POLLIN, 0};
    if (!reaped_ && pidfd_.valid()) fds[pidAt = n++] = {pidfd_.get(), POLLIN, 0};
    if (input_.valid()) fds[inAt = n++] = {input_.get(), POLLOUT, 0};
    if (out_.fd.valid()) fds[outAt = n++] = {out_.fd.get(), POLLIN, 0};
    if (err_.fd.valid()) fds[errAt = n++] = {err_.fd.get(), POLLIN, 0};
    // Without a pidfd or a waker the loop looks again every few milliseconds;
    // while the child runs, it looks whether it is stopped every so often.
    bool watched = waker.fd() >= 0 && (reaped_ || pidfd_.valid());
    // Until the context's end has been handled, its deadline wakes the poll.
    int timeout = !watched ? 10 : reaped_ ? -1 : stopLookMillis;
    if (!contextSeen_) timeout = pollMillisUntil(ctx_.deadline(), timeout);
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      int pollErr = errno;
      if (pollErr == EINTR) continue;
      // Cannot watch any more: end the child and give up on its streams.
      kill();
      if (!reaped_) {
        int status = 0;
        detail::reap(pid_, &status, 0);
        onExit(status);
      }
      out_.fd.reset();
      err_.fd.reset();
      if (!copyErr_) copyErr_ = detail::syscallError("poll", pollErr);
      break;
    }
    if (wakeAt >= 0 && fds[wakeAt].revents) waker.drain();
    checkStopped();
    if (pidAt >= 0 && fds[pidAt].revents) {
      int status;
      if (detail::reap(pid_, &status, 0) == pid_) onExit(status);
      else onLost(errno);
    }
    if (inAt >= 0 && fds[inAt].revents) writeInput();
    if (outAt >= 0 && fds[outAt].revents) readSink(out_, false);
    if (errAt >= 0 && fds[errAt].revents) readSink(err_, false);
  }
  return result();
}

void RunLoop::checkContext() {
  if (contextSeen_ || !ctx_.done()) return;
  contextSeen_ = true;
  abandon_ = true;
  if (!reaped_) {
    kill();
    killedForContext_ = true;
  } else if (cmd_.newProcessGroup && (out_.fd.valid() || err_.fd.valid())) {
    // The leader is gone but its group still holds our pipes.
    ::kill(-pid_, SIGKILL);
  }
}

// A child that stays stopped is reported, once a stop: nothing waits on
// it in silence. A stop of a whole job (Ctrl-Z) stops this process as well
// within a moment, and is over once it is continued; a child in a group of
// its own that uses the terminal, or one stopped by a signal from outside,
// stays stopped until someone continues it.
void RunLoop::checkStopped() {
  if (reaped_) return;
  siginfo_t info{};
  const bool stopped = ::waitid(P_PID, pid_, &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_ &&
                       info.si_code == CLD_STOPPED;
  const auto now = std::chrono::steady_clock::now();
  if (!stopped) {
    stoppedSince_.reset();
    stopReported_ = false;
    return;
  }
  if (!stoppedSince_) stoppedSince_ = now;
  if (stopReported_ || now - *stoppedSince_ < std::chrono::milliseconds(stopLookMillis)) return;
  stopReported_ = true;
  const char* abbreviation = ::sigabbrev_np(info.si_status);
  const std::string signal = abbreviation ? std::string("SIG") + abbreviation : format("signal %d", info.si_status);
  (void)standardError().write(format("tw-cli: %s (pid %d) is stopped by %s; tw-cli waits until it continues\n",
                                     terminalLine(cmd_.name), static_cast<int>(pid_), signal));
}

void RunLoop::kill() {
  if (!reaped_) detail::sendSignal(pid_, pidfd_.get(), cmd_.newProcessGroup, SIGKILL);
}

void RunLoop::onExit(int status) {
  reaped_ = true;
  status_ = status;
  pidfd_.reset();
  // Nobody is left to read the rest of the input.
  input_.reset();
}

void RunLoop::onLost(int err) {
  onExit(0);
  lostErr_ = detail::syscallError("wait", err);
}

void RunLoop::writeInput() {
  const std::string& data = cmd_.inputData;
  while (input_.valid() && inputSent_ < data.size()) {
    size_t chunk = std::min<size_t>(data.size() - inputSent_, 65536);
    ssize_t n = ::write(input_.get(), data.data() + inputSent_, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      // A child that stops reading early is not a failure (EPIPE).
      if (errno != EPIPE && !copyErr_) copyErr_ = detail::syscallError("write stdin", errno);
      break;
    }
    inputSent_ += static_cast<size_t>(n);
  }
  input_.reset();  // all sent: end of input for the child
}

void RunLoop::readSink(Sink& s, bool untilEmpty) {
  while (s.fd.valid()) {
    ssize_t n = ::read(s.fd.get(), buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (untilEmpty) s.fd.reset();
      return;
    }
    if (n <= 0) {
      s.fd.reset();
      return;
    }
    deliver(s, buf_.data(), static_cast<size_t>(n));
    if (!untilEmpty) return;
  }
}

void RunLoop::deliver(Sink& s, const char* data, size_t n) {
  if (s.output->mode == Output::Mode::Capture) {
    size_t room = s.output->captureLimit - std::min(s.output->captureLimit, s.capture->size());
    s.capture->append(data, std::min(n, room));
    if (n > room) {
      if (!limitErr_) limitErr_ = wrapError(s.label, captureLimitExceeded());
      s.fd.reset();
      kill();
      abandon_ = true;
    }
    return;
  }
  if (Error err = s.output->writer->write(std::string_view(data, n))) {
    // Stop copying and close our end; the child's next write meets a closed
    // pipe.
    if (!copyErr_) copyErr_ = err;
    s.fd.reset();
  }
}

// Which failure the run reports: the exit status first, then the context,
// then copy failures.
// A capture that outgrew its limit comes before all of them: the child was
// killed because of it.
Error RunLoop::result() const {
  if (limitErr_) return limitErr_;
  if (lostErr_) return lostErr_;
  if (Error err = detail::exitErrorFromStatus(status_)) return err;
  if (killedForContext_) return ctx_.err();
  return copyErr_;
}

}  // namespace

Error run(const Context& ctx, const Command& cmd, Result* result) {
  Result local;
  Result& res = result ? *result : local;
  res.out.clear();
  res.err.clear();
  if (Error err = ctx.err()) return err;
  std::optional<signals::ForegroundChild> foreground;
  if (cmd.foreground != Command::Foreground::No)
    foreground.emplace(cmd.foreground == Command::Foreground::Yes ? signals::ForegroundChild::Interrupt::LeftToChild
                                                                  : signals::ForegroundChild::Interrupt::Cancels);
  // Made before the child: once it runs, nothing may fail before its end.
  std::vector<char> buffer(fs::readChunkSize);
  auto spawned = detail::spawnChild(cmd);
  if (!spawned) return spawned.error();
  if (foreground) foreground->started(spawned->pid, cmd.newProcessGroup);
  RunLoop loop(ctx, cmd, *spawned, res, buffer);
  return loop.run();
}

}  // namespace tw::proc
