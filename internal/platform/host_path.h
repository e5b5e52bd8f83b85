// The path rules of this machine's own files. Paths that name a file or
// directory here (plan, receipt and staging files, cache roots, package
// roots, workspaces) are judged by these rules, so each call site reads the
// same on every system; the Windows text rules that a Windows build applies
// are pure functions of their own.
//
// This build's rules: a path is absolute when it begins with "/"; cleaning
// is lexical with "/" as the separator; containment compares cleaned path
// elements, with letter case significant.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tw::hostpath {

bool isAbsolute(const std::string& path);

// The shortest lexical form ("/a/b/../c/" -> "/a/c", "" -> ".").
std::string clean(const std::string& path);

// Whether `candidate` lies strictly below `root`, both cleaned; both must
// be absolute.
bool within(const std::string& root, const std::string& candidate);

// Whether `candidate` is `root` itself or lies below it.
bool withinOrSame(const std::string& root, const std::string& candidate);

// `base` and `name` joined with the separator, then cleaned.
std::string join(const std::string& base, const std::string& name);

// An absolute path already in its plain form: not the root itself, no empty,
// "." or ".." element, and no NUL, carriage return or line feed. The host
// counterpart of validWindowsAbsolutePath.
bool validAbsolute(const std::string& path);

// The path `name` beside `path` (in the same parent directory); "" when
// `path` lies directly under the root, which has no sibling directories.
std::string sibling(const std::string& path, const std::string& name);

// The elements of `candidate` below `root`, both cleaned and split at this
// host's separator ("/w/a/b" below "/w" -> {"a", "b"}); empty when
// `candidate` is not strictly within `root`.
std::vector<std::string> elementsBelow(const std::string& root, const std::string& candidate);

// The parent directory of a cleaned path ("/a/b" -> "/a", "/a" -> "/").
std::string parent(const std::string& path);

// The owner rule for our files in a directory that other users share (the
// system temporary directory), as ssh applies it to its configuration:
// `path` and each folder between `base` (not itself judged) and it are
// trusted only when owned by root or the effective user and writable by
// neither group nor others. A link in the chain is refused, not followed:
// this program never makes one there, and a link's target would need the
// same judgement along a chain of its own.
//
// `path` must lie below `base`, both absolute. The result is true when every
// element is there and trusted, false when one is missing (nothing below it
// is looked at: there is nothing to trust yet), or an error matching
// errUntrusted() that names the first element failing the rule and why
// (`"/tmp/x" is writable by group or others (mode 0777)`).
Expected<bool> checkTrustedBelow(const std::string& base, const std::string& path);

// Makes the folders between `base` and `dir` (both absolute, `dir` below
// `base`) that are missing, each with exactly mode 0755 whatever the umask,
// and holds every folder already there to the rule above.
Error makeTrustedDirs(const std::string& base, const std::string& dir);

// "untrusted path", under every refusal of the rule above.
Error errUntrusted();

}  // namespace tw::hostpath
