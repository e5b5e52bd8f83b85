/*
 * Parses container image references with a check for each grammar rule. match takes the digest
 * after the first '@', then a tag after a ':' in the last path component, then a domain when the
 * first component can be one, and the rest becomes the path. parse turns a failed match into a
 * specific message and adds the length and digest checks. parseNormalizedNamed first fills in the
 * default domain and repository prefix, and tagNameOnly adds the default tag.
 */
#include "platform/image_reference.h"

#include <optional>

#include "platform/format.h"
#include "platform/strings.h"

namespace tw::imageref {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool isWordChar(char c) { return isAlnum(c) || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// path-component := [a-z0-9]+ (separator [a-z0-9]+)*, separator := "." | "_" | "__" | "-"+
bool validPathComponent(std::string_view s) {
  size_t i = 0;
  auto alnumRun = [&] {
    size_t start = i;
    while (i < s.size() && isLowerAlnum(s[i])) ++i;
    return i > start;
  };
  // Every separator must be followed by another alphanumeric run, so "a.b" and "a__b" pass while
  // "a.", "a._b" and "a___b" fail.
  if (!alnumRun()) return false;
  while (i < s.size()) {
    if (s[i] == '.') {
      ++i;
    } else if (s[i] == '_') {
      ++i;
      // At most two underscores form one separator; a third is left to alnumRun, which refuses it.
      if (i < s.size() && s[i] == '_') ++i;
    } else if (s[i] == '-') {
      while (i < s.size() && s[i] == '-') ++i;
    } else {
      return false;
    }
    if (!alnumRun()) return false;
  }
  return true;
}

// remote-name := path-component ("/" path-component)*
bool validRemoteName(std::string_view s) {
  // Each '/'-separated part must be a path component; a part left empty fails, because
  // validPathComponent needs a leading alphanumeric run.
  for (const std::string& part : split(s, "/"))
    if (!validPathComponent(part)) return false;
  return true;
}

// domain-component := [a-zA-Z0-9] | [a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]
bool validDomainComponent(std::string_view s) {
  // Upper case is allowed here, unlike in path components; "-a" and "a-" fail the end checks.
  if (s.empty() || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
  for (char c : s)
    if (!isAlnum(c) && c != '-') return false;
  return true;
}

// host [":" port], host := domain-name | "[" IPv6 characters "]"
bool validDomain(std::string_view s) {
  std::string_view host = s;
  size_t colon = std::string_view::npos;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // close == 1 is "[]". The bracketed text is only checked for hex digits and colons, not parsed
    // as an address.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : s.substr(1, close - 1))
      if (!isHexDigit(c) && c != ':') return false;
    host = s.substr(0, close + 1);
    if (close + 1 < s.size()) {
      // Only ":port" may follow "]", and a port must be one or more digits, so "host:" fails in
      // both branches.
      if (s[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = s.find(':');
    host = s.substr(0, colon);
    for (const std::string& part : split(host, "."))
      if (!validDomainComponent(part)) return false;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = s.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port)
      if (!isDigit(c)) return false;
  }
  return true;
}

// tag := [\w][\w.-]{0,127}
bool validTag(std::string_view s) {
  if (s.empty() || s.size() > 128 || !isWordChar(s.front())) return false;
  for (char c : s)
    if (!isWordChar(c) && c != '.' && c != '-') return false;
  return true;
}

// digest := algorithm-component ([+._-] algorithm-component)* ":" hex{32,},
// algorithm-component := [A-Za-z][A-Za-z0-9]*
bool validDigestSyntax(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algorithm = s.substr(0, colon), hex = s.substr(colon + 1);
  bool atComponentStart = true;
  for (char c : algorithm) {
    if (atComponentStart) {
      if (!isLetter(c)) return false;
      atComponentStart = false;
    } else if (c == '+' || c == '.' || c == '_' || c == '-') {
      atComponentStart = true;
    } else if (!isAlnum(c)) {
      return false;
    }
  }
  // atComponentStart still set means the algorithm was empty or ended on a separator, as in
  // "sha256+:". validateDigest later checks the exact hex length.
  if (algorithm.empty() || atComponentStart || hex.size() < 32) return false;
  for (char c : hex)
    if (!isHexDigit(c)) return false;
  return true;
}

// The digest algorithms the registry protocol defines, with their lengths;
// the encoded part must be lower-case hex.
Error validateDigest(std::string_view s) {
  // Only reached for text that passed validDigestSyntax, so the colon is present.
  size_t colon = s.find(':');
  std::string_view algorithm = s.substr(0, colon), hex = s.substr(colon + 1);
  size_t length = 0;
  if (algorithm == "sha256") length = 64;
  else if (algorithm == "sha384") length = 96;
  else if (algorithm == "sha512") length = 128;
  else return newError("unsupported digest algorithm");
  // For example, sha256 needs exactly 64 digits. Upper-case hex that passed the syntax check is
  // refused here.
  if (hex.size() != length) return newError("invalid checksum digest length");
  for (char c : hex)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return newError("invalid checksum digest format");
  return Error();
}

// The whole text against the grammar; nullopt when it does not match.
std::optional<Reference> match(std::string_view s) {
  Reference ref;
  std::string_view name = s;
  size_t at = name.find('@');
  if (at != std::string_view::npos) {
    // A second '@' lands inside the digest and fails the syntax check.
    ref.digest = std::string(name.substr(at + 1));
    if (!validDigestSyntax(ref.digest)) return std::nullopt;
    name = name.substr(0, at);
  }
  // A tag follows the last path component, which holds no ":" of its own.
  size_t lastSlash = name.rfind('/');
  // The search starts after the last '/', so in "registry:5000/app:1.0" the port colon is skipped:
  // the tag is "1.0" and the name left is "registry:5000/app".
  size_t colon = name.find(':', lastSlash == std::string_view::npos ? 0 : lastSlash + 1);
  if (colon != std::string_view::npos) {
    ref.tag = std::string(name.substr(colon + 1));
    if (!validTag(ref.tag)) return std::nullopt;
    name = name.substr(0, colon);
  }
  // The first component is the domain whenever it can be one.
  size_t slash = name.find('/');
  // "library/app" thus gives domain "library" and path "app". When the rest is not a valid remote
  // name, the whole name is tried as a path.
  if (slash != std::string_view::npos && validDomain(name.substr(0, slash)) &&
      validRemoteName(name.substr(slash + 1))) {
    ref.domain = std::string(name.substr(0, slash));
    ref.path = std::string(name.substr(slash + 1));
    return ref;
  }
  if (!validRemoteName(name)) return std::nullopt;
  ref.path = std::string(name);
  return ref;
}

bool isFullHexIdentifier(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

}  // namespace

std::string Reference::name() const { return domain.empty() ? path : domain + "/" + path; }

std::string Reference::string() const {
  std::string out = name();
  if (!tag.empty()) out += ":" + tag;
  if (!digest.empty()) out += "@" + digest;
  return out;
}

Expected<Reference> parse(std::string_view text) {
  std::optional<Reference> ref = match(text);
  if (!ref) {
    if (text.empty()) return newError("repository name must have at least one component");
    // If the lowercased text matches, case is the only fault, and the message says so.
    if (match(toLower(text))) return newError("repository name must be lowercase");
    return newError("invalid reference format");
  }
  // Only the path counts toward the limit, not the domain.
  if (ref->path.size() > nameTotalLengthMax)
    return newError(format("repository name must not be more than %d characters", int(nameTotalLengthMax)));
  if (!ref->digest.empty()) {
    if (Error err = validateDigest(ref->digest)) return err;
  }
  return *ref;
}

Expected<Reference> parseNormalizedNamed(std::string_view text) {
  if (isFullHexIdentifier(text))
    return newError(format("invalid repository name (%s), cannot specify 64-byte hexadecimal strings", text));

  std::string domain, remainder;
  size_t slash = text.find('/');
  std::string_view first = text.substr(0, slash);
  // The first component stays a domain only if it has a '.' or ':', is "localhost", or holds upper
  // case; "foo/bar" goes to the default domain with remainder "foo/bar".
  if (slash == std::string_view::npos ||
      (first.find_first_of(".:") == std::string_view::npos && first != "localhost" && toLower(first) == first)) {
    domain = defaultDomain;
    remainder = text;
  } else {
    domain = first;
    remainder = text.substr(slash + 1);
  }
  if (domain == legacyDefaultDomain) domain = defaultDomain;
  // A single-component name on the default domain gets officialRepoPrefix in front of it.
  if (domain == defaultDomain && remainder.find('/') == std::string::npos)
    remainder = std::string(officialRepoPrefix) + remainder;

  // Only the text before the first ':' is checked, so a tag such as "Latest" may hold upper case
  // while a name "Ubuntu" is refused.
  std::string remote = remainder.substr(0, remainder.find(':'));
  if (toLower(remote) != remote)
    return newError(format("invalid reference format: repository name (%s) must be lowercase", remote));
  return parse(domain + "/" + remainder);
}

Reference tagNameOnly(Reference ref) {
  // A digest alone also leaves the tag empty.
  if (ref.tag.empty() && ref.digest.empty()) ref.tag = defaultTag;
  return ref;
}

}  // namespace tw::imageref
