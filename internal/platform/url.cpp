/*
 * Parses URL text into URL fields and writes them back. parseURL cuts off the fragment, then
 * parseWithoutFragment takes the scheme, the query, the authority (parseAuthority, then parseHost)
 * and the path, in that order. unescape checks a whole text before decoding any of it, and each
 * Mode picks which bytes escape encodes. rawPath and rawFragment keep the written form only when
 * default escaping would not give it back, and parse errors quote their text through
 * hidePasswordInText.
 */
#include "platform/url.h"

#include "platform/format.h"
#include "platform/netaddr.h"

#include <algorithm>
#include <vector>

namespace tw::net {

namespace {

enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters, digits and '-', '_', '.', '~' are never escaped; a host or zone also keeps
// sub-delimiters, ':', brackets, '<', '>' and '"'. validEncoded and unescape reuse this as the
// test of what may appear literally.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // Reserved characters depend on the mode: a path escapes only '?', so "a/b;c" stays whole, a
    // query component escapes all of them, and a fragment escapes none. Host and Zone leave this
    // switch, so '/', '?' and '@' reach the final return and are escaped.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

// A space in a path gives "%20" and byte 0xE9 gives "%E9"; only a query component turns a space
// into '+'.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out += char(c);
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The first pass only validates, so a failure returns no partial text and the decoding pass can
// read s[i+1] and s[i+2] unchecked.
Expected<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return newError("invalid URL escape " + quote(bad));
      }
      std::string_view seq = s.substr(i, 3);
      // In a host an escape must decode to a byte of 0x80 or more, or be "%25": "%41" is refused,
      // while "%C3%A9" passes.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && seq != "%25")
        return newError("invalid URL escape " + quote(seq));
      // A zone escape must be "%25" or decode to a space or to a byte a host keeps literally:
      // "%2F" (which decodes to '/') is refused.
      if (mode == Mode::Zone) {
        unsigned char v = (unhex(s[i + 1]) << 4) | unhex(s[i + 2]);
        if (seq != "%25" && v != ' ' && shouldEscape(v, Mode::Host))
          return newError("invalid URL escape " + quote(seq));
      }
      i += 3;
    } else {
      // A literal ASCII byte in a host must be one shouldEscape keeps, so a host "a b" is refused;
      // bytes of 0x80 or more pass.
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode))
        return newError("invalid character " + quote(s.substr(i, 1)) + " in host name");
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      out += char((unhex(s[i + 1]) << 4) | unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += char(c);
    }
  }
  return out;
}

// RFC 3986 pchar, with '[' and ']' also accepted.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

Expected<SchemeSplit> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return newError("missing protocol scheme");
      return SchemeSplit{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

// A port after the host: digits only (checked by validOptionalPort), and no
// number a TCP port cannot have.
bool portInRange(std::string_view colonPort) {
  // Leading zeros go before the length check, so ":000080" reads as 80 and passes, while ":70000"
  // and six significant digits fail; "" and ":" read as 0 and pass.
  std::string_view digits = colonPort.substr(colonPort.empty() ? 0 : 1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) value = value * 10 + unsigned(c - '0');
  return value <= 65535;
}

Error invalidPort(std::string_view colonPort) { return newError("invalid port " + quote(colonPort) + " after host"); }

// An IP literal between brackets: an IPv6 address, with a non-empty zone
// after "%" (the unescaped "%25"); an IPv4 address or a name is refused.
bool validIPv6Literal(std::string_view literal) {
  size_t percent = literal.find('%');
  if (percent != std::string_view::npos && percent + 1 == literal.size()) return false;
  std::string_view address = literal.substr(0, percent);
  return address.find(':') != std::string_view::npos && parseIP(address).has_value();
}

// What libcurl would refuse on every attempt although the parser's own
// rules let it by, judged once those rules have passed: brackets around
// anything but a whole IPv6 address, a ':' inside a name, a port a TCP port
// cannot be.
Error refuseUnusableHost(std::string_view host, std::string_view unescaped) {
  // The last '[' decides: a ']' must follow it, what follows that ']' must be a port in range, the
  // '[' must start the host, and the bracketed text must be an IPv6 literal, so "example.com[v]"
  // fails here.
  if (size_t open = host.rfind('['); open != std::string_view::npos) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || close < open) return newError("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!portInRange(colonPort)) return invalidPort(colonPort);
    // Only a whole host may be an IP literal: "example.com[::1]" is none.
    if (open != 0) return newError("invalid IPv6 host");
    std::string_view literal = unescaped.substr(1, unescaped.rfind(']') - 1);
    if (!validIPv6Literal(literal)) return newError("invalid IPv6 host");
    return Error();
  }
  // parseHost checked only the port after the last ':'; for "a:b:80" the first ':' gives ":b:80",
  // which is refused here.
  if (size_t first = host.find(':'); first != std::string_view::npos) {
    // A name holds no ':', so the port begins at the first one.
    std::string_view colonPort = host.substr(first);
    if (!validOptionalPort(colonPort) || !portInRange(colonPort)) return invalidPort(colonPort);
  }
  return Error();
}

// The parser's own rules come first, and with them their texts: whatever
// they refuse reads as they word it, and refuseUnusableHost judges only
// what they let by.
Expected<std::string> parseHost(std::string_view host) {
  std::string unescaped;
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return newError("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
    // A zone is unescaped by its own rules: "[fe80::1%25en0]:8080" splits into "[fe80::1" and
    // "]:8080" (Host) around "%25en0" (Zone), joined as "[fe80::1%en0]:8080"; refuseUnusableHost
    // then finds the zone after the '%'.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3) return h3.error();
      unescaped = *h1 + *h2 + *h3;
    }
  } else if (size_t last = host.rfind(':'); last != std::string_view::npos) {
    if (!validOptionalPort(host.substr(last))) return invalidPort(host.substr(last));
  }
  if (unescaped.empty()) {
    auto h = unescape(host, Mode::Host);
    if (!h) return h.error();
    unescaped = std::move(*h);
  }
  if (Error err = refuseUnusableHost(host, unescaped)) return err;
  return unescaped;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The host follows the last '@', so "a@b@h" has user information "a@b"; the user name ends at the
// first ':', and the password is everything after it.
Error parseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return newError("net/url: invalid userinfo");
  UserInfo info;
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name) return name.error();
  info.username = std::move(*name);
  if (colon != std::string_view::npos) {
    // A bad escape is named with the password's stand-in: its three
    // characters are a piece of the secret.
    auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return newError("invalid URL escape " + quote("xxxxx"));
    info.password = std::move(*pass);
    info.passwordSet = true;
  }
  u.user = std::move(info);
  return Error();
}

// rawPath is kept only when escaping the decoded path does not give the written text back:
// "/a%20b" decodes to "/a b", escapes back the same and leaves rawPath empty, while "/a%2Fb"
// decodes to "/a/b", escapes to "/a/b" and is kept.
Error setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.rawPath = escape(u.path, Mode::Path) == p ? std::string() : std::string(p);
  return Error();
}

Error setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::Fragment);
  if (!frag) return frag.error();
  u.fragment = std::move(*frag);
  u.rawFragment = escape(u.fragment, Mode::Fragment) == f ? std::string() : std::string(f);
  return Error();
}

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

Expected<URL> parseWithoutFragment(std::string_view raw) {
  if (hasControlByte(raw)) return newError("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = getScheme(raw);
  if (!split) return split.error();
  u.scheme = std::move(split->scheme);
  for (char& c : u.scheme) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view rest = split->rest;

  // The query starts at the first '?' and stays raw, so "a?b?c" keeps "b?c"; a '?' as the last
  // character sets forceQuery so that toString writes it back.
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.forceQuery = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, text not starting with '/' is opaque ("mailto:x@y" gives "x@y"); without one, a
  // first segment holding ':', as in "1a:b", is refused.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return newError("first path segment in URL cannot contain colon");
  }

  bool hasAuthority = rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"));
  if (hasAuthority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = parseAuthority(authority, u)) return e;
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omitHost = true;
  }
  if (Error e = setPath(u, rest)) return e;
  return u;
}

// The text with the password of a "user:password@" in its authority shown as
// "xxxxx", found by the text's shape alone so that a text the parser refuses
// is hidden too: the authority follows the first "//" when no '/', '?' or '#'
// comes before it, and ends at the next '/', '?' or '#'; its user information
// ends at its last '@', and the password follows the first ':' in it.
std::string hidePasswordInText(std::string_view text) {
  // A "//" after '/', '?' or '#' lies in a path, query or fragment, so "/a//u:p@h" comes back
  // unchanged.
  size_t slashes = text.find("//");
  if (slashes == std::string_view::npos || text.substr(0, slashes).find_first_of("/?#") != std::string_view::npos)
    return std::string(text);
  const size_t start = slashes + 2;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

// The text is quoted with any password hidden: these errors reach messages.
Error parseError(std::string_view text, const Error& reason) {
  return makeWrappedError("parse " + quote(hidePasswordInText(text)) + ": " + reason.text(), reason);
}

// Merges `ref` into `base` (RFC 3986 section 5.2.3) and removes dot segments.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  // dst starts as "/", so a leading empty element from an absolute path builds "//a..."; the erase
  // at the end drops one '/', and every non-empty result begins with '/'.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    // ".." cuts dst back to its previous '/', or to "/" when none is left. For base "/a/b/c" and
    // ref "../d", "/a/b/../d" builds "//a", "//a/b", back to "//a", then "//a/d", returned as
    // "/a/d"; "/a/b/.." ends in '/' and gives "/a/".
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) first = true;
      else dst += str.substr(0, index);
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::string userInfoString(const UserInfo& info) {
  std::string s = escape(info.username, Mode::UserPassword);
  if (info.passwordSet) {
    s += ':';
    s += escape(info.password, Mode::UserPassword);
  }
  return s;
}

struct HostPortSplit {
  std::string host, port;
};

// Splits the host at its last ':' only when digits (or nothing) follow it: a
// non-numeric port stays in the host.
HostPortSplit splitURLHost(std::string_view hostPort) {
  HostPortSplit out;
  std::string_view host = hostPort;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    out.port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host = std::string(host);
  return out;
}

}  // namespace

std::string URL::hostname() const { return splitURLHost(host).host; }

std::string URL::port() const { return splitURLHost(host).port; }

std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    auto f = unescape(rawFragment, Mode::Fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

std::string URL::toString() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    // An omitHost URL with neither host nor user writes no authority; otherwise "//" needs a host,
    // a path or a user.
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += userInfoString(*user);
          buf += '@';
        }
        if (!host.empty()) buf += escape(host, Mode::Host);
      }
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    // buf is empty only with no scheme and no authority; "./" keeps a first segment such as "a:b"
    // from reading as a scheme when the text is parsed again.
    if (buf.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    buf += '?';
    buf += rawQuery;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += escapedFragment();
  }
  return buf;
}

std::string URL::redacted() const {
  if (!user || !user->passwordSet) return toString();
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.toString();
}

// Text that parses without a password comes back as written, not rewritten by toString.
std::string redactedURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return hidePasswordInText(text);
  if (!u->user || !u->user->passwordSet) return std::string(text);
  return u->redacted();
}

// The scheme comes from this URL whenever ref has none; a ref with its own scheme, host or user
// keeps them and only loses dot segments from its path.
URL URL::resolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // An escaped path always unescapes, so setting it cannot fail.
    (void)setPath(url, resolvePath(ref.escapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  // An empty ref such as "#f" keeps this URL's query, and keeps its fragment too when ref has
  // none.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.rawFragment = rawFragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  // Otherwise the host and user come from this URL, and the path is its escaped path merged with
  // ref's.
  url.host = host;
  url.user = user;
  (void)setPath(url, resolvePath(escapedPath(), ref.escapedPath()));  // escaped, as above
  return url;
}

// A failure before the first '#' quotes only that part; a fragment failure quotes the whole text;
// a trailing '#' leaves no fragment.
Expected<URL> parseURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view withoutFragment = text.substr(0, hash);
  auto u = parseWithoutFragment(withoutFragment);
  if (!u) return parseError(withoutFragment, u.error());
  if (hash == std::string_view::npos || hash + 1 == text.size()) return u;
  if (Error e = setFragment(*u, text.substr(hash + 1))) return parseError(text, e);
  return u;
}

Expected<std::string> pathUnescape(std::string_view text) { return unescape(text, Mode::PathSegment); }

std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string element(path.substr(i, j - i));
    i = j + 1;
    if (element.empty() || element == ".") continue;
    // ".." removes the last kept element unless that is itself ".."; with nothing to remove it is
    // kept in a relative path and dropped at the root: "../a/.." gives "..", and "/../a" gives
    // "/a".
    if (element == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string_view originHost(std::string_view origin) {
  const size_t scheme = origin.find("://");
  return scheme == std::string_view::npos ? origin : origin.substr(scheme + 3);
}

}  // namespace tw::net
