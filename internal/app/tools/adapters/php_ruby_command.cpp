#include "app/tools/adapters/php_ruby_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace tw {

namespace {

bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

bool phpRubyProxyOrCredentials() {
  static constexpr const char* names[] = {
      "HTTP_PROXY",    "HTTPS_PROXY",  "ALL_PROXY",      "http_proxy", "https_proxy",
      "all_proxy",     "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "NETRC",
  };
  for (const char* name : names) {
    if (envSet(name)) return true;
  }
  auto home = fs::homeDir();
  if (!home || home->empty()) return false;
  for (const char* file : {".netrc", "_netrc"}) {
    struct stat st;
    if (::stat(fs::joinPath(*home, file).c_str(), &st) == 0) return true;
  }
  return false;
}

std::optional<std::string> readSmallToolFile(const std::string& path) {
  struct stat st;
  // Refuse a FIFO or device before opening it, so the open cannot block.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::optional<std::string> result;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) <= smallToolFileLimit) {
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // A file that grew past the limit while it was read is too large.
      if (data.size() > smallToolFileLimit) {
        failed = true;
        break;
      }
    }
    if (!failed) result = std::move(data);
  }
  return result;
}

}  // namespace tw
