// URL parsing with the rules of Go's net/url.Parse, for the parts the program
// inspects: scheme, user information, host with its port, path, query and
// fragment. The scheme is lower-cased; the host is kept exactly as written.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tw::url {

struct URL {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string opaque;    // "mailto:x" style, no "//" after the scheme
  std::string user;      // user information as written, without the "@"
  bool hasUser = false;  // an "@" was present (even with empty user information)
  std::string host;      // host and optional ":port" exactly as written
  std::string path;      // as written (not unescaped)
  std::string rawQuery;  // after "?", without it
  std::string fragment;  // after "#", without it

  // The host without the port and without IPv6 brackets.
  std::string hostname() const;
  // The port written after the host, without the colon; empty when none.
  std::string port() const;
};

// Parses an absolute URL or a relative reference. Errors read like Go's:
// `parse "RAW": REASON`.
Expected<URL> parse(std::string_view raw);

}  // namespace tw::url
