#include "platform/io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/standard_descriptors.h"
#include "platform/waker.h"

namespace tw {
namespace {

std::string descriptorName(int fd) {
  return fd == STDOUT_FILENO ? "/dev/stdout" : fd == STDERR_FILENO ? "/dev/stderr" : "fd " + std::to_string(fd);
}

// Whether `fd` reports room for a write now (or an error, which the write
// then reports).
bool reportsRoom(int fd) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

}  // namespace

FdWriter::FdWriter(int fd) : fd_(fd) {}

FdWriter::FdWriter(int fd, Context ctx, std::string name) : fd_(fd), name_(std::move(name)), ctx_(std::move(ctx)) {}

FdWriter::FdWriter(int fd, std::function<Context()> contextOf) : fd_(fd), contextOf_(std::move(contextOf)) {}

void FdWriter::detect() {
  struct stat st;
  // The memory devices (/dev/null, /dev/zero, /dev/full) never keep a
  // writer waiting either.
  constexpr unsigned memoryDevices = 1;
  if (::fstat(fd_, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ||
      (S_ISCHR(st.st_mode) && major(st.st_rdev) == memoryDevices)) {
    kind_ = Kind::straight;  // a bad descriptor: the write says so
  } else if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::socket;
  } else if (S_ISFIFO(st.st_mode)) {
    kind_ = Kind::pipe;
    int size = ::fcntl(fd_, F_GETPIPE_SZ);
    pipeCapacity_ = size > PIPE_BUF ? std::size_t(size) : std::size_t(PIPE_BUF);
  } else {
    kind_ = Kind::bounded;
    // A terminal that reports room may still block a write of a single
    // line feed (written as two bytes). An open file description of its
    // own, on the same terminal, can be non-blocking without touching the
    // caller's. Not on a pseudo-terminal's master side, where an open would
    // make a new terminal.
    terminal_ = fs::openTerminalNonBlocking(fd_, O_WRONLY);
    if (terminal_.valid()) kind_ = Kind::terminal;
  }
}

// Each write(2) is one that cannot block: a regular file's; a socket's sent
// with MSG_DONTWAIT; a terminal's through a non-blocking file description
// of its own; and for a pipe, which has no such flag (and whose open file
// description is shared with the caller, so it is not made non-blocking), at
// most PIPE_BUF bytes once it reports room, which a pipe with one free page
// always takes whole, or its whole capacity while it is empty. A blocked
// write(2) would be restarted after a signal's handler and nothing could
// end it.
Error FdWriter::write(std::string_view data) { return writeWithin(nullptr, data); }

Error FdWriter::writeUnder(const Context& ctx, std::string_view data) { return writeWithin(&ctx, data); }

Error FdWriter::writeWithin(const Context* extra, std::string_view data) {
  std::call_once(detected_, [this] { detect(); });
  auto name = [this] { return name_.empty() ? descriptorName(fd_) : name_; };
  std::optional<Context> ctx;
  std::optional<Waker> waker;
  Context::CancelHook wakeExtra, wake;
  // What a wait (for room, or for the terminal) waits under: the writer's
  // context, and `extra` too when given; made at the first wait.
  auto waitContext = [&]() -> const Context& {
    if (!ctx) {
      ctx = context();
      if (extra) {
        std::function<void()> cancelBoth;
        Context both = ctx->withCancel(&cancelBoth);
        if (auto deadline = extra->deadline()) both = both.withDeadline(*deadline);
        wakeExtra = extra->onCancel(cancelBoth);
        ctx = both;
      }
    }
    return *ctx;
  };
  while (!data.empty()) {
    std::size_t n = data.size();
    bool room = true;
    if (kind_ == Kind::pipe) {
      int queued = -1;
      if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0) {
        n = std::min(n, pipeCapacity_);
      } else {
        room = reportsRoom(fd_);
        n = std::min<std::size_t>(n, PIPE_BUF);
      }
    } else if (kind_ == Kind::bounded) {
      room = reportsRoom(fd_);
      n = std::min<std::size_t>(n, PIPE_BUF);
    }
    // A terminal that stops background writers (`stty tostop`) is waited
    // for here, not in a write the kernel stops and restarts: a signal
    // sent meanwhile ends the command, and its last lines are not written.
    if (kind_ == Kind::terminal && !signals::mayWriteTerminalNow(terminal_.get()) &&
        !signals::awaitTerminalWrite(waitContext(), terminal_.get()))
      return wrapError("write " + name(), waitContext().err());
    ssize_t written = -1;
    int e = EAGAIN;
    if (room) {
      switch (kind_) {
        case Kind::socket: written = ::send(fd_, data.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL); break;
        case Kind::terminal: written = signals::writeTerminal(terminal_.get(), data.data(), n); break;
        default: written = ::write(fd_, data.data(), n); break;
      }
      e = errno;
    }
    if (written >= 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return fs::pathError("write", name(), e);
    // No room (or a descriptor the caller made non-blocking): wait for some,
    // as long as neither context has ended.
    if (!waker) {
      waker.emplace();
      wake = waitContext().onCancel([&waker] { waker->wake(); });
    }
    auto ready = fs::waitWritable(waitContext(), fd_, *waker);
    if (!ready) return wrapError("write " + name(), ready.error());
  }
  return Error();
}

Error BufferWriter::write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.append(data);
  return Error();
}

std::string BufferWriter::str() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

void BufferWriter::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  data_.clear();
}

namespace {

class standardOutputWriter final : public Writer {
 public:
  Error write(std::string_view data) override {
    if (openAtStart(STDOUT_FILENO)) return out_.write(data);
    refused_.store(true);
    return refusal();
  }
  Error writeUnder(const Context& ctx, std::string_view data) override {
    if (openAtStart(STDOUT_FILENO)) return out_.writeUnder(ctx, data);
    refused_.store(true);
    return refusal();
  }
  int fd() const override { return STDOUT_FILENO; }
  bool refused() const { return refused_.load(); }
  static Error refusal() { return fs::pathError("write", "/dev/stdout", EBADF); }

 private:
  FdWriter out_{STDOUT_FILENO, signals::streamContext};
  std::atomic<bool> refused_{false};
};

standardOutputWriter& theStandardOutput() {
  static standardOutputWriter w;
  return w;
}

}  // namespace

Writer& standardOutput() { return theStandardOutput(); }

Writer& standardError() {
  static FdWriter w(STDERR_FILENO, signals::streamContext);
  return w;
}

Error standardOutputRefusal() {
  return theStandardOutput().refused() ? standardOutputWriter::refusal() : Error();
}

Writer& discardWriter() {
  static DiscardWriter w;
  return w;
}

}  // namespace tw
