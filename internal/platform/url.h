// URLs as Go's net/url reads and writes them.
//
// parseURL follows url.Parse: the scheme is lower-cased; "scheme:rest"
// without "//" after the scheme is opaque; the authority is split into user
// information and host (the host keeps its ":port"); the path and fragment
// are unescaped, with their original escaping kept when it differs from the
// default one; the query stays raw. Errors read as Go's:
//   parse "http://[::1": missing ']' in host
//   parse "http://h:x/": invalid port ":x" after host
//   parse ":foo": missing protocol scheme
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tw::net {

struct UserInfo {
  std::string username;
  std::string password;
  bool passwordSet = false;
};

struct URL {
  std::string scheme;    // lower case, without ':'
  std::string opaque;    // "mailto:x@y" -> "x@y"
  std::optional<UserInfo> user;  // present when the authority has '@'
  std::string host;      // "host" or "host:port" or "[v6]:port", unescaped
  std::string path;      // unescaped
  std::string rawPath;   // the path as written, when it differs from escaping `path`
  bool omitHost = false; // "file:/x": a scheme with a path but no "//"
  bool forceQuery = false;  // a trailing '?' with an empty query
  std::string rawQuery;  // without '?'
  std::string fragment;  // unescaped, without '#'
  std::string rawFragment;

  // Go's URL.Hostname(): the host without port and brackets.
  std::string hostname() const;
  // Go's URL.Port(): the digits after the last ':' of the host, or "".
  std::string port() const;
  // Go's URL.EscapedPath() and EscapedFragment().
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // Go's URL.String().
  std::string toString() const;
  // Go's URL.Redacted(): a password shown as "xxxxx".
  std::string redacted() const;
  // Go's URL.IsAbs(): true when there is a scheme.
  bool isAbs() const { return !scheme.empty(); }
  // Go's URL.ResolveReference (RFC 3986 section 5.2).
  URL resolveReference(const URL& ref) const;
};

// Go's url.Parse; a failure reads `parse "TEXT": reason`.
Expected<URL> parseURL(std::string_view text);

// Go's url.PathUnescape: percent-escapes decoded as in a path segment;
// a bad escape reads `invalid URL escape "%zz"`.
Expected<std::string> pathUnescape(std::string_view text);

// Go's path.Clean: the shortest lexical form of a "/"-separated path
// ("a//b/./c/.." -> "a/b", "" -> "."), whatever this host's separator.
std::string cleanSlashPath(std::string_view path);

}  // namespace tw::net
