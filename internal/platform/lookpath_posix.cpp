// Program lookup on the search path: a name with a slash is checked as it
// stands; otherwise each PATH element in turn (an empty one meaning the
// current directory) is tried for a regular file this process may execute.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/format.h"
#include "platform/process.h"
#include "platform/process_posix.h"

namespace tw::proc {

Error execDot() {
  static const Error e = newError("cannot run executable found relative to current directory");
  return e;
}

namespace {

// None when `file` is a regular file this process may execute.
Error findExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return detail::pathError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return detail::errnoError(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return Error();
  int err = errno;
  if (err != ENOSYS && err != EPERM) return detail::errnoError(err);
  if (st.st_mode & 0111) return Error();
  return detail::errnoError(EACCES);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

Expected<std::string> lookPathIn(const std::string& name, const std::string& pathValue) {
  if (name.find('/') != std::string::npos) {
    if (Error err = findExecutable(name)) return errorf("exec: %q: %w", name, err);
    return name;
  }
  // An empty PATH holds no element at all (not the current directory).
  if (!name.empty() && !pathValue.empty()) {
    size_t start = 0;
    while (true) {
      size_t end = pathValue.find(':', start);
      size_t len = (end == std::string::npos ? pathValue.size() : end) - start;
      // An empty element means the current directory, as in the shell.
      std::string candidate = joinPath(len == 0 ? std::string(".") : pathValue.substr(start, len), name);
      if (!findExecutable(candidate)) {
        // A program found through a relative element would change with the
        // current directory; refuse it rather than run whatever lies there.
        if (candidate.front() != '/') return errorf("exec: %q: %w", name, execDot());
        return candidate;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return errorf("exec: %q: %w", name, execNotFound());
}

Expected<std::string> lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  return lookPathIn(name, path ? path : "");
}

}  // namespace tw::proc
