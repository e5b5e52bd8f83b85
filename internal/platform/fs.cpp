/*
 * Wraps POSIX file calls. Failures carry errno as Error values whose text is the strerror text
 * with a lower-case first letter, and which match the shared sentinels. Files are read only after
 * an fstatat check and a second fstat through the opened descriptor, under a byte limit. Writes
 * that must appear whole go to a randomly named sibling and are moved into place by rename or
 * link. NewSibling, TempFile and TempDir remove what they created unless released. Waiting on a
 * descriptor is a poll loop that also watches a Waker poked when a Context is cancelled.
 */
#include "platform/fs.h"
#include "platform/url.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/context.h"
#include "platform/format.h"
#include "platform/signals.h"
#include "platform/waker.h"

namespace tw::fs {
namespace {

class ErrnoError final : public ErrorNode {
 public:
  explicit ErrnoError(int errnum) : errnum_(errnum) {}
  std::string text() const override { return std::strerror(errnum_); }
  // Compares the target by node identity with each sentinel's node, so only these four sentinels
  // ever match. EPERM counts as permission denied, ENOTEMPTY as already existing, and ENFILE as
  // well as EMFILE as too many open files.
  bool matches(const ErrorNode* target) const override {
    if (target == nullptr) return false;
    if (target == errPermission().node()) return errnum_ == EACCES || errnum_ == EPERM;
    if (target == errNotExist().node()) return isNotExistErrno(errnum_);
    if (target == errExist().node()) return errnum_ == EEXIST || errnum_ == ENOTEMPTY;
    if (target == errNoDescriptors().node()) return errnum_ == EMFILE || errnum_ == ENFILE;
    return false;
  }

 private:
  int errnum_;
};

// strerror gives "No such file or directory"; the messages use it with a
// lower-case first letter, unless the second character is an upper-case
// letter too.
std::string lowerFirst(std::string s) {
  // Example: "No such file or directory" becomes "no such file or directory", while a text
  // starting with an initialism such as "OS ..." keeps both capitals.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

class LowerErrnoError final : public ErrorNode {
 public:
  // The text is computed once. Matching goes to an ErrnoError, so both errno rules stay in one
  // place.
  explicit LowerErrnoError(int errnum) : inner_(errnum), text_(lowerFirst(std::strerror(errnum))) {}
  std::string text() const override { return text_; }
  bool matches(const ErrorNode* target) const override { return inner_.matches(target); }

 private:
  ErrnoError inner_;
  std::string text_;
};

}  // namespace

Error errnoError(int errnum) { return Error(std::make_shared<LowerErrnoError>(errnum)); }

// Only a missing entry is "does not exist": a path running through a regular
// file (ENOTDIR) is a failure of its own, as is listing something that is not
// a directory.
bool isNotExistErrno(int errnum) { return errnum == ENOENT; }

Error errPermission() {
  static const Error e = newError("permission denied");
  return e;
}
Error errNotExist() {
  static const Error e = newError("file does not exist");
  return e;
}
Error errExist() {
  static const Error e = newError("file already exists");
  return e;
}

Error errNoDescriptors() {
  static const Error e = newError("too many open files");
  return e;
}

Error errTooLarge() {
  static const Error e = newError("file too large");
  return e;
}
Error errNotRegular() {
  static const Error e = newError("not a regular file");
  return e;
}

Error pathError(const std::string& op, const std::string& path, int errnum) {
  // The "op path" text becomes the context around the errno error.
  return wrapError(op + " " + path, errnoError(errnum));
}

Error syscallError(const std::string& op, int errnum) { return wrapError(op, errnoError(errnum)); }

namespace {

Error tooLargeError(const std::string& path, size_t limit) {
  // The limit is passed as unsigned long long so that %d prints it whole.
  return makeWrappedError(format("%s: file exceeds %d bytes", path, static_cast<unsigned long long>(limit)),
                          errTooLarge());
}

// Reads `fd` to its end, handing each chunk to `consume`; more than `limit`
// bytes fail. With `waitOn` (a FIFO opened non-blocking) every read waits
// for data under that context first: until its first writer comes, a FIFO
// reads as ended.
Error readChunks(int fd, const std::string& path, size_t limit, const Context* waitOn,
                 const std::function<Error(std::string_view)>& consume) {
  // The waker is declared before the hook, so the hook goes away first and never pokes a destroyed
  // waker.
  std::optional<Waker> waker;
  Context::CancelHook wake;
  if (waitOn) {
    waker.emplace();
    wake = waitOn->onCancel([&waker] { waker->wake(); });
  }
  std::vector<char> buf(readChunkSize);
  size_t total = 0;
  for (;;) {
    if (waitOn) {
      if (auto ready = waitReadable(*waitOn, fd, *waker); !ready) return ready.error();
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // EAGAIN is retried only with waitOn, whose wait runs before the next read; without waitOn,
      // EAGAIN is an error.
      if (errno == EINTR || (waitOn && errno == EAGAIN)) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) return Error();
    // Compared against limit - total so the sum cannot overflow, which keeps total at or below
    // limit. A file of exactly `limit` bytes passes; with limit 10, total 8 and n 3, 3 > 2 fails.
    if (static_cast<size_t>(n) > limit - total) return tooLargeError(path, limit);
    total += static_cast<size_t>(n);
    // consume sees each chunk before the next read, and its error ends the read.
    if (Error err = consume(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
}

// The checked open of openRegularFile: `name` relative to the folder open
// as `dir` (AT_FDCWD: the working directory), `shown` in messages; `fifo`
// lets a FIFO through as well. `st` receives the status of what was opened.
Expected<UniqueFd> openChecked(int dir, const std::string& name, const std::string& shown, FinalLink link, bool fifo,
                               struct stat* st) {
  // Used twice: on the path's status before the open and on the descriptor's status after it.
  auto acceptable = [&] { return S_ISREG(st->st_mode) || (fifo && S_ISFIFO(st->st_mode)); };
  auto refused = [&] { return wrapError(shown, errNotRegular()); };
  // Examined before it is opened, so that no device is ever opened; a
  // failure here reads as the open's would.
  if (::fstatat(dir, name.c_str(), st, link == FinalLink::Follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return pathError("open", shown, errno);
  if (!acceptable()) return refused();
  // Non-blocking and without a controlling terminal: should the path have
  // been replaced by a FIFO or a terminal since, the open cannot wait, and
  // the check through the descriptor refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(dir, name.c_str(), flags));
  // With O_NOFOLLOW, a final symbolic link fails with ELOOP, which is reported as not a regular
  // file.
  if (!fd.valid()) return errno == ELOOP && link == FinalLink::Refuse ? refused() : pathError("open", shown, errno);
  // The second check catches a path that was replaced between fstatat and openat.
  if (::fstat(fd.get(), st) != 0) return pathError("stat", shown, errno);
  if (!acceptable()) return refused();
  return fd;
}

Expected<UniqueFd> openChecked(const std::string& path, FinalLink link, bool fifo, struct stat* st) {
  return openChecked(AT_FDCWD, path, path, link, fifo, st);
}

// A whole regular file of at most `limit` bytes, opened by openChecked.
Expected<std::string> readWhole(int dir, const std::string& name, const std::string& shown, FinalLink link,
                                size_t limit) {
  struct stat st;
  auto fd = openChecked(dir, name, shown, link, false, &st);
  if (!fd) return fd.error();
  // A size over the limit fails before any read. readChunks enforces the limit again for a file
  // that grows meanwhile.
  if (static_cast<unsigned long long>(st.st_size) > limit) return tooLargeError(shown, limit);
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  Error err = readChunks(fd->get(), shown, limit, nullptr, [&data](std::string_view chunk) {
    data.append(chunk);
    return Error();
  });
  if (err) return err;
  return data;
}

}  // namespace

Expected<UniqueFd> openRegularFile(const std::string& path, FinalLink link) {
  struct stat st;
  return openChecked(path, link, false, &st);
}

Expected<UniqueFd> openDirectory(const std::string& path) {
  struct stat st;
  auto refused = [&] { return wrapError(path, errnoError(ENOTDIR)); };
  if (::stat(path.c_str(), &st) != 0) return pathError("open", path, errno);
  if (!S_ISDIR(st.st_mode)) return refused();
  // stat above and this open both follow symbolic links, so a link to a directory is accepted.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errno == ENOTDIR ? refused() : pathError("open", path, errno);
  if (::fstat(fd.get(), &st) != 0) return pathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return refused();
  return fd;
}

Expected<std::string> readRegularFile(const std::string& path, size_t limit) {
  return readWhole(AT_FDCWD, path, path, FinalLink::Follow, limit);
}

Expected<Folder> Folder::open(const std::string& path) {
  Folder folder;
  // Unlike openDirectory, there is no status check first; O_DIRECTORY alone refuses a
  // non-directory.
  folder.fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.fd_.valid()) return pathError("open", path, errno);
  folder.path_ = path;
  return folder;
}

std::string Folder::pathOf(const std::string& name) const { return joinPath(path_, name); }

Expected<std::string> readRegularFile(const Folder& folder, const std::string& name, size_t limit) {
  // The name is opened relative to the folder's descriptor, and a final symbolic link is refused.
  // Messages show the folder's path joined with the name.
  return readWhole(folder.fd(), name, folder.pathOf(name), FinalLink::Refuse, limit);
}

Error readUserFile(const Context& ctx, const std::string& path, size_t limit,
                   const std::function<Error(std::string_view)>& consume) {
  struct stat st;
  auto fd = openChecked(path, FinalLink::Follow, true, &st);
  if (!fd) return fd.error();
  const bool fifo = S_ISFIFO(st.st_mode);
  // A FIFO's size says nothing, so only a regular file is checked up front; the limit still
  // applies while reading.
  if (!fifo && static_cast<unsigned long long>(st.st_size) > limit) return tooLargeError(path, limit);
  // The context is used only to wait on a FIFO. A regular file is read without waiting.
  return readChunks(fd->get(), path, limit, fifo ? &ctx : nullptr, consume);
}

Error writeAll(int fd, const std::string& path, std::string_view data) {
  size_t off = 0;
  // Loops over partial writes until every byte is written.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

Error writeFile(const std::string& path, const std::string& data, unsigned mode) {
  // `mode` applies only when the file is created; an existing file is truncated and keeps its
  // mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return pathError("open", path, errno);
  Error err = writeAll(fd.get(), path, data);
  // A close error is reported only when the write succeeded, so the first failure wins.
  if (int errnum = fd.close(); errnum != 0 && !err) err = pathError("close", path, errnum);
  return err;
}

namespace {

// The new file of writeFileAtomic, named `name` in the folder open as
// `dir`: closed and removed when the owner goes away unless released.
class NewSibling {
 public:
  NewSibling(int dir, std::string name, UniqueFd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  // The moved-from object's name is cleared, so only the new owner unlinks.
  NewSibling(NewSibling&& other) noexcept : dir_(other.dir_), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {
    other.name_.clear();
  }
  NewSibling(const NewSibling&) = delete;
  NewSibling& operator=(const NewSibling&) = delete;
  NewSibling& operator=(NewSibling&&) = delete;
  // Closes before unlinking. An empty name means released or moved from, and nothing is removed.
  ~NewSibling() {
    fd_.reset();
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  UniqueFd& descriptor() { return fd_; }
  void release() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
};

// A new file in `folder` named as createTempSibling names the sibling of
// `name` (`before`, the name cut to fit, `after` and six random
// characters), created exclusively with mode 0600.
Expected<NewSibling> createSiblingIn(const Folder& folder, const std::string& name, std::string_view before,
                                     std::string_view after) {
  const std::string shown = folder.pathOf(name);
  // siblingPath cuts the name so that before, name, after and the six X's fit the name limit; the
  // X's are replaced below.
  auto sibling = siblingPath(shown, before, std::string(after) + "XXXXXX");
  if (!sibling) return sibling.error();
  // Only the base name is kept, because the open is relative to the folder's descriptor.
  const std::string pattern = baseName(*sibling);
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return pathError("open", shown, errno);
    }
    std::string candidate = pattern;
    // Each random byte picks one of the 62 letters and digits for one of the pattern's last six
    // characters, which are the X's.
    for (size_t i = 0; i < sizeof random; ++i) candidate[candidate.size() - 6 + i] = alphabet[random[i] % 62];
    // O_EXCL with O_NOFOLLOW never reuses an existing name or follows a link planted under it.
    UniqueFd fd(::openat(folder.fd(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return NewSibling(folder.fd(), std::move(candidate), std::move(fd));
    // Only a name collision is retried, at most 100 times; any other failure ends at once.
    if (errno != EEXIST) return pathError("open", shown, errno);
  }
  return pathError("open", shown, EEXIST);
}

}  // namespace

Error writeFileAtomic(const Folder& folder, const std::string& name, const std::string& data,
                      const ReplaceOptions& options) {
  const std::string shown = folder.pathOf(name);
  // A name with a slash, or a dot entry, would leave the folder, so it is refused as EINVAL before
  // anything is created.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return pathError("open", shown, EINVAL);
  }
  auto tmp = createSiblingIn(folder, name, ".", ".tmp-");
  if (!tmp) return tmp.error();
  const std::string tmpShown = folder.pathOf(tmp->name());
  // Every early return destroys tmp, which closes and unlinks the temporary file.
  if (Error err = writeAll(tmp->fd(), tmpShown, data)) return err;
  // The owner first: a change of owner clears the set-user and set-group
  // bits that the mode then sets.
  if (options.owner) {
    struct stat st;
    if (::fstat(tmp->fd(), &st) != 0) return pathError("stat", tmpShown, errno);
    if (st.st_uid != options.owner->uid || st.st_gid != options.owner->gid) {
      if (::fchown(tmp->fd(), options.owner->uid, options.owner->gid) != 0) return pathError("chown", tmpShown, errno);
    }
  }
  if (::fchmod(tmp->fd(), options.mode) != 0) return pathError("chmod", tmpShown, errno);
  // The data reaches the disk before the rename makes it visible under the final name.
  if (::fsync(tmp->fd()) != 0) return pathError("sync", tmpShown, errno);
  if (int errnum = tmp->descriptor().close()) return pathError("close", tmpShown, errnum);
  // Within one folder, renameat replaces an existing name in one step.
  if (::renameat(folder.fd(), tmp->name().c_str(), folder.fd(), name.c_str()) != 0) {
    return pathError("rename", shown, errno);
  }
  tmp->release();  // renamed into place: nothing left to remove
  return Error();
}

Error writeFileAtomic(const std::string& path, const std::string& data, const ReplaceOptions& options) {
  // The folder is dirName(path) and the name is baseName(path); a bare "a" is written in ".".
  auto folder = Folder::open(dirName(path));
  if (!folder) return folder.error();
  return writeFileAtomic(*folder, baseName(path), data, options);
}

Error mkdirAll(const std::string& path, unsigned mode) {
  // An empty path asks for nothing and succeeds.
  if (path.empty()) return Error();
  if (isDir(path)) return Error();
  std::string parent = dirName(path);
  // Parents first. For "a/b/c", this recurses to "a/b", then "a", then "." which exists. The
  // recursion stops at "/" because dirName("/") is "/".
  if (parent != path) {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  // EEXIST is tolerated in case the directory appeared meanwhile, but the next check requires it
  // to be a directory.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  if (!isDir(path)) return pathError("mkdir", path, ENOTDIR);
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  // A missing path counts as removed.
  if (errno == ENOENT) return Error();
  // unlink of a directory fails with EISDIR on Linux or EPERM elsewhere, so rmdir is tried. rmdir
  // removes only an empty directory.
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return Error();
  }
  return pathError("remove", path, errno);
}

Error copyStream(const Context& ctx, int in, const std::string& name, Writer& out,
                 const std::function<void(std::string_view)>& observe) {
  std::vector<char> buf(readChunkSize);
  for (;;) {
    // Cancellation is checked before each read, so a copy stops between chunks.
    if (Error err = ctx.err()) return err;
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", name, errno);
    }
    if (n == 0) return Error();
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    // observe sees each chunk before it is written.
    if (observe) observe(chunk);
    if (Error err = out.write(chunk)) return err;
  }
}

Error copyToNewFile(const Context& ctx, const std::string& source, const std::string& destination,
                    std::optional<unsigned> mode) {
  struct stat st;
  auto opened = openChecked(source, FinalLink::Follow, false, &st);
  if (!opened) return opened.error();
  UniqueFd in = std::move(*opened);
  // By default the copy takes the source's permission bits; masking with 0777 drops the set-user,
  // set-group and sticky bits.
  if (!mode) mode = st.st_mode & 0777;
  // Refused before any byte is copied; the link below refuses again a name
  // that appears meanwhile.
  struct stat existing;
  if (::lstat(destination.c_str(), &existing) == 0) return pathError("open", destination, EEXIST);
  // The bytes go to a temporary name beside the destination, which takes
  // them only whole: a copy cut short, even by SIGKILL, never stands under
  // the destination's name.
  auto temp = createTempSibling(destination, ".", "-");
  if (!temp) return temp.error();
  if (::fchmod(temp->fd(), *mode) != 0) return pathError("chmod", temp->path(), errno);
  FdWriter writer(temp->fd());
  Error copyErr = copyStream(ctx, in.get(), source, writer);
  Error closeErr = temp->close();
  // Either failure stops the copy before the destination name is made.
  if (copyErr || closeErr) return joinErrors(copyErr, closeErr);
  return linkNewName(temp->path(), destination);  // the temporary name goes with `temp`
}

Error linkNewName(const std::string& from, const std::string& to) {
  // link fails if `to` already exists, so an existing file is never replaced.
  if (::link(from.c_str(), to.c_str()) == 0) return Error();
  int linkErr = errno;
  // A file system without hard links (FAT) may still rename without
  // replacing.
  if (linkErr == EPERM || linkErr == EOPNOTSUPP) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Error();
    // EINVAL or ENOSYS means the rename without replacing is not supported either, and the link
    // error is reported instead.
    if (errno != EINVAL && errno != ENOSYS) return pathError("rename", to, errno);
  }
  return pathError("link", to, linkErr);
}

namespace {

// The one wait of both directions: until `fd` reports one of `events` (or
// an error or hang-up, which the next read or write reports), `until`
// passes, or `ctx` ends; with `endOnWake`, also until `waker` is poked.
Expected<bool> waitReady(const Context& ctx, int fd, short events, Waker& waker,
                         std::optional<Clock::time_point> until, bool endOnWake = false) {
  for (;;) {
    if (Error err = ctx.err()) return err;
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    // Without an eventfd nothing wakes the poll: it looks at the context
    // every 50 ms instead.
    int timeout = pollMillisUntil(ctx.deadline(), pollMillisUntil(until, waker.fd() < 0 ? 50 : -1));
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return syscallError("poll", errno);
    }
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) {
      // Drained so that the next poll does not wake at once. Without endOnWake, a wake only leads
      // back to the context check at the top of the loop.
      waker.drain();
      if (endOnWake) {
        if (Error err = ctx.err()) return err;
        return false;
      }
    }
    // Poll can return early, so the time is checked again.
    if (until && Clock::now() >= *until) return false;
  }
}

}  // namespace

Expected<bool> waitReadable(const Context& ctx, int fd, Waker& waker, std::optional<Clock::time_point> until) {
  return waitReady(ctx, fd, POLLIN, waker, until);
}

Expected<bool> waitWritable(const Context& ctx, int fd, Waker& waker, std::optional<Clock::time_point> until) {
  return waitReady(ctx, fd, POLLOUT, waker, until);
}

Expected<bool> waitReadableOrWoken(const Context& ctx, int fd, Waker& waker, std::optional<Clock::time_point> until) {
  return waitReady(ctx, fd, POLLIN, waker, until, true);
}

UniqueFd openTerminalNonBlocking(int fd, int access) {
  int number;
  // Refuses anything that is not a terminal, and a pseudo-terminal master, which answers TIOCGPTN.
  if (!::isatty(fd) || ::ioctl(fd, TIOCGPTN, &number) == 0) return UniqueFd();
  // Reopening through /proc/self/fd gives a new open file description, so O_NONBLOCK does not
  // change the flags of `fd`, which others may share.
  return UniqueFd(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

// Reads one byte at a time so that no byte after the line feed is taken from fd. The line feed
// itself is dropped. End of file with nothing read gives nullopt, and a last line without a line
// feed is still returned.
Expected<std::optional<std::string>> readLineUnbuffered(const Context& ctx, int fd) {
  Waker waker;
  Context::CancelHook wake = ctx.onCancel([&waker] { waker.wake(); });
  std::string line;
  for (;;) {
    if (auto ready = waitReadable(ctx, fd, waker); !ready) return ready.error();
    // A read of the terminal from the background would stop the process
    // again at every retry, a signal sent meanwhile notwithstanding.
    if (!signals::awaitForeground(ctx, fd)) return ctx.err();
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      // A descriptor in non-blocking mode may have nothing after all.
      if (errno == EINTR || errno == EAGAIN) continue;
      return syscallError("read", errno);
    }
    if (n == 0) {
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    if (c == '\n') return std::optional<std::string>(std::move(line));
    line += c;
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Expected<std::vector<DirEntry>> readDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return pathError("open", path, errno);
  std::vector<DirEntry> entries;
  // errno is reset before each readdir, because a null return means either the end or an error.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      // lstat does not follow links, so a link to a directory counts as not a directory, as a
      // DT_LNK entry does.
      isDirectory = ::lstat(joinPath(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDirectory});
    errno = 0;
  }
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return pathError("readdirent", path, readErr);
  // Sorted by byte order of names, so the walk below visits children in a fixed order.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

// The depth is bounded by the path length: past PATH_MAX, lstat fails and
// ends the walk.
Error walkFrom(const std::string& path, const std::function<Error(const WalkEntry&)>& visit) {
  struct stat st;
  // lstat, so links are reported rather than followed, and a link to a directory is not descended.
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  WalkEntry entry{path, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), S_ISREG(st.st_mode),
                  static_cast<std::uint64_t>(st.st_size)};
  // Each entry is visited before its children, and the first error ends the whole walk.
  if (Error err = visit(entry)) return err;
  if (!entry.isDir) return Error();
  Expected<std::vector<DirEntry>> entries = readDir(path);
  if (!entries) return entries.error();
  for (const DirEntry& child : *entries) {
    if (Error err = walkFrom(joinPath(path, child.name), visit)) return err;
  }
  return Error();
}

}  // namespace

Error walkTree(const std::string& root, const std::function<Error(const WalkEntry&)>& visit) {
  return walkFrom(root, visit);
}

Expected<std::string> workingDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return syscallError("getwd", errno);
    // The buffer doubles until the path fits.
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Expected<std::string> evalSymlinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A resolution failure is reported under the operation name "lstat".
  if (resolved == nullptr) return pathError("lstat", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR is ignored.
  if (t && *t) return t;
  return "/tmp";
}

Expected<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h);
  // An empty HOME falls back to the password entry of the real user.
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return newError("$HOME is not defined");
}

// Joins with exactly one slash at the seam: ("a/", "/b") gives "a/b" and ("a", "b") gives "a/b".
// Either side empty gives the other unchanged.
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + (b.front() == '/' ? b.substr(1) : b);
  return a + (b.front() == '/' ? b : "/" + b);
}

// This host separates with "/", so its lexical rule is the slash path rule.
std::string cleanPath(const std::string& path) { return net::cleanSlashPath(path); }

Expected<std::string> absPath(const std::string& path) {
  // An absolute path is only cleaned; a relative one is joined to the working directory first.
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return syscallError("getwd", errno);
    buf.resize(buf.size() * 2);
  }
  return cleanPath(joinPath(buf.data(), path));
}

// Trailing slashes are ignored: "a/b/" gives "a", "/a" gives "/", and "a" or "" gives ".".
std::string dirName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Trailing slashes are ignored: "a/b/" gives "b", and "b" gives "b".
std::string baseName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)remove();  // a guard cannot report; what stays is in the temp dir
    path_ = std::move(other.path_);
    other.path_.clear();
    identity_ = other.identity_;
  }
  return *this;
}

TempDir::~TempDir() {
  (void)remove();  // as in the move assignment
}

Error TempDir::remove() {
  if (path_.empty()) return Error();
  // The path is taken out first, so a second remove(), or the destructor after a failed one, does
  // nothing.
  std::string path = std::move(path_);
  path_.clear();
  // Passes the identity recorded at creation along with the path.
  return removeAllIfSame(path, identity_);
}

std::string TempDir::release() {
  // The directory stays on disk, and the caller now owns its path.
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

Expected<TempDir> makeTempDir(const std::string& parent, const std::string& prefix) {
  std::string tmpl = joinPath(parent.empty() ? tempDir() : parent, prefix + "XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkdtemp replaces the X's in the buffer in place, so the buffer then holds the real name.
  if (::mkdtemp(name.data()) == nullptr) return pathError("mkdir", tmpl, errno);
  TempDir dir;
  dir.path_ = name.data();
  Expected<FileIdentity> identity = directoryIdentity(dir.path_);
  if (!identity) return identity.error();  // the guard removes what mkdtemp made
  dir.identity_ = *identity;
  return dir;
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Removes the file already owned before taking over the other's.
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Error TempFile::close() {
  // path_ is kept, so a later remove() still unlinks the file.
  if (int errnum = fd_.close()) return pathError("close", path_, errnum);
  return Error();
}

std::string TempFile::release() {
  // Closes the descriptor but leaves the file on disk.
  fd_.reset();
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

void TempFile::remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::optional<TempFile> TempFile::fromTemplate(const std::string& tmpl, size_t suffixLength) {
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // The last suffixLength characters stay after the X's that mkostemps replaces.
  int fd = ::mkostemps(name.data(), static_cast<int>(suffixLength), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  TempFile file;
  file.fd_.reset(fd);
  file.path_ = name.data();
  return file;
}

Expected<TempFile> createTempFile(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::string tmpl = joinPath(dir.empty() ? tempDir() : dir, prefix + "XXXXXX" + suffix);
  auto file = TempFile::fromTemplate(tmpl, suffix.size());
  // The message shows '*' in place of the random part.
  if (!file) return pathError("open", joinPath(dir.empty() ? tempDir() : dir, prefix + "*" + suffix), errno);
  return std::move(*file);
}

Expected<std::string> siblingPath(const std::string& path, std::string_view before, std::string_view after) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string_view name = std::string_view(path).substr(dir.size());
  long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  // pathconf returns -1 when it cannot tell, and NAME_MAX is used then.
  const size_t nameMax = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  if (name.size() > nameMax) return pathError("open", path, ENAMETOOLONG);
  const size_t decoration = before.size() + after.size();
  // Example with a 255-byte limit: a 250-byte name with before "." and after ".tmp-XXXXXX" has 12
  // bytes of decoration, so 243 bytes of the name are kept.
  if (name.size() + decoration > nameMax) {
    size_t keep = nameMax > decoration ? nameMax - decoration : 0;
    // Never half a character: back over the continuation bytes of the one cut.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  std::string out = dir;
  out += before;
  out += name;
  out += after;
  return out;
}

Expected<TempFile> createTempSibling(const std::string& path, std::string_view before, std::string_view after) {
  std::string afterRandom = std::string(after) + "XXXXXX";
  auto tmpl = siblingPath(path, before, afterRandom);
  if (!tmpl) return tmpl.error();
  // The X's end the template, so no suffix is kept.
  auto file = TempFile::fromTemplate(*tmpl, 0);
  if (!file) return pathError("open", path, errno);
  return std::move(*file);
}

}  // namespace tw::fs
