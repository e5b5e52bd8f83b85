#include "platform/io.h"

#include <cerrno>
#include <unistd.h>

#include "platform/fs.h"

namespace tw {

Error FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string name = fd_ == STDOUT_FILENO   ? "/dev/stdout"
                         : fd_ == STDERR_FILENO ? "/dev/stderr"
                                                : "fd " + std::to_string(fd_);
      return fs::pathError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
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

Writer& standardOutput() {
  static FdWriter w(STDOUT_FILENO);
  return w;
}

Writer& standardError() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

Writer& discardWriter() {
  static DiscardWriter w;
  return w;
}

}  // namespace tw
