// The hand-off of verified installer bytes to WinGet's temporary download
// path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/winget/winget_installer.h"
#include "app/winget/winget_preparation.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/scope_exit.h"
#include "platform/unique_fd.h"

namespace tw {

namespace {

// Examines `path` without following links: true when it exists, false when
// it does not, an error for any other failure.
Expected<bool> examine(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) == 0) return true;
  if (fs::isNotExistErrno(errno)) return false;
  return fs::pathError("lstat", path, errno);
}

// Both failures of a copy in one error; either may be empty.
Error joinFailures(Error first, Error second) {
  if (!first) return second;
  if (!second) return first;
  return makeWrappedError(first.text() + "\n" + second.text(), first);
}

}  // namespace

Error wingetCopyOwned(const std::string& root, const std::string& source, const std::string& destination,
                      const std::string& expected) {
  if (Error err = wingetNoLinks(root, destination)) return err;
  struct stat st;
  Expected<bool> exists = examine(destination, &st);
  if (!exists) return exists.error();
  if (*exists) {
    if (!S_ISREG(st.st_mode)) return newError("preserve a non-regular native cache object");
    Expected<std::string> hash = wingetFileHash(destination);
    if (hash && *hash == expected) return Error();
    if (st.st_size > 0) return newError("preserve an existing native cache object with different bytes");
    if (::unlink(destination.c_str()) != 0) return fs::pathError("remove", destination, errno);
  }
  if (Error err = fs::mkdirAll(hostpath::parent(destination), 0700)) return err;

  // From here on only the file this call creates is ever removed.
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fs::pathError("open", destination, errno);
  ScopeExit removeCreated([&] { ::unlink(destination.c_str()); });

  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fs::pathError("open", source, errno);
  FdWriter writer(out.get());
  Error copyErr = fs::copyStream(in.get(), source, writer);
  in.reset();
  Error closeErr;
  if (int errnum = out.close()) closeErr = fs::pathError("close", destination, errnum);
  if (copyErr || closeErr) return joinFailures(copyErr, closeErr);

  Expected<std::string> hash = wingetFileHash(destination);
  if (!hash || *hash != expected) return newError("native cache copy failed its original SHA256");
  removeCreated.dismiss();
  return Error();
}

}  // namespace tw
