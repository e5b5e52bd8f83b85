#include "downloadcmd/destination.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

#include "downloadcmd/file_access.h"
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
// is removed on every way out unless committed over the output: whatever
// it needs is allocated before the file is made, so from then on the
// object owns it, and a failure of anything after (a failed allocation
// too) unwinds through its destructor. A file that replaces another gets
// who may use it before any byte is written (file_access.h).
class synFile {
 public:
  explicit synFile(std::string outputPath) : outputPath_(std::move(outputPath)) {}
  synFile(const synFile&) = delete;
  synFile& operator=(const synFile&) = delete;
  ~synFile();  // closes and removes the file unless committed

  // Makes the file. A failure names what was refused: "cannot create a
  // temporary file in FOLDER/ beside OUTPUT: ...".
  Error create();
  Writer& writer() { return *writer_; }
  Error close();
  // Renames the closed file over `outputPath`; on failure the file is removed.
  Error commit(const std::string& outputPath);
  void discard();

 private:
  const std::string outputPath_;
  std::string path_;
  int fd_ = -1;
  bool created_ = false;             // a file of ours is at path_ until removed or committed
  std::optional<FdWriter> writer_;  // its failures name the output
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
  // opened through that handle. A regular file reached through a link of
  // /proc that stands for it (another process's descriptor) cannot be
  // replaced: it is written in place, emptied first as any open for
  // writing would. A path that names a descriptor the caller handed over
  // (outputTarget) is written through a duplicate of it, whatever it is, a
  // regular file included; one that names any other descriptor (one of
  // this process's own, a standard stream closed at start) names nothing:
  // "open PATH: no such file or directory". Standard input and the streams
  // of tw-cli's own lines are refused (ownStreams).
  // `errorStream` is the descriptor of the run's error writer (-1: none):
  // whether the output is its stream is kept (intoErrorStream).
  static Expected<std::unique_ptr<inPlaceOutput>> open(const Context& ctx, const std::string& outputPath,
                                                       const ownStreams& own, int errorStream);
  inPlaceOutput(const inPlaceOutput&) = delete;
  inPlaceOutput& operator=(const inPlaceOutput&) = delete;

  Writer& writer() { return writer_; }
  // What was opened: "FIFO", "character device", "regular file" (through a
  // descriptor), ...
  const char* kind() const { return kind_; }
  bool intoErrorStream() const { return intoErrorStream_; }
  Error close();

 private:
  // `fd` is owned from the call on, whatever fails.
  inPlaceOutput(std::string path, UniqueFd fd, const Context& ctx, const char* kind, bool intoErrorStream)
      : path_(std::move(path)), fd_(std::move(fd)), writer_(fd_.get(), ctx, path_), ctx_(ctx), kind_(kind),
        intoErrorStream_(intoErrorStream) {}
  std::string path_;
  UniqueFd fd_;
  FdWriter writer_;  // its failures name the output
  Context ctx_;
  const char* kind_ = "";
  bool intoErrorStream_ = false;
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
// unique among concurrent transfers to one output. The kernel's random
// bytes, read with no buffer of a generator's state on the stack.
std::string synNamePart() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[8] = {};
  std::uint64_t fallback = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // Without entropy yet, the clock still tells concurrent tries apart
    // well enough: a name taken is tried again.
    for (unsigned char& b : random) {
      b = static_cast<unsigned char>(fallback);
      fallback = fallback * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  std::string part(8, 'a');
  for (size_t i = 0; i < part.size(); ++i) part[i] = alphabet[random[i] % (sizeof alphabet - 1)];
  return part;
}

// "FOLDER/" of an output path as written: what holds its temporary file.
std::string folderShownOf(const std::string& outputPath) {
  const size_t slash = outputPath.rfind('/');
  return slash == std::string::npos ? std::string("./") : outputPath.substr(0, slash + 1);
}

}  // namespace

Error synFile::create() {
  // Read before anything is made: a failure to read makes nothing to remove.
  const std::optional<replacedAccess> replaced = readReplacedAccess(outputPath_);
  // Private until it is given what the replaced file allowed; a new output
  // gets what the umask leaves of 0666.
  const mode_t mode = replaced ? 0600 : 0666;
  const std::string folder = folderShownOf(outputPath_);
  // Created exclusively: an existing name, a link included, is never opened.
  for (int tries = 0;; ++tries) {
    auto path = fs::siblingPath(outputPath_, "", "." + synNamePart() + ".syn");
    if (!path) return path.error();
    path_ = std::move(*path);
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = fd;
      created_ = true;
      break;
    }
    if (errno != EEXIST || tries == 99) {
      const int e = errno;
      // The output itself may well be writable: what was refused is a new
      // file in its folder.
      return wrapError(format("cannot create a temporary file in %s beside %s", folder, outputPath_),
                       fs::errnoError(e));
    }
  }
  writer_.emplace(fd_, Context::background(), outputPath_);
  if (!replaced) return Error();
  // The umask took no bits the replaced file has: it is only a start.
  (void)::fchmod(fd_, 0600);
  return giveReplacedAccess(fd_, *replaced, path_);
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
  if (created_) {
    ::unlink(path_.c_str());
    created_ = false;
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
  created_ = false;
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

// Whether an output is the stream of descriptor `fd` (-1: none): by the
// descriptor its name reached (`named`; -1 for none), or by the file it is
// (`st`). A character device (a terminal, /dev/null) is judged by its name
// alone: what is written to it never comes back as what is read, and many
// streams share one.
bool isStreamOf(int fd, int named, const struct stat& st) {
  if (fd < 0) return false;
  if (named == fd) return true;
  struct stat stream;
  return !S_ISCHR(st.st_mode) && ::fstat(fd, &stream) == 0 && sameFile(stream, st);
}

// Refuses an output that is standard input, or a stream that carries
// tw-cli's own lines in this run (the rule of -O - with --json). A file
// opened to be written in place (`opened`, -1 for none) that one of
// tw-cli's own descriptors holds too (its signal pipe, reached by a name
// that is not its descriptor's) names nothing for an output.
Error refuseOwnStream(const std::string& path, int named, const struct stat& st, const ownStreams& own,
                      int opened) {
  auto is = [&](int fd) { return isStreamOf(fd, named, st); };
  if (is(STDIN_FILENO)) return newError(format("refusing to write into %q: it is standard input", path));
  if (is(own.result))
    return newError(format("refusing to write into %q: it is the standard output that the JSON result goes to "
                           "(--json cannot be used with -O -)",
                           path));
  if (is(own.lines))
    return newError(format("refusing to write into %q: it is the standard error that progress, events and the "
                           "result line go to (-q and --events=none keep them off it)",
                           path));
  if (is(own.reserved))
    return newError(format("refusing to write into %q: it is the standard error that the JSON error document goes "
                           "to (in JSON mode it is tw-cli's own)",
                           path));
  if (!S_ISCHR(st.st_mode) && opened >= 0 && ownDescriptorHolds(st.st_dev, st.st_ino, opened))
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
    // A regular file (behind a link of /proc) is emptied, as any open for
    // writing empties it: the body is all it holds afterwards.
    const int truncate = S_ISREG(t.entry.st_mode) ? O_TRUNC : 0;
    int fd = ::open(reopen.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | truncate);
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

Expected<std::unique_ptr<inPlaceOutput>> inPlaceOutput::open(const Context& ctx, const std::string& outputPath,
                                                             const ownStreams& own, int errorStream) {
  using Kind = outputTarget::Kind;
  using opened = std::unique_ptr<inPlaceOutput>;
  outputTarget target = resolveOutputTarget(outputPath);
  if (target.error) return fs::pathError("open", outputPath, target.error);
  struct stat st;
  // A regular file is replaced through a temporary file; it must not be a
  // stream of ours all the same.
  auto asFile = [&](const struct stat& file) -> Expected<opened> {
    if (Error err = refuseOwnStream(outputPath, -1, file, own, -1)) return err;
    return opened();
  };
  switch (target.kind) {
    case Kind::Missing: return opened();
    case Kind::Directory: return fs::pathError("open", outputPath, EISDIR);
    case Kind::Regular:
      if (!target.throughLink) return asFile(target.entry);
      break;
    case Kind::Descriptor: {
      // The signal facility's pipe, say, takes a low number: its bytes would
      // be read as signals.
      const int named = target.descriptor;
      if (!openAtStart(named) || ::fstat(named, &st) != 0) return fs::pathError("open", outputPath, ENOENT);
      if (Error err = refuseOwnStream(outputPath, named, st, own, -1)) return err;
      // Written where that descriptor goes, at its offset and in its mode (a
      // shell's >> appends), as a redirection of standard output would be.
      UniqueFd fd(::fcntl(named, F_DUPFD_CLOEXEC, 3));
      if (!fd.valid()) return fs::pathError("open", outputPath, errno);
      return opened(new inPlaceOutput(outputPath, std::move(fd), ctx, specialKind(st.st_mode),
                                      isStreamOf(errorStream, named, st)));
    }
    case Kind::Special: break;
  }
  for (const outputTarget::step& step : target.steps) {
    if (Error err = refuseOthersEntryInSharedFolder(step)) return err;
  }
  auto fd = openJudgedInPlace(ctx, outputPath, target, &st);
  if (!fd) return fd.error();
  if (!*fd) return asFile(st);  // a regular file took its place
  UniqueFd file(**fd);
  if (::fstat(file.get(), &st) != 0) return fs::pathError("stat", outputPath, errno);
  if (Error err = refuseOwnStream(outputPath, -1, st, own, file.get())) return err;
  return opened(new inPlaceOutput(outputPath, std::move(file), ctx, specialKind(st.st_mode),
                                  isStreamOf(errorStream, -1, st)));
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
  return ownStreams{opts.json ? stdout.fd() : -1, Reporter::writesAnything(opts) || resultLine ? stderr.fd() : -1,
                    stderr.reservedFd()};
}

}  // namespace

destination::destination(const Options& opts, Writer& stdout, const Writer& stderr)
    : toStdout_(opts.outputStdout),
      stdout_(stdout),
      own_(ownStreamsOf(opts, stdout, stderr)),
      errorStream_(stderr.fd()),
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
  auto inPlace = inPlaceOutput::open(ctx, path_, own_, errorStream_);
  if (!inPlace) return inPlace.error();
  if (*inPlace) {
    inPlace_ = std::move(*inPlace);
    intoErrorStream_ = inPlace_->intoErrorStream();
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
  // Owned before it is made: whatever fails from then on removes it.
  auto file = std::make_unique<synFile>(path_);
  if (Error err = file->create()) return err;
  file_ = std::move(file);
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
