#include "platform/io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/format.h"

namespace tw {

Error FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("write: %s", std::strerror(errno));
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
