/*
 * Shared file checks for the WinGet workflows. wingetFileHash streams a file through SHA-256 under
 * a context, and wingetContextEnded tells a cancellation apart from a real read failure.
 * wingetLstat maps a missing path to false rather than an error, wingetInside tests containment on
 * cleaned paths only, and wingetNoLinks combines the two to refuse any symbolic link between a
 * path and its root.
 */
#include "app/winget/winget_file_checks.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/context.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/io.h"
#include "platform/sha256.h"
#include "platform/strings.h"

namespace tw {

Expected<std::string> wingetFileHash(const Context& ctx, const std::string& path) {
  auto fd = fs::openRegularFile(path);
  if (!fd) return fd.error();
  Sha256 hasher;
  // The bytes go to a discarding writer; only the per-chunk callback feeds the hasher, so the file
  // is read once and the reads still run under ctx.
  Error readErr =
      fs::copyStream(ctx, fd->get(), path, discardWriter(), [&](std::string_view chunk) { hasher.update(chunk); });
  if (readErr) return readErr;
  return hasher.hexDigest();
}

bool wingetContextEnded(const Context& ctx, const Error& err) {
  Error end = ctx.err();
  // When ctx has not ended, `end` is empty and the result is false whatever `err` is.
  return end && isError(err, end);
}

Expected<bool> wingetLstat(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) == 0) return true;
  if (fs::isNotExistErrno(errno)) return false;
  return fs::pathError("lstat", path, errno);
}

bool wingetInside(const std::string& root, const std::string& path) {
  std::string base = hostpath::clean(root);
  std::string target = hostpath::clean(path);
  if (hostpath::isAbsolute(base) != hostpath::isAbsolute(target)) return false;
  if (hostpath::isAbsolute(base)) return hostpath::within(base, target);
  // Two relative paths: the rest of the target after the root must not
  // climb out again.
  std::string rest;
  // Example: root "work", path "work/a/b" gives rest "a/b" and true; path "work" fails the "work/"
  // prefix and gives false; with root ".", target "../x" gives rest "../x" and false.
  if (base == ".") rest = target;
  else if (hasPrefix(target, base + "/")) rest = target.substr(base.size() + 1);
  else return false;
  return rest != "." && rest != ".." && !hasPrefix(rest, "../");
}

Error wingetNoLinks(const std::string& root, const std::string& path) {
  std::string base = hostpath::clean(root);
  std::string current = hostpath::clean(path);
  if (!wingetInside(base, current)) return newError("native cache path escaped the command workspace");
  // The walk climbs from the path towards the root; components that do not exist yet pass, and
  // only an existing link fails.
  while (current != base) {
    struct stat st;
    Expected<bool> exists = wingetLstat(current, &st);
    if (!exists) return exists.error();
    if (*exists && S_ISLNK(st.st_mode)) return newError("preserve a linked cache component");
    std::string parent = fs::dirName(current);
    // dirName stops changing at "/" or ".", so this guard ends the loop if the root is never
    // reached.
    if (parent == current) return newError("native cache path did not reach its workspace");
    current = parent;
  }
  return Error();
}

}  // namespace tw
