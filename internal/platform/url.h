// URLs, read and written by the generic syntax of RFC 3986.
//
// parseURL: the scheme is lower-cased; "scheme:rest"
// without "//" after the scheme is opaque; the authority is split into user
// information and host (the host keeps its ":port"); the path and fragment
// are unescaped, with their original escaping kept when it differs from the
// default one; the query stays raw; "[" and "]" are accepted unescaped in
// the path. A host is a name or an IPv4 address, or an IPv6 address (with
// an optional "%25" zone) in brackets; its port, after the first ':' of a
// name, is digits with a value of at most 65535 (or empty). What the
// generic syntax refuses is refused first, in its words (a bad escape, a
// character no host holds, a port that is no digits); brackets around
// anything else than a whole IPv6 address, a ':' inside a name and a port
// out of range only after. Errors read:
//   parse "http://[::1": missing ']' in host
//   parse "http://h:x/": invalid port ":x" after host
//   parse "http://h:70000/": invalid port ":70000" after host
//   parse "http://[h]/": invalid IPv6 host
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

  // The host without port and brackets.
  std::string hostname() const;
  // The digits after the last ':' of the host, or "".
  std::string port() const;
  // The path and fragment escaped: the form as written (rawPath,
  // rawFragment) when it is a valid escaping of the same text, otherwise the
  // default escaping.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // The URL written back: "scheme:", "//" and the user information and host
  // when there is an authority, the escaped path ("./" before a first
  // segment holding ':' of a relative URL), "?" and the raw query, "#" and
  // the escaped fragment.
  std::string toString() const;
  // toString() with a password shown as "xxxxx".
  std::string redacted() const;
  // True when there is a scheme.
  bool isAbs() const { return !scheme.empty(); }
  // `ref` resolved against this URL (RFC 3986 section 5.2), dot segments
  // removed.
  URL resolveReference(const URL& ref) const;
};

// Parses a URL as described above; a failure reads `parse "TEXT": reason`,
// with a password in TEXT shown as "xxxxx" (redactedURL).
Expected<URL> parseURL(std::string_view text);

// A URL as messages name it: one with a password written back with the
// password shown as "xxxxx" (URL::redacted); a text that does not parse with
// its password, the part between the first ':' and the last '@' of the
// authority after "//", shown as "xxxxx" and the rest as it is; any other
// text as it is. Parse errors quote their text the same way.
std::string redactedURL(std::string_view text);

// Percent-escapes decoded as in a path segment ("+" stays a plus sign); a
// "%" not followed by two hexadecimal digits reads `invalid URL escape "%zz"`.
Expected<std::string> pathUnescape(std::string_view text);

// The shortest lexical form of a "/"-separated path: repeated separators and
// "." elements dropped, each ".." removes the element before it (at the root
// it is dropped), no trailing separator ("a//b/./c/.." -> "a/b", "" -> "."),
// whatever this host's separator.
std::string cleanSlashPath(std::string_view path);

// The host (with any port) of an origin written "scheme://host[:port]"; an
// origin without a scheme is its own host.
std::string_view originHost(std::string_view origin);

}  // namespace tw::net
