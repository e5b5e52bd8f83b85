/*
 * Splits and joins "host:port" texts, checks port numbers, and parses IP literals into a 16-byte
 * form where IPv4 sits behind the IPv4-mapped prefix. parseIP writes that prefix and IP::isV4
 * tests for it, so the two must stay in step. isLoopbackHost strips brackets, accepts "localhost"
 * in any case, and otherwise defers to parseIP and isLoopback.
 */
#include "platform/netaddr.h"

#include <arpa/inet.h>
#include <cstring>

namespace tw::net {

namespace {

// An empty address gives the bare reason, so splitHostPort("") fails with only "missing port in
// address".
Error addrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return newError(std::string(why));
  std::string text = "address ";
  text += addr;
  text += ": ";
  text += why;
  return newError(std::move(text));
}

}  // namespace

Expected<HostPort> splitHostPort(std::string_view hostport) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";

  // The port is always what follows the last ':', even inside brackets; an empty text has no ':'
  // and fails here before hostport[0] is read.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, missingPort);

  HostPort out;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, missingPort);
    // Only "]:" may follow the bracket: "[::1]::80" has ':' after ']' (too many colons),
    // "[::1]x:80" has 'x' (missing port).
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, tooManyColons);
      return addrError(hostport, missingPort);
    }
    // "[::1]:5443" gives i=5, end=4, host "::1", j=1, k=5.
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return addrError(hostport, tooManyColons);
  }
  // j and k skip the opening bracket and the closing one, so any other bracket anywhere is
  // refused.
  if (hostport.substr(j).find('[') != std::string_view::npos)
    return addrError(hostport, "unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos)
    return addrError(hostport, "unexpected ']' in address");
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += "]:";
  } else {
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

bool validPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
    // Checking after each digit keeps value at most 655359, so it never overflows; "00080" passes
    // as 80.
    if (value > 65535) return false;
  }
  // "0" and "000" are refused.
  return value >= 1;
}

bool IP::isV4() const {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), prefix, sizeof prefix) == 0;
}

bool IP::isLoopback() const {
  if (isV4()) return bytes[12] == 127;
  // Only ::1 counts: bytes 0 to 14 zero and byte 15 equal to 1, so the all-zero address is not
  // loopback.
  for (size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::optional<IP> parseIP(std::string_view text) {
  // Texts over 64 bytes are refused before copying; the copy supplies the NUL that inet_pton
  // needs.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IP ip;
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a, 4);
    return ip;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a, 16);
  return ip;
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Nine is the length of "localhost", so only texts of that size are lowered, with ASCII letters
  // only.
  if (host.size() == 9) {
    std::string lower(host);
    for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "localhost") return true;
  }
  auto ip = parseIP(host);
  return ip && ip->isLoopback();
}

}  // namespace tw::net
