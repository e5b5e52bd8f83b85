/*
 * Answers path questions for this host's own files by pure string work on "/"-separated paths:
 * absoluteness, cleaning, containment, joining, siblings and the elements between a root and a
 * path below it. On top of the element split, the trust check walks each element from a base down
 * to a path with lstat and judges it by owner, write bits and type, stopping at the first missing
 * one. The folder maker walks the same chain, creating what is missing and judging every folder it
 * meets the same way.
 */
#include "platform/host_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"

namespace tw::hostpath {

bool isAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string clean(const std::string& path) { return fs::cleanPath(path); }

bool withinOrSame(const std::string& root, const std::string& candidate) {
  if (!isAbsolute(root) || !isAbsolute(candidate)) return false;
  const std::string r = clean(root);
  const std::string c = clean(candidate);
  if (c == r) return true;
  // Every absolute path lies under the root, so once both are absolute any candidate counts.
  if (r == "/") return true;
  // The byte after the root's prefix must be a separator, so "/ab" is not within "/a", while
  // "/a/b" is.
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

bool within(const std::string& root, const std::string& candidate) {
  return withinOrSame(root, candidate) && clean(root) != clean(candidate);
}

// The joined path is cleaned, so a `name` holding ".." can step out of `base`: join("/a", "../b")
// gives "/b".
std::string join(const std::string& base, const std::string& name) { return clean(base + "/" + name); }

bool validAbsolute(const std::string& path) {
  if (path.size() < 2 || path.front() != '/') return false;
  if (path.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return false;
  size_t start = 1;
  // The path is split after its leading "/". For "/a/" the last element is empty and the path is
  // refused; for "/a/b" the loop ends when start reaches 5, past the length of 4.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view element(path.data() + start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string sibling(const std::string& path, const std::string& name) {
  const size_t last = path.rfind('/');
  // For "/a" the only "/" is at 0, so the result is "". For "/a/b" it is "/a/" followed by `name`.
  if (last == std::string::npos || last == 0) return "";
  return path.substr(0, last + 1) + name;
}

std::vector<std::string> elementsBelow(const std::string& root, const std::string& candidate) {
  if (!within(root, candidate)) return {};
  const std::string r = clean(root);
  const std::string c = clean(candidate);
  // For root "/" the elements start after its one byte; otherwise they start after the root and
  // its separator: "/w/a/b" below "/w" splits "a/b".
  return split(std::string_view(c).substr(r == "/" ? 1 : r.size() + 1), "/");
}

std::string parent(const std::string& path) { return fs::dirName(clean(path)); }

Error errUntrusted() {
  // A single shared error, so each refusal wrapped around it by untrustedPath can be matched
  // against errUntrusted().
  static const Error e = newError("untrusted path");
  return e;
}

namespace {

Error untrustedPath(const std::string& path, const std::string& reason) {
  return makeWrappedError(format("%q %s", path, reason), errUntrusted());
}

// Judges one element of the chain by what lstat said of it.
Error judgeTrusted(const std::string& path, const struct stat& st, bool folder) {
  if (S_ISLNK(st.st_mode)) return untrustedPath(path, "is a symbolic link");
  if (folder && !S_ISDIR(st.st_mode)) return untrustedPath(path, "is not a directory");
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return untrustedPath(path, format("is owned by uid %d, not by root or the current user (uid %d)",
                                      static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(me)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return untrustedPath(path, format("is writable by group or others (mode %s)", mode));
  }
  return Error();
}

// The elements of `path` below `base`, refusing a path that is not below it.
Expected<std::vector<std::string>> trustedChain(const std::string& base, const std::string& path) {
  std::vector<std::string> elements = elementsBelow(base, path);
  if (elements.empty()) return newError(format("%q does not lie below %q", path, base));
  return elements;
}

}  // namespace

Expected<bool> checkTrustedBelow(const std::string& base, const std::string& path) {
  auto elements = trustedChain(base, path);
  if (!elements) return elements.error();
  std::string at = clean(base);
  for (size_t i = 0; i < elements->size(); ++i) {
    at = join(at, (*elements)[i]);
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (fs::isNotExistErrno(errno)) return false;
      return fs::pathError("lstat", at, errno);
    }
    // Only elements before the last must be folders; the last one, the file itself, may be of any
    // type but is still held to the owner and mode rules.
    if (Error err = judgeTrusted(at, st, i + 1 < elements->size())) return err;
  }
  return true;
}

Error makeTrustedDirs(const std::string& base, const std::string& dir) {
  auto elements = trustedChain(base, dir);
  if (!elements) return elements.error();
  std::string at = clean(base);
  for (const std::string& element : *elements) {
    at = join(at, element);
    // A folder that already exists (EEXIST) is kept with its mode as it is and is judged at 402
    // like a new one.
    if (::mkdir(at.c_str(), 0755) == 0) {
      // The umask may have taken bits away; the folder gets exactly 0755.
      if (::chmod(at.c_str(), 0755) != 0) return fs::pathError("chmod", at, errno);
    } else if (errno != EEXIST) {
      return fs::pathError("mkdir", at, errno);
    }
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return fs::pathError("lstat", at, errno);
    if (Error err = judgeTrusted(at, st, true)) return err;
  }
  return Error();
}

}  // namespace tw::hostpath
