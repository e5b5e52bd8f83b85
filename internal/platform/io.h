// Text writers: where the program's output goes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tw {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error write(std::string_view data) = 0;
  // The descriptor behind the writer, or -1. A child process may inherit it
  // directly instead of having its output copied.
  virtual int fd() const { return -1; }
};

// Writes to a file descriptor it does not own, retrying short writes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// Collects everything written; safe to write from several threads.
class BufferWriter final : public Writer {
 public:
  Error write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

class DiscardWriter final : public Writer {
 public:
  Error write(std::string_view) override { return Error(); }
};

// The process's own streams and a shared discarding writer.
Writer& standardOutput();
Writer& standardError();
Writer& discardWriter();

// Writes the formatted text; convenience for the common print calls.
inline Error writeText(Writer& w, std::string_view text) { return w.write(text); }
inline Error writeLine(Writer& w, std::string_view text) {
  std::string line(text);
  line += '\n';
  return w.write(line);
}

}  // namespace tw
