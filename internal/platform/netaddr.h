// Host and port texts: a host holding ':' is written in brackets before the
// port; the port is the text after the last ':'.
//
//   splitHostPort("127.0.0.1:5003") -> "127.0.0.1", "5003"
//   splitHostPort(":5443")          -> "", "5443"
//   splitHostPort("[::1]:5443")     -> "::1", "5443"
//   splitHostPort("::1")            -> "address ::1: too many colons in address"
//   joinHostPort("::1", "5443")     -> "[::1]:5443"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tw::net {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port" (the brackets removed), with these
// error texts ("address %s: missing port in
// address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address", "unexpected ']' in address").
Expected<HostPort> splitHostPort(std::string_view hostport);

// host + ":" + port; a host holding ':' is put in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// A port number: ASCII digits only (leading zeros allowed), value 1 to 65535.
bool validPort(std::string_view port);

// An IP address in 16 bytes; IPv4 addresses in their IPv4-mapped form.
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  bool isV4() const;
  bool isLoopback() const;  // 127.0.0.0/8 or ::1
  friend bool operator==(const IP&, const IP&) = default;
};

// An IP address literal: dotted IPv4 (four decimal parts 0-255, no leading
// zeros) or IPv6 text (also with an embedded dotted IPv4 tail), no zone, no
// brackets.
std::optional<IP> parseIP(std::string_view text);

// True for "localhost" (any letter case) and loopback IP literals (brackets
// allowed). Names other than localhost are not resolved.
bool isLoopbackHost(std::string_view host);

}  // namespace tw::net
