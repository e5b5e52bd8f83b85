/*
 * Holds two checks shared by the PHP and Ruby adapters. The first tells whether proxy, certificate
 * or netrc settings exist in the environment or the home directory. The second reads a regular
 * tool file up to smallToolFileLimit bytes and gives nothing when that read fails.
 */
#include "app/tools/adapters/php_ruby_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/fs.h"

namespace tw {

namespace {

bool envSet(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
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
  // Without a home directory the netrc files are not looked for.
  if (!home || home->empty()) return false;
  for (const char* file : {".netrc", "_netrc"}) {
    struct stat st;
    // Only existence matters here; the file's type and content are not checked.
    if (::stat(fs::joinPath(*home, file).c_str(), &st) == 0) return true;
  }
  return false;
}

std::optional<std::string> readSmallToolFile(const std::string& path) {
  auto data = fs::readRegularFile(path, smallToolFileLimit);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace tw
