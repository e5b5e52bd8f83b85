#include "downloadcmd/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <random>

#include "downloadcmd/output_target.h"
#include "downloadcmd/reporter.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/standard_descriptors.h"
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
  // Created with the permission bits of the regular file at `outputPath`
  // that it will replace (so a private file stays private), else 0666
  // under the umask.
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
  synFile(std::string path, int fd, const std::string& outputPath)
      : path_(std::move(path)), fd_(fd), writer_(fd, Context::background(), outputPath), outputPath_(outputPath) {}
  std::string path_;
  int fd_ = -1;
  FdWriter writer_;  // its failures name the output
  std::string outputPath_;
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
  // a file to an open that creates. The file judged is the one opened: it
  // is reached from its folder without following a link at its name, and
  // opened through that handle. A path that names a descriptor the caller
  // handed over (outputTarget) is written through a duplicate of it,
  // whatever it is, a regular file included; one that names any other
  // descriptor (one of this process's own, a standard stream closed at
  // start) names nothing: "open PATH: no such file or directory". Standard
  // input and the streams of tw-cli's own lines are refused (ownStreams).
  static Expected<std::optional<inPlaceOutput>> open(const Context& ctx, const std::string& outputPath,
                                                     const ownStreams& own);
  inPlaceOutput(inPlaceOutput&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), writer_(fd_.get(), other.ctx_, path_),
        ctx_(other.ctx_), kind_(other.kind_) {}
  inPlaceOutput& operator=(inPlaceOutput&&) = delete;

  Writer& writer() { return writer_; }
  // What was opened: "FIFO", "character device", "regular file" (through a
  // descriptor), ...
  const char* kind() const { return kind_; }
  Error close();

 private:
  inPlaceOutput(std::string path, int fd, const Context& ctx, const char* kind)
      : path_(std::move(path)), fd_(fd), writer_(fd, ctx, path_), ctx_(ctx), kind_(kind) {}
  std::string path_;
  UniqueFd fd_;
  FdWriter writer_;  // its failures name the output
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
  struct stat replaced;
  const bool replaces = ::stat(outputPath.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  const mode_t mode = replaces ? replaced.st_mode & 0777 : 0666;
  // Created exclusively: an existing name, a link included, is never opened.
  for (int tries = 0;; ++tries) {
    auto path = fs::siblingPath(outputPath, "", "." + synNamePart() + ".syn");
    if (!path) return path.error();
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask may have taken bits away; the file it replaces had them.
      // Where they cannot be given back, the copy stays the narrower.
      if (replaces) (void)::fchmod(fd, mode);
      return synFile(std::move(*path), fd, outputPath);
    }
    if (errno != EEXIST || tries == 99) return fs::pathError("open", outputPath, errno);
  }
}

synFile::synFile(synFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      writer_(other.fd_, Context::background(), other.outputPath_),
      outputPath_(std::move(other.outputPath_)),
      removed_(other.removed_) {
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

// The kernel's rule for an open that creates (fs.protected_fifos,
// fs.protected_regular) and for following a link (fs.protected_symlinks),
// held for an open in place as well: in a folder that is sticky and
// writable by others, an entry owned by neither this user nor the
// folder's owner is refused.
Error refuseOthersEntryInSharedFolder(const outputTarget::step& step) {
  const struct stat& dir = step.folder;
  const struct stat& entry = step.entry;
  if ((dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0) return Error();
  if (entry.st_uid == ::geteuid() || entry.st_uid == dir.st_uid) return Error();
  const bool link = S_ISLNK(entry.st_mode);
  const std::string& folder = step.folderPath;
  return newError(format("refusing to write %s %q: a %s owned by uid %d in %q, a folder that is sticky and writable "
                         "by others (owned by uid %d); write to a path of your own with -O",
                         link ? "through" : "into", step.path, specialKind(entry.st_mode), entry.st_uid, folder,
                         dir.st_uid));
}

// Refuses an output that is standard input, or a stream that carries
// tw-cli's own lines in this run (the rule of -O - with --json): by the
// descriptor its name reached (`named`; -1 for none), or by the file it is
// (`st`). A character device (a terminal, /dev/null) is judged by its name
// alone: what is written to it never comes back as what is read, and many
// streams share one. A file opened to be written in place (`opened`, -1
// for none) that one of tw-cli's own descriptors holds too (its signal
// pipe, reached by a name that is not its descriptor's) names nothing for
// an output; a regular file is replaced, never written into.
Error refuseOwnStream(const std::string& path, int named, const struct stat& st, const ownStreams& own,
                      int opened) {
  const bool byFile = !S_ISCHR(st.st_mode);
  auto is = [&](int fd) {
    if (fd < 0) return false;
    if (named == fd) return true;
    struct stat stream;
    return byFile && ::fstat(fd, &stream) == 0 && sameFile(stream, st);
  };
  if (is(STDIN_FILENO)) return newError(format("refusing to write into %q: it is standard input", path));
  if (is(own.result))
    return newError(format("refusing to write into %q: it is the standard output that the JSON result goes to "
                           "(--json cannot be used with -O -)",
                           path));
  if (is(own.lines))
    return newError(format("refusing to write into %q: it is the standard error that progress, events and the "
                           "result line go to (-q and --events=none keep them off it)",
                           path));
  if (byFile && opened >= 0 && ownDescriptorHolds(st.st_dev, st.st_ino, opened))
    return fs::pathError("open", path, ENOENT);
  return Error();
}

// A FIFO without a reader refuses a non-blocking open (ENXIO); the open is
// tried again every 50 ms, so the wait for a reader ends with the context.
// Each try opens the very file judged, through its handle (opened without
// following a link at its name), never what its name may lead to by now;
// and each looks at the name first: when it stands for something else, the
// wait ends. A regular file there gives nothing (it is written as a file
// is; its status in *replaced); anything else is refused.
Expected<std::optional<int>> openJudgedInPlace(const Context& ctx, const std::string& path, const outputTarget& t,
                                               struct stat* replaced) {
  const int noFollow = t.throughLink ? 0 : AT_SYMLINK_NOFOLLOW;
  UniqueFd handle(::openat(t.folder.get(), t.name.c_str(), O_PATH | O_CLOEXEC | (t.throughLink ? 0 : O_NOFOLLOW)));
  const std::string changed = format("refusing to write into %q: it changed while it was opened", path);
  // A link at the name now is one swapped in since it was judged.
  if (!handle.valid()) return errno == ELOOP ? newError(changed) : fs::pathError("open", path, errno);
  const std::string reopen = "/proc/self/fd/" + std::to_string(handle.get());
  for (;;) {
    struct stat now, held;
    if (::fstatat(t.folder.get(), t.name.c_str(), &now, noFollow) != 0) return fs::pathError("open", path, errno);
    if (!sameFile(now, t.entry)) {
      *replaced = now;
      if (S_ISREG(now.st_mode)) return std::optional<int>();
      return newError(changed);
    }
    if (::fstat(handle.get(), &held) != 0 || !sameFile(held, t.entry)) return newError(changed);
    int fd = ::open(reopen.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return std::optional<int>(fd);
    }
    if (errno != ENXIO || !S_ISFIFO(t.entry.st_mode)) return fs::pathError("open", path, errno);
    if (Error err = ctx.err()) return err;
    if (ctx.waitFor(std::chrono::milliseconds(50))) return ctx.err();
  }
}

}  // namespace

Expected<std::optional<inPlaceOutput>> inPlaceOutput::open(const Context& ctx, const std::string& outputPath,
                                                           const ownStreams& own) {
  using Kind = outputTarget::Kind;
  outputTarget target = resolveOutputTarget(outputPath);
  struct stat st;
  // A regular file is replaced through a temporary file; it must not be a
  // stream of ours all the same.
  auto asFile = [&](const struct stat& file) -> Expected<std::optional<inPlaceOutput>> {
    if (Error err = refuseOwnStream(outputPath, -1, file, own, -1)) return err;
    return std::optional<inPlaceOutput>();
  };
  switch (target.kind) {
    case Kind::Missing: return std::optional<inPlaceOutput>();
    case Kind::Directory: return fs::pathError("open", outputPath, EISDIR);
    case Kind::Regular: return asFile(target.entry);
    case Kind::Descriptor: {
      // The signal facility's pipe, say, takes a low number: its bytes would
      // be read as signals.
      const int named = target.descriptor;
      if (!openAtStart(named) || ::fstat(named, &st) != 0) return fs::pathError("open", outputPath, ENOENT);
      if (Error err = refuseOwnStream(outputPath, named, st, own, -1)) return err;
      // Written where that descriptor goes, at its offset and in its mode (a
      // shell's >> appends), as a redirection of standard output would be.
      int fd = ::fcntl(named, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return fs::pathError("open", outputPath, errno);
      return std::optional<inPlaceOutput>(inPlaceOutput(outputPath, fd, ctx, specialKind(st.st_mode)));
    }
    case Kind::Special: break;
  }
  for (const outputTarget::step& step : target.steps) {
    if (Error err = refuseOthersEntryInSharedFolder(step)) return err;
  }
  auto fd = openJudgedInPlace(ctx, outputPath, target, &st);
  if (!fd) return fd.error();
  if (!*fd) return asFile(st);  // a regular file took its place
  UniqueFd opened(**fd);
  if (::fstat(opened.get(), &st) != 0) return fs::pathError("stat", outputPath, errno);
  if (Error err = refuseOwnStream(outputPath, -1, st, own, opened.get())) return err;
  return std::optional<inPlaceOutput>(inPlaceOutput(outputPath, opened.release(), ctx, specialKind(st.st_mode)));
}

Error inPlaceOutput::close() {
  if (!fd_.valid()) return Error();
  if (int e = fd_.close()) return fs::pathError("close", path_, e);
  return Error();
}


// ---- The destination of one run ----

namespace {

ownStreams ownStreamsOf(const Options& opts, const Writer& stdout, const Writer& stderr) {
  // The reporter's lines and the command's result line (cli.cpp).
  const bool resultLine = !opts.json && !opts.quiet;
  return ownStreams{opts.json ? stdout.fd() : -1, Reporter::writesAnything(opts) || resultLine ? stderr.fd() : -1};
}

}  // namespace

destination::destination(const Options& opts, Writer& stdout, const Writer& stderr)
    : toStdout_(opts.outputStdout),
      stdout_(stdout),
      own_(ownStreamsOf(opts, stdout, stderr)),
      path_(opts.outputStdout ? std::string()
                              : opts.outputPath.empty() ? defaultOutputPath(opts.url) : opts.outputPath) {}

destination::~destination() {
  if (inPlace_) (void)inPlace_->close();  // the run has failed; its own error says so
}

Error destination::streamWriter::write(std::string_view data) {
  if (!data.empty()) owner_.handed_ = true;
  return owner_.target_->writeUnder(owner_.attempt_, data);
}

Error destination::open(const Context& ctx) {
  opened_ = true;
  if (toStdout_) {
    target_ = &stdout_;
    return Error();
  }
  if (Error err = prepareOutputDirectory(path_)) return err;
  auto inPlace = inPlaceOutput::open(ctx, path_, own_);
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
  // and its descriptor's number may be another's by now); a commit that
  // failed stays the run's failure.
  if (commitErr_) return commitErr_;
  if (committed_) return newError("write " + path_ + ": the output is complete");
  if (!opened_) openErr_ = open(ctx);
  if (openErr_) return openErr_;
  attempt_ = ctx;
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
  if (inPlace_) return commitErr_ = inPlace_->close();
  if (!file_) return Error();
  commitErr_ = file_->commit(path_);
  file_.reset();
  return commitErr_;
}

}  // namespace tw::downloadcmd
