#include "downloadcmd/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <random>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/standard_descriptors.h"
#include "platform/strconv.h"
#include "platform/unique_fd.h"

namespace tw::downloadcmd {

// The temporary file of one transfer, beside its output: the output's name
// (cut short as far as a name that fits needs, fs::siblingPath), a random
// part and ".syn", created exclusively (never an existing file or a link),
// so concurrent transfers to one output each write a file of their own. It
// is removed on every way out unless committed over the output. A failure to
// create it names the output: "open OUTPUT: ...".
class synFile {
 public:
  static Expected<synFile> open(const std::string& outputPath);
  synFile(synFile&& other) noexcept;
  synFile& operator=(synFile&&) = delete;
  ~synFile();  // closes and removes the file unless committed

  Writer& writer() { return writer_; }
  const std::string& path() const { return path_; }
  Error close();
  // Renames the closed file over `outputPath`; on failure the file is removed.
  Error commit(const std::string& outputPath);
  void discard();

 private:
  synFile(std::string path, int fd) : path_(std::move(path)), fd_(fd), writer_(fd) {}
  std::string path_;
  int fd_ = -1;
  FdWriter writer_;
  bool removed_ = false;
};

// An output path that already names something other than a regular file (a
// device, a FIFO, a socket), opened for writing in place: such a file is
// written like a stream and never replaced. A FIFO is opened once a reader
// has come, or the context has ended; the writes wait under the context.
class inPlaceOutput {
 public:
  // Nothing when the path does not exist or is a regular file; "open PATH:
  // is a directory" for a directory. In a folder that is sticky and
  // writable by others, a special file, or a link on the way to one, that
  // belongs to neither this user nor the folder's owner is refused before
  // it is opened ("refusing to write into ..."), as the kernel refuses such
  // a file to an open that creates. A path that names a descriptor the
  // caller handed over (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is written
  // through a duplicate of it, whatever it is, a regular file included; one
  // that names any other descriptor (one of this process's own, a standard
  // stream closed at start) names nothing: "open PATH: no such file or
  // directory".
  static Expected<std::optional<inPlaceOutput>> open(const Context& ctx, const std::string& outputPath);
  inPlaceOutput(inPlaceOutput&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), writer_(fd_.get(), other.ctx_), ctx_(other.ctx_),
        kind_(other.kind_) {}
  inPlaceOutput& operator=(inPlaceOutput&&) = delete;

  Writer& writer() { return writer_; }
  // What was opened: "FIFO", "character device", "regular file" (through a
  // descriptor), ...
  const char* kind() const { return kind_; }
  Error close();

 private:
  inPlaceOutput(std::string path, int fd, const Context& ctx)
      : path_(std::move(path)), fd_(fd), writer_(fd, ctx), ctx_(ctx) {}
  std::string path_;
  UniqueFd fd_;
  FdWriter writer_;
  Context ctx_;
  const char* kind_ = "";
};

namespace {

// Creates the parent of `outputPath` (mode 0755); a failure for "." is ignored.
Error prepareOutputDirectory(const std::string& outputPath) {
  std::string parent = fs::dirName(outputPath);
  Error err = fs::mkdirAll(parent, 0755);
  if (err && parent != ".") return err;
  return Error();
}

// Eight random letters and digits: the part that makes a temporary name
// unique among concurrent transfers to one output.
std::string synNamePart() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}() ^
                                   static_cast<std::uint64_t>(Clock::now().time_since_epoch().count())};
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string part(8, 'a');
  for (char& c : part) c = alphabet[pick(gen)];
  return part;
}

}  // namespace

Expected<synFile> synFile::open(const std::string& outputPath) {
  // Created exclusively: an existing name, a link included, is never opened.
  for (int tries = 0;; ++tries) {
    auto path = fs::siblingPath(outputPath, "", "." + synNamePart() + ".syn");
    if (!path) return path.error();
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return synFile(std::move(*path), fd);
    if (errno != EEXIST || tries == 99) return fs::pathError("open", outputPath, errno);
  }
}

synFile::synFile(synFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), writer_(other.fd_), removed_(other.removed_) {
  other.fd_ = -1;
  other.removed_ = true;
}

synFile::~synFile() { discard(); }

Error synFile::close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fs::pathError("close", path_, errno);
  return Error();
}

void synFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!removed_) {
    ::unlink(path_.c_str());
    removed_ = true;
  }
}

Error synFile::commit(const std::string& outputPath) {
  if (Error err = close()) {
    discard();
    return err;
  }
  if (::rename(path_.c_str(), outputPath.c_str()) != 0) {
    int e = errno;
    discard();
    return wrapError("rename " + path_ + " " + outputPath, fs::errnoError(e));
  }
  removed_ = true;
  return Error();
}

namespace {

// A FIFO without a reader refuses a non-blocking open (ENXIO); the open is
// tried again every 50 ms, so the wait for a reader ends with the context.
Expected<int> openForWritingInPlace(const Context& ctx, const std::string& path, bool fifo) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO || !fifo) return fs::pathError("open", path, errno);
    if (Error err = ctx.err()) return err;
    if (ctx.waitFor(std::chrono::milliseconds(50))) return ctx.err();
  }
}

// What a file that is written in place is, for messages.
const char* specialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISLNK(mode)) return "link";
  if (S_ISREG(mode)) return "regular file";
  return "special file";
}

// The descriptor of this process that `path` names: /dev/stdout and
// /dev/stderr, /dev/fd/N and /proc/self/fd/N. Such a path means the stream
// itself, whatever is behind it; a temporary file beside it would be made in
// /dev and renamed over the link there.
std::optional<int> namedOwnDescriptor(const std::string& path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  std::string_view rest;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
      rest = std::string_view(path).substr(prefix.size());
      break;
    }
  }
  std::uint64_t fd = 0;
  if (rest.empty() || parseUint(rest, 10, 31, &fd) != NumError::None) return std::nullopt;
  return int(fd);
}

// The folder that holds `path` as the kernel resolves it (no lexical
// cleaning, which would step over a link followed by "..").
std::string holdingFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The kernel's rule for an open that creates (fs.protected_fifos,
// fs.protected_regular) and for following a link (fs.protected_symlinks),
// held for an open in place as well: in a folder that is sticky and
// writable by others, an entry owned by neither this user nor the
// folder's owner is refused.
Error refuseOthersEntryInSharedFolder(const std::string& path, const struct stat& entry) {
  const std::string folder = holdingFolder(path);
  struct stat dir;
  if (::stat(folder.c_str(), &dir) != 0) return Error();  // the open reports what is wrong
  if ((dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0) return Error();
  if (entry.st_uid == ::geteuid() || entry.st_uid == dir.st_uid) return Error();
  const bool link = S_ISLNK(entry.st_mode);
  return newError(format("refusing to write %s %q: a %s owned by uid %d in %q, a folder that is sticky and writable "
                         "by others (owned by uid %d); write to a path of your own with -O",
                         link ? "through" : "into", path, specialKind(entry.st_mode), entry.st_uid, folder,
                         dir.st_uid));
}

// Follows `outputPath` link by link, as the open will, judging each link
// and a special file at the end by the rule above. True for a special file
// at the end (its status in *end); false for a regular file, a directory or
// a name that is not there. A link whose target names no entry of its own
// (/proc/self/fd/1 to "pipe:[...]", which /dev/stdout leads to) ends at what
// the kernel finds through it.
Expected<bool> judgeInPlaceTarget(const std::string& outputPath, struct stat* end) {
  std::string current = outputPath;
  if (::lstat(current.c_str(), end) != 0) return false;
  for (int hop = 0; hop < 40; ++hop) {  // the kernel's own bound on links in a path
    if (!S_ISLNK(end->st_mode)) {
      if (S_ISREG(end->st_mode) || S_ISDIR(end->st_mode)) return false;
      if (Error err = refuseOthersEntryInSharedFolder(current, *end)) return err;
      return true;
    }
    if (Error err = refuseOthersEntryInSharedFolder(current, *end)) return err;
    char target[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target) return false;
    std::string next(target, size_t(n));
    next = next.front() == '/' ? next : holdingFolder(current) + "/" + next;
    if (::lstat(next.c_str(), end) != 0) {
      if (::stat(current.c_str(), end) != 0) return false;
      return !S_ISREG(end->st_mode) && !S_ISDIR(end->st_mode);
    }
    current = std::move(next);
  }
  return false;  // the open fails on the loop
}

}  // namespace

Expected<std::optional<inPlaceOutput>> inPlaceOutput::open(const Context& ctx, const std::string& outputPath) {
  struct stat st;
  if (std::optional<int> own = namedOwnDescriptor(outputPath)) {
    // The signal facility's pipe, say, takes a low number: its bytes would
    // be read as signals.
    if (!openAtStart(*own) || ::fstat(*own, &st) != 0) return fs::pathError("open", outputPath, ENOENT);
    // Written where that descriptor goes, at its offset and in its mode (a
    // shell's >> appends), as a redirection of standard output would be.
    int fd = ::fcntl(*own, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fs::pathError("open", outputPath, errno);
    inPlaceOutput out(outputPath, fd, ctx);
    out.kind_ = specialKind(st.st_mode);
    return std::optional<inPlaceOutput>(std::move(out));
  }
  if (::stat(outputPath.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::optional<inPlaceOutput>();
  if (S_ISDIR(st.st_mode)) return fs::pathError("open", outputPath, EISDIR);
  struct stat judged;
  auto special = judgeInPlaceTarget(outputPath, &judged);
  if (!special) return special.error();
  auto fd = openForWritingInPlace(ctx, outputPath, S_ISFIFO(st.st_mode));
  if (!fd) return fd.error();
  inPlaceOutput out(outputPath, *fd, ctx);
  if (::fstat(*fd, &st) != 0) return fs::pathError("stat", outputPath, errno);
  // Replaced by a regular file meanwhile: that one gets a temporary file.
  if (S_ISREG(st.st_mode)) return std::optional<inPlaceOutput>();
  // Swapped for another special file between the judgement and the open.
  if (!*special || st.st_dev != judged.st_dev || st.st_ino != judged.st_ino)
    return newError(format("refusing to write into %q: it changed while it was opened", outputPath));
  out.kind_ = specialKind(st.st_mode);
  return std::optional<inPlaceOutput>(std::move(out));
}

Error inPlaceOutput::close() {
  if (!fd_.valid()) return Error();
  if (int e = fd_.close()) return fs::pathError("close", path_, e);
  return Error();
}


// ---- The destination of one run ----

destination::destination(const Options& opts, Writer& stdout)
    : toStdout_(opts.outputStdout),
      stdout_(stdout),
      path_(opts.outputStdout ? std::string()
                              : opts.outputPath.empty() ? defaultOutputPath(opts.url) : opts.outputPath) {}

destination::~destination() {
  if (inPlace_) (void)inPlace_->close();  // the run has failed; its own error says so
}

Error destination::streamWriter::write(std::string_view data) {
  if (!data.empty()) owner_.handed_ = true;
  return owner_.target_->write(data);
}

Error destination::open(const Context& ctx) {
  opened_ = true;
  if (toStdout_) {
    target_ = &stdout_;
    return Error();
  }
  if (Error err = prepareOutputDirectory(path_)) return err;
  auto inPlace = inPlaceOutput::open(ctx, path_);
  if (!inPlace) return inPlace.error();
  if (*inPlace) {
    inPlace_ = std::make_unique<inPlaceOutput>(std::move(**inPlace));
    kind_ = inPlace_->kind();
    target_ = &inPlace_->writer();
  }
  return Error();
}

Expected<Writer*> destination::begin(const Context& ctx) {
  // Nothing goes into a complete output (one written in place is closed,
  // and its descriptor's number may be another's by now).
  if (committed_) return newError("write " + path_ + ": the output is complete");
  if (!opened_) openErr_ = open(ctx);
  if (openErr_) return openErr_;
  if (target_) return static_cast<Writer*>(&stream_);
  auto file = synFile::open(path_);
  if (!file) return file.error();
  file_ = std::make_unique<synFile>(std::move(*file));
  return &file_->writer();
}

Error destination::end(bool keep) {
  if (!file_) return Error();
  Error err = file_->close();
  if (!keep || err) file_.reset();  // removes it
  return err;
}

Error destination::commit() {
  committed_ = true;
  if (inPlace_) return inPlace_->close();
  if (!file_) return Error();
  Error err = file_->commit(path_);
  file_.reset();
  return err;
}

}  // namespace tw::downloadcmd
