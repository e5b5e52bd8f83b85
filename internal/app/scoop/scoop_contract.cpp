/*
 * Implements the Scoop contract helpers: the error constructor, lazily compiled identifier
 * patterns, the HTTPS URL and Windows path checks, and the create-only file writer.
 * windowsPathWithin first checks both paths with validWindowsAbsolutePath, then compares them
 * through a Unicode lower-casing helper so letter case does not decide containment.
 * writeNewFileAtomic writes and syncs a temporary sibling, then links it to the final name only if
 * nothing stands there yet.
 */
#include "app/scoop/scoop_contract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <locale>
#include <random>

#include "platform/fs.h"
#include "platform/pattern.h"
#include "platform/strings.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace tw {

Error newScoopContractError(std::string code, std::string message) {
  return Error(std::make_shared<scoopContractError>(std::move(code), std::move(message)));
}

namespace {

// Full Unicode lower-casing where the C.UTF-8 locale offers it, ASCII otherwise.
std::string lowerUnicode(const std::string& text) {
  // The facet is looked up once per process; if the C.UTF-8 locale cannot be built, the exception
  // is caught and the facet stays null, so non-ASCII runes are copied unchanged.
  static const std::ctype<wchar_t>* facet = [] () -> const std::ctype<wchar_t>* {
    try {
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (...) {
      return nullptr;
    }
  }();
  std::string out;
  out.reserve(text.size());
  std::string_view rest(text);
  while (!rest.empty()) {
    char32_t rune = 0;
    size_t size = 0;
    // A byte that does not start valid UTF-8 is copied as it is and the walk advances by one byte,
    // so malformed input is kept, not rejected; the size check keeps a zero-length decode from
    // looping forever.
    if (!utf8Decode(rest, rune, size) || size == 0) {
      out += rest.substr(0, 1);
      rest.remove_prefix(1);
      continue;
    }
    char32_t lower = rune;
    // ASCII is lowered directly so the result never depends on the locale: 'A' (0x41) plus 32
    // gives 'a' (0x61).
    if (rune < 0x80) {
      if (rune >= 'A' && rune <= 'Z') lower = rune + 32;
    } else if (facet) {
      lower = char32_t(facet->tolower(wchar_t(rune)));
    }
    utf8Append(out, lower);
    rest.remove_prefix(size);
  }
  return out;
}

}  // namespace

// Each pattern is compiled on its first use (function-local statics are
// initialised once, safely across threads), so commands that never match
// one do not pay for it at start-up.
const re2::RE2& scoopBucketNamePattern() {
  static const re2::RE2& p = processPattern("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return p;
}
const re2::RE2& scoopIdentityPattern() {
  static const re2::RE2& p = processPattern("^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$");
  return p;
}
const re2::RE2& scoopCommitPattern() {
  static const re2::RE2& p = processPattern("^[0-9a-f]{40}$");
  return p;
}
const re2::RE2& scoopSHA256Pattern() {
  static const re2::RE2& p = processPattern("^[0-9a-f]{64}$");
  return p;
}
const re2::RE2& scoopSHA512Pattern() {
  static const re2::RE2& p = processPattern("^[0-9a-f]{128}$");
  return p;
}

bool validScoopHTTPSURL(const std::string& raw) {
  auto parsed = net::parseURL(raw);
  if (!parsed) return false;
  // The scheme is compared without regard to case, and any URL carrying user information is
  // refused.
  if (toLower(parsed->scheme) != "https" || parsed->host.empty() || parsed->user) return false;
  // Whether a fragment exists is judged from the raw text, so a bare trailing "#" with an empty
  // parsed fragment still counts and then fails the "/" prefix test.
  bool hasFragment = raw.find('#') != std::string::npos;
  if (!hasFragment) return true;
  const std::string& fragment = parsed->fragment;
  if (!hasPrefix(fragment, "/")) return false;
  std::string name = fragment.substr(1);
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\:\r\n\0", 6)) == std::string::npos;
}

bool validWindowsAbsolutePath(const std::string& value) {
  // The shortest accepted path, "C:\a", has four characters.
  if (value.size() < 4) return false;
  char drive = value[0];
  if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) || value[1] != ':' || value[2] != '\\')
    return false;
  if (value.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return false;
  // A doubled or trailing backslash yields an empty element, so "C:\a\" and "C:\a\\b" are refused.
  for (const std::string& element : split(std::string_view(value).substr(3), "\\")) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

bool windowsPathWithin(const std::string& root, const std::string& candidate) {
  if (!validWindowsAbsolutePath(root) || !validWindowsAbsolutePath(candidate)) return false;
  // One backslash is appended after trimming so "C:\Apps" does not contain "C:\AppsX\y"; a
  // candidate equal to the root also fails, because it lacks the final backslash.
  std::string prefix = trimRight(lowerUnicode(root), "\\") + "\\";
  return hasPrefix(lowerUnicode(candidate), prefix);
}

Error writeNewFileAtomic(const std::string& path, const std::string& data) {
  // The temporary file sits beside the destination, so the later link stays within one directory
  // and file system.
  auto temp = fs::createTempSibling(path, ".", "-");
  if (!temp) return temp.error();
  if (Error err = temp->write(data)) return err;
  // The data is flushed to disk before the file is closed and before any name points at it.
  if (::fsync(temp->fd()) != 0) return fs::pathError("sync", temp->path(), errno);
  if (Error err = temp->close()) return err;

  struct stat st;
  // Any existing entry, or an lstat failure other than ENOENT, ends the write with an error.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return newError("destination appeared during atomic write");
  // Nothing that appeared meanwhile is replaced.
  return fs::linkNewName(temp->path(), path);  // the temporary name goes with `temp`
}

}  // namespace tw
