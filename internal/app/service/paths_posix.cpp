// The path rules of this platform.
#include <cerrno>
#include <climits>
#include <unistd.h>

#include "app/service/paths.h"
#include "platform/fs.h"

namespace tw {

// On this platform a file URL's path is already a local path, so it is returned unchanged.
std::string localPathFromFileURLPath(const std::string& urlPath) { return urlPath; }

Expected<std::string> currentExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fs::pathError("readlink", "/proc/self/exe", errno);
  // readlink writes no terminator, so the string is built from the returned length n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tw
