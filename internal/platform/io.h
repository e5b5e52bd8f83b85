// Text writers: where the program's output goes.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

namespace tw {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error write(std::string_view data) = 0;
  // Writes as write() does; a wait for room also ends when `ctx` ends (a
  // run's deadline), whatever the writer's own context. A writer that never
  // waits writes as write() does.
  virtual Error writeUnder(const Context& ctx, std::string_view data) {
    (void)ctx;
    return write(data);
  }
  // The descriptor behind the writer, or -1. A child process may inherit it
  // directly instead of having its output copied.
  virtual int fd() const { return -1; }
  // The descriptor of a stream that the writer's owner writes to itself,
  // whatever is written here, or -1: what is held here goes there later,
  // or a text of the owner's in its place (in JSON mode the frame's error
  // document takes a command's diagnostics as its message). Nothing else
  // may write into that stream meanwhile.
  virtual int reservedFd() const { return -1; }
};

// Writes to a file descriptor it does not own, retrying short writes. What
// can fill up and stall (a pipe, a FIFO, a terminal, a socket) is written
// only as far as it reports room, and the wait for room is made under the
// writer's context, as reads wait for data (fs::waitReadable): when the
// context ends the write fails with its error, so a reader that stops
// reading cannot hold the program past a signal. Once the context has
// ended, what still fits is written and nothing is waited for. Regular
// files, block devices and the memory devices (/dev/null) are written
// straight. A failure names the file: `name`, else "/dev/stdout" and
// "/dev/stderr" for descriptors 1 and 2 and "fd N" for others. Safe to use
// from several threads.
class FdWriter final : public Writer {
 public:
  // Waits under the background context.
  explicit FdWriter(int fd);
  FdWriter(int fd, Context ctx, std::string name = "");
  // Waits under the context `contextOf` gives at the write's first wait.
  FdWriter(int fd, std::function<Context()> contextOf);
  Error write(std::string_view data) override;
  Error writeUnder(const Context& ctx, std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  // The writes of both: `extra`, when given, ends a wait too.
  Error writeWithin(const Context* extra, std::string_view data);
  enum class Kind { straight, pipe, socket, terminal, bounded };

  // What the descriptor is, found at the first write.
  void detect();
  Context context() const { return contextOf_ ? contextOf_() : ctx_; }

  int fd_;
  std::string name_;
  Context ctx_ = Context::background();
  std::function<Context()> contextOf_;
  std::once_flag detected_;
  Kind kind_ = Kind::straight;
  std::size_t pipeCapacity_ = 0;
  UniqueFd terminal_;  // a non-blocking open file description of the same terminal
};

// Writes to `target` with writeUnder(ctx): its waits end when `ctx` ends as
// well as when the target's own context does.
class ContextWriter final : public Writer {
 public:
  ContextWriter(Writer& target, Context ctx) : target_(target), ctx_(std::move(ctx)) {}
  Error write(std::string_view data) override { return target_.writeUnder(ctx_, data); }
  int fd() const override { return target_.fd(); }
  int reservedFd() const override { return target_.reservedFd(); }

 private:
  Writer& target_;
  Context ctx_;
};

// Collects everything written; safe to write from several threads. Its
// owner may say which stream the text is for (reservedFd).
class BufferWriter final : public Writer {
 public:
  BufferWriter() = default;
  explicit BufferWriter(int reserved) : reserved_(reserved) {}
  Error write(std::string_view data) override;
  int reservedFd() const override { return reserved_; }
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string data_;
  int reserved_ = -1;
};

class DiscardWriter final : public Writer {
 public:
  Error write(std::string_view) override { return Error(); }
};

// The process's own streams and a shared discarding writer. Writes to the
// standard streams wait under the context the signal facility names for
// them (signals::streamContext: the running command's). A standard output
// that was closed when the process started (platform/standard_descriptors.h)
// refuses every write, "write /dev/stdout: bad file descriptor": nothing
// written there could be read. A standard error closed at start takes its
// lines to the /dev/null in its place, so that no outcome depends on them.
Writer& standardOutput();
Writer& standardError();
// The refusal of standard output, once it refused a write (none before):
// the frame fails a command that would otherwise have succeeded with it.
Error standardOutputRefusal();
Writer& discardWriter();

// Writes the formatted text; convenience for the common print calls.
inline Error writeText(Writer& w, std::string_view text) { return w.write(text); }
inline Error writeLine(Writer& w, std::string_view text) {
  std::string line(text);
  line += '\n';
  return w.write(line);
}

}  // namespace tw
