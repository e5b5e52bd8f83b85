// File-system helpers. A failure reads "OP PATH: " and the errno text in
// lower case: "open PATH: permission denied".
//
// Every failure wraps an errno error that matches errPermission() for
// EACCES/EPERM, errNotExist() for ENOENT alone, errExist() for EEXIST and
// errNoDescriptors() for EMFILE/ENFILE,
// so callers ask isError(err, errNotExist()) instead of comparing texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "platform/unique_fd.h"

namespace tw {
class Context;
class Waker;
}

namespace tw::fs {

Error errPermission();  // "permission denied"
Error errNotExist();    // "file does not exist"
Error errExist();       // "file already exists"
Error errTooLarge();    // "file too large", under readRegularFile's size error
Error errNotRegular();  // "not a regular file", under readRegularFile's refusal
// "too many open files": matched by EMFILE and ENFILE, a process or a
// system with no descriptor left.
Error errNoDescriptors();

// The bare errno error ("no such file or directory"), matching the sentinels above.
Error errnoError(int errnum);
// True when a failed call's errno means "does not exist" (ENOENT; ENOTDIR is
// another failure).
bool isNotExistErrno(int errnum);
// An error for a failed system call on a path: "OP PATH: strerror".
Error pathError(const std::string& op, const std::string& path, int errnum);
// An error for a failed system call without a path: "OP: strerror".
Error syscallError(const std::string& op, int errnum);

// Whether a checked open follows a link that ends the path.
enum class FinalLink { Follow, Refuse };

// The one checked open through which every file that tw-cli did not just
// create itself is read, whole or as a stream: the path is examined before
// it is opened, opened non-blocking and without a controlling terminal, and
// examined again through the open descriptor, so a FIFO, a device or a link
// to one ("/dev/stdin") is refused and never waited on. Failures:
// "open PATH: ..." (errNotExist() for a missing path) and "PATH: not a
// regular file" (errNotRegular()); with FinalLink::Refuse a link is not a
// regular file either.
Expected<UniqueFd> openRegularFile(const std::string& path, FinalLink link = FinalLink::Follow);
// The checked open of a directory that tw-cli hands on by name (a CA folder
// for libcurl): examined before it is opened, opened non-blocking, and
// examined again through the descriptor, so a FIFO, a device or a file is
// refused at once. Failures: "open PATH: ..." (errNotExist() for a missing
// path) and "PATH: not a directory".
Expected<UniqueFd> openDirectory(const std::string& path);
// Reads a whole regular file of at most `limit` bytes, opened by
// openRegularFile. Beyond the open's failures: "PATH: file exceeds N bytes"
// (errTooLarge()), also for a file that grows past the limit while it is read.
Expected<std::string> readRegularFile(const std::string& path, size_t limit);
// Reads a file that the user names and that may rightly be a FIFO (a shell's
// process substitution, say): a regular file as readRegularFile does, a FIFO
// opened without waiting for a writer and then waited on under `ctx`, so
// that the context's end ends the wait with ctx.err(). Anything else is
// refused as openRegularFile refuses it. Each chunk read goes to `consume`,
// whose error ends the read and is returned as it is; more than `limit`
// bytes fail as in readRegularFile.
Error readUserFile(const Context& ctx, const std::string& path, size_t limit,
                   const std::function<Error(std::string_view)>& consume);
// Writes a file (created or truncated) with `mode`.
Error writeFile(const std::string& path, const std::string& data, unsigned mode = 0644);
// Writes all of `data` to `fd`; a failure reads "write PATH: ...".
Error writeAll(int fd, const std::string& path, std::string_view data);
// A folder held open by its descriptor. What is read, made and renamed
// through it stays in that folder, whatever becomes of the names on its
// path later: a folder on the way that someone swaps for a link sends
// nothing elsewhere. A name inside it is never followed as a link.
class Folder {
 public:
  // Opens the directory `path` (links on the way followed, as they stand
  // now): "open PATH: ...".
  static Expected<Folder> open(const std::string& path);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The path of `name` inside it, for messages.
  std::string pathOf(const std::string& name) const;

 private:
  UniqueFd fd_;
  std::string path_;
};

// Reads the regular file `name` in `folder` as readRegularFile reads a
// path, a link refused as not a regular file.
Expected<std::string> readRegularFile(const Folder& folder, const std::string& name, size_t limit);

struct FileOwner {
  unsigned uid = 0;
  unsigned gid = 0;
};

// How a file replaced by writeFileAtomic is made.
struct ReplaceOptions {
  unsigned mode = 0644;
  // The owner and group the new file is given (when it has others), on its
  // descriptor before its mode is set and before it is renamed into place;
  // failing to give them fails the write. None: this process's.
  std::optional<FileOwner> owner;
};

// Writes a new file beside `name` in `folder` (created exclusively, mode
// 0600 until it is done), gives it its owner and mode on its descriptor,
// syncs it and renames it over `name`. Nothing is done by name once it is
// in place; a rename replaces a link there, never what it names. A failure
// removes the new file and leaves `name` as it was.
Error writeFileAtomic(const Folder& folder, const std::string& name, const std::string& data,
                      const ReplaceOptions& options = {});
// The same beside `path`, in the folder that holds it.
Error writeFileAtomic(const std::string& path, const std::string& data, const ReplaceOptions& options = {});
Error mkdirAll(const std::string& path, unsigned mode = 0755);
// Removes a file or an empty directory; a missing path is not an error.
Error removeFile(const std::string& path);
// Removes a tree; a missing path is not an error. The walk goes by
// descriptors: each folder is opened relative to its parent's descriptor
// without following a link, its entries are removed relative to it, and no
// full path is resolved again once the walk has started (only the parent of
// `path` is looked up by name). So an entry swapped for a link during the
// walk is removed as a link, or fails the walk; nothing outside the tree is
// touched. A failure names the entry: "unlinkat PATH: ...", "open PATH: ...".
Error removeAll(const std::string& path);

namespace detail {
// removeAll with a pause in its walk: `pause(PATH)` runs for each folder of
// the tree, the top one included, once the walk has met its name as a
// folder (unlink refused it) and before it opens it. A seam for the tests,
// which change what stands at the name in between; empty, it is removeAll.
Error removeAllPausing(const std::string& path, const std::function<void(const std::string& path)>& pause);
}  // namespace detail

// What names a directory for as long as it exists: its device and inode,
// with its owner and its birth time (nanoseconds; 0 where the file system
// keeps none), since a file system may hand a freed inode number to the
// very next folder made (ext4 does).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::int64_t birth = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the directory `path` itself (a link is not followed):
// "lstat PATH: ..." or "PATH: not a directory".
Expected<FileIdentity> directoryIdentity(const std::string& path);

// Whether `path` names the directory `identity` now (a link is not
// followed): false once the name has gone or stands for anything else;
// "lstat PATH: ..." when that cannot be told.
Expected<bool> isSameDirectory(const std::string& path, const FileIdentity& identity);

// Removes the tree at `path` as removeAll does, but only while `path` still
// names the directory `identity` (opened without following a link, then
// compared through its descriptor). A name that has gone, or now stands for
// something else (another folder, a link, a file), is left alone and is no
// error: a second party that cleans up after a folder's maker removes
// nothing but the folder that was made.
Error removeAllIfSame(const std::string& path, const FileIdentity& identity);

// The block that reads and copies of files and streams take at a time. It
// lives on the heap, never on a thread's stack: a small stack (ulimit -s 32)
// has no room for it.
inline constexpr std::size_t readChunkSize = 64 * 1024;

// Copies everything readable from `in` (named `name` in errors) to `out`;
// `observe`, when set, sees every chunk first (to hash it, say). The
// context is looked at before every block of 64 KiB, so a large file is
// left within a block of the context's end, with ctx.err().
Error copyStream(const Context& ctx, int in, const std::string& name, Writer& out,
                 const std::function<void(std::string_view)>& observe = {});

// Copies `source` (a regular file, opened as openRegularFile opens it) into
// `destination`, which must not exist yet, with `mode` (none: the source's
// permission bits). The copy is made under a temporary name beside it
// (createTempSibling with "." and "-") and linked to `destination` only
// once whole, never replacing a name that exists (not even a link): so
// `destination` never holds part of the bytes, even after a SIGKILL, which
// leaves at most the hidden temporary name. A failed copy or close removes
// the temporary file and nothing else; both failures are reported together,
// and so is the context's end. An existing destination reads "open PATH:
// file exists" (or "link PATH: file exists" when it appears meanwhile).
Error copyToNewFile(const Context& ctx, const std::string& source, const std::string& destination,
                    std::optional<unsigned> mode = std::nullopt);

// Gives the file `from` the new name `to` as well, failing when `to` exists
// in any form: a hard link, or where the file system has none a rename
// that does not replace (then `from` is gone).
Error linkNewName(const std::string& from, const std::string& to);

// Waits until `fd` can be read (data, or its writer gone): true; until
// `until` passes first: false; or until `ctx` ends: its error. `waker` is
// the one `ctx`'s cancel hook pokes (see waker.h).
Expected<bool> waitReadable(const Context& ctx, int fd, Waker& waker,
                            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
// The same for room to write (a pipe, a FIFO, a terminal, a socket): true
// once the descriptor reports some.
Expected<bool> waitWritable(const Context& ctx, int fd, Waker& waker,
                            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
// An open file description of its own on the terminal `fd`, non-blocking,
// for `access` (O_RDONLY or O_WRONLY): a read or write through it never
// blocks, and the caller's description keeps its flags. An invalid
// descriptor when `fd` is no terminal, is a pseudo-terminal's master side
// (where an open would make a new terminal), or cannot be opened again.
UniqueFd openTerminalNonBlocking(int fd, int access);

// As waitReadable, and a poke of `waker` while `ctx` goes on also ends the
// wait: false. The waker then carries news of its own (the select list's
// terminal was set up again), which the caller looks at.
Expected<bool> waitReadableOrWoken(const Context& ctx, int fd, Waker& waker,
                                   std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// Reads one line from `fd` a byte at a time, so nothing after the line is
// consumed (the next reader finds its own input). The line feed is dropped;
// a last line without one still counts. std::nullopt at the end of input
// before any byte. Each byte is waited for under `ctx` (a terminal, an idle
// pipe): when it ends, the read fails with its error.
Expected<std::optional<std::string>> readLineUnbuffered(const Context& ctx, int fd);

bool exists(const std::string& path);
bool isDir(const std::string& path);
bool isRegularFile(const std::string& path);

// One entry of a directory listing. A link is not a directory here.
struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The entries sorted by byte order of their names, without "." and "..";
// "open PATH: ..." when the directory cannot be opened.
Expected<std::vector<DirEntry>> readDir(const std::string& path);

// One entry met by walkTree, examined without following links.
struct WalkEntry {
  std::string path;
  bool isDir = false;
  bool isLink = false;
  bool isRegular = false;
  std::uint64_t size = 0;
};

// Visits `root` and then everything below it, depth first, the entries of
// each directory in byte order of their names. Links are never followed: a
// link is visited and, naming a directory or not, never entered. A failure
// to examine or list an entry ("lstat PATH: ...", "open PATH: ..."), or an
// error returned by `visit`, ends the walk with that error.
Error walkTree(const std::string& root, const std::function<Error(const WalkEntry&)>& visit);

// The current working directory.
Expected<std::string> workingDirectory();
// The path with every link resolved (realpath); the path must exist.
Expected<std::string> evalSymlinks(const std::string& path);

// The system temporary directory: TMPDIR, else "/tmp".
std::string tempDir();
// The user's home: HOME, else the password database.
Expected<std::string> homeDir();

std::string joinPath(const std::string& a, const std::string& b);
// The shortest lexical form: repeated slashes made one, "." elements
// dropped, each ".." removed with the element before it (a ".." at the root
// is dropped, leading ".." of a relative path kept), no trailing slash
// ("/a/b/../c/" -> "/a/c", "" -> ".").
std::string cleanPath(const std::string& path);
// The path made absolute against the working directory, then cleaned.
Expected<std::string> absPath(const std::string& path);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);

// A private temporary directory (mode 0700) removed with everything in it
// when the guard goes away. The guard is the folder's one remover: it
// removes the folder it made, once, and only while the name still stands
// for that folder (removeAllIfSame), so a name freed by someone else and
// taken by another user is never removed.
class TempDir {
 public:
  TempDir() = default;
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), identity_(other.identity_) {
    other.path_.clear();
  }
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();
  const std::string& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  // Removes the directory now and reports how that went; afterwards the
  // guard holds nothing, so later calls and the destructor do nothing.
  Error remove();
  // Keeps the directory: the guard forgets it.
  std::string release();

 private:
  friend Expected<TempDir> makeTempDir(const std::string& parent, const std::string& prefix);
  std::string path_;
  FileIdentity identity_;
};

// Creates PARENT/PREFIXxxxxxx (parent "" means tempDir()).
Expected<TempDir> makeTempDir(const std::string& parent, const std::string& prefix);

// A new file DIR/PREFIX<random>SUFFIX, created exclusively with mode 0600
// and close-on-exec, removed (and closed) when the owner goes away unless
// released first.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile() { remove(); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  Error write(std::string_view data) { return writeAll(fd_.get(), path_, data); }
  // Closes the descriptor; a failed close reads "close PATH: ...".
  Error close();
  // Keeps the file where it is (renamed into place, or handed on): the
  // owner forgets it. The descriptor is closed if still open.
  std::string release();
  // Closes and removes the file now; later calls do nothing.
  void remove();

 private:
  friend Expected<TempFile> createTempFile(const std::string& dir, const std::string& prefix,
                                           const std::string& suffix);
  friend Expected<TempFile> createTempSibling(const std::string& path, std::string_view before,
                                              std::string_view after);
  // mkostemps over `tmpl`, whose six X stand `suffixLength` bytes before its
  // end; on failure errno is left for the caller.
  static std::optional<TempFile> fromTemplate(const std::string& tmpl, size_t suffixLength);
  std::string path_;
  UniqueFd fd_;
};

// Creates DIR/PREFIXxxxxxxSUFFIX (dir "" means tempDir()); a failure reads
// "open DIR/PREFIX*SUFFIX: ...".
Expected<TempFile> createTempFile(const std::string& dir, const std::string& prefix,
                                  const std::string& suffix = "");

// The path of a file beside `path` that stands in for it (a temporary file
// renamed over it later): `path`'s directory as written, then `before`, the
// last element of `path` and `after`. The last element is cut short, at a
// character boundary of UTF-8 text, as far as the name must be to fit the
// directory's limit for a file name (NAME_MAX bytes): every name that fits
// has such a sibling, and the sibling's name begins as the name does. A
// `path` whose own name does not fit fails as opening it would: "open PATH:
// file name too long".
Expected<std::string> siblingPath(const std::string& path, std::string_view before, std::string_view after);

// A new file beside `path`: its siblingPath with six random characters
// after `after`, created as createTempFile creates. A failure names `path`:
// "open PATH: ...".
Expected<TempFile> createTempSibling(const std::string& path, std::string_view before, std::string_view after);

}  // namespace tw::fs
