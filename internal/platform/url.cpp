#include "platform/url.h"

#include <cctype>

#include "platform/format.h"

namespace tw::url {

namespace {

Error parseError(std::string_view raw, const std::string& reason) {
  return errorf("parse %q: %s", std::string(raw), reason);
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The characters Go accepts unescaped in a host name.
bool isHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:[]<>\"%";
  return allowed.find(c) != std::string_view::npos;
}

// Checks a host with its optional port as Go's parseHost does.
Error checkHost(std::string_view raw, std::string_view host) {
  for (char c : host) {
    if (!isHostChar(c)) return parseError(raw, format("invalid character %q in host name", std::string(1, c)));
  }
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return parseError(raw, "missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) {
      return parseError(raw, format("invalid port %q after host", std::string(rest)));
    }
    return Error();
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (!allDigits(port)) return parseError(raw, format("invalid port %q after host", std::string(host.substr(colon))));
  }
  return Error();
}

}  // namespace

std::string URL::hostname() const {
  size_t colon = host.find(':');
  if (colon == std::string::npos) return host;
  size_t close = host.find(']');
  if (close != std::string::npos) {
    std::string inside = host.substr(0, close);
    if (!inside.empty() && inside.front() == '[') inside.erase(0, 1);
    return inside;
  }
  return host.substr(0, colon);
}

std::string URL::port() const {
  size_t colon = host.find(':');
  if (colon == std::string::npos) return "";
  size_t bracket = host.find("]:");
  if (bracket != std::string::npos) return host.substr(bracket + 2);
  if (host.find(']') != std::string::npos) return "";
  return host.substr(colon + 1);
}

Expected<URL> parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(raw, "net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = raw;

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // Scheme: letters first, then letters, digits, "+", "-", "."; up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return parseError(raw, "missing protocol scheme");
      for (size_t j = 0; j < i; ++j) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[j])));
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }

  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // A relative reference whose first segment holds a colon is ambiguous.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return parseError(raw, "first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t end = authority.find('/');
    std::string_view tail;
    if (end != std::string_view::npos) {
      tail = authority.substr(end);
      authority = authority.substr(0, end);
    }
    size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      u.hasUser = true;
      u.user = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    if (Error err = checkHost(raw, host)) return err;
    u.host = std::string(host);
    rest = tail;
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace tw::url
