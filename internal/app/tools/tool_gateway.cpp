/*
 * Assembles gateway URLs, looks up hosts in the gateway table and resolves the gateway port.
 * configuredToolGatewayPort tries TARNWICK_PORT, then the installed configuration, then the
 * compose targets in order, and falls back to the default port. Every source is normalised through
 * canonicalPort, so a resolved port is always 1..65535 in canonical decimal.
 */
#include "app/tools/tool_gateway.h"

#include <cstdlib>

#include "platform/format.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

namespace {

// A decimal integer (optional sign, digits) from 1 to 65535, in canonical form.
std::string canonicalPort(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return "";
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "";
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // The bound is checked after each digit, so long inputs cannot overflow; e.g. "070000" fails
    // at its sixth digit (value 70000), while "+08080" yields "8080".
    if (value > 65535) return "";
  }
  // "0" and "-0" fail here, after the digit loop.
  if (negative || value < 1) return "";
  return std::to_string(value);
}

}  // namespace

std::string toolGatewayURL(std::string_view host, std::string_view port, std::string_view path) {
  std::string out = "https://";
  out += host;
  out += ':';
  out += port;
  out += path;
  return out;
}

const toolGatewayHostRow* findToolGatewayHost(std::string_view host) {
  for (const toolGatewayHostRow& row : toolGatewayHosts) {
    if (row.host == host) return &row;
  }
  return nullptr;
}

bool isToolGatewayHostPinnedBy(std::string_view host, toolGatewayPinning pinning) {
  const toolGatewayHostRow* row = findToolGatewayHost(host);
  return row && row->pinning == pinning;
}

std::string toolGatewayPortFromTargets(std::string_view tlsBaseURL) {
  auto parsed = net::parseURL(trimSpace(tlsBaseURL));
  if (!parsed) return "";
  std::string port = parsed->port();
  for (char c : port) {
    // Only bare digits are accepted from a URL, so a sign never reaches canonicalPort's sign
    // handling.
    if (c < '0' || c > '9') return "";
  }
  return canonicalPort(port);
}

std::string normalizeToolGatewayPort(std::string_view value) {
  const std::string trimmed = trimSpace(value);
  if (trimmed.empty()) return "";
  if (std::string port = canonicalPort(trimmed); !port.empty()) return port;
  // A value that is not a bare port is read as a listen address: its derived gateway base URL is
  // built and that URL's port is taken.
  return toolGatewayPortFromTargets(toolGatewayBaseURLForAddress(trimmed));
}

Expected<std::string> configuredToolGatewayPort() {
  const char* env = std::getenv("TARNWICK_PORT");
  // An unset and an empty variable both fall through to the next source.
  if (std::string port = normalizeToolGatewayPort(env ? env : ""); !port.empty()) return port;

  auto installed = installedToolGatewayBaseURL();
  // Only a failure to read the installed configuration is an error; a configuration without a
  // usable port falls through to the compose targets.
  if (!installed) return errorf("cannot resolve Tarnwick gateway port: %w", installed.error());
  if (installed->has_value()) {
    if (std::string port = toolGatewayPortFromTargets(**installed); !port.empty()) return port;
  }
  for (const std::string& base : composeToolGatewayBaseURLs()) {
    if (std::string port = toolGatewayPortFromTargets(base); !port.empty()) return port;
  }
  return std::string(defaultToolGatewayPort);
}

// Replaceable hook; tool plans call it rather than configuredToolGatewayPort directly.
std::function<Expected<std::string>()> resolveToolGatewayPort = configuredToolGatewayPort;

}  // namespace tw
