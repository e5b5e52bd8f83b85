#include "platform/http_proxy.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/format.h"
#include "platform/idna.h"
#include "platform/netaddr.h"
#include "platform/strings.h"

namespace tw::http {

namespace {

struct Variable {
  std::string name, value;
};

// The first of the two that is set and not empty; the upper-case name when
// neither is.
Variable firstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return {name, v};
  }
  return {upper, ""};
}

// The schemes libcurl can reach a proxy by, with the port each uses when
// the value names none, as Go's rule gives (libcurl would take 1080 for http).
std::string_view defaultProxyPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return "1080";
  return {};
}

bool hasEscapedControlByte(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20) return true;
  return false;
}

// A value written without a scheme ("proxy:3128", "user:pw@proxy:3128") is
// read with "http://" in front; any other is read as it is, so a URL that
// does not parse is refused rather than read as something else. A scheme
// libcurl has no proxy for, and user information that libcurl would refuse
// to decode (an escaped control byte, which makes it drop the proxy and go
// direct), are refused too. The result names its port.
Expected<net::URL> parseProxy(const std::string& name, const std::string& value) {
  auto u = net::parseURL(value);
  bool schemeWritten = value.find("://") != std::string::npos;
  if (!schemeWritten && (!u || u->scheme.empty() || u->host.empty())) u = net::parseURL("http://" + value);
  const std::string refusal = "invalid proxy address in " + name + ": ";
  if (!u) return makeWrappedError(refusal + u.error().text(), u.error());
  if (u->hostname().empty()) return newError(refusal + "no host in " + quote(net::redactedURL(value)));
  std::string_view port = defaultProxyPort(u->scheme);
  if (port.empty())
    return newError(refusal + "unsupported proxy scheme " + quote(u->scheme) + " in " + quote(u->redacted()));
  if (u->user && (hasEscapedControlByte(u->user->username) || hasEscapedControlByte(u->user->password)))
    return newError(refusal + "control character in the user or password of " + quote(u->redacted()));
  if (u->port().empty()) {
    if (u->host.ends_with(':')) u->host.pop_back();
    u->host += ":" + std::string(port);
  }
  return *u;
}

struct CIDR {
  net::IP ip;
  int bits = 0;
  bool contains(const net::IP& other) const {
    if (ip.isV4() != other.isV4()) return false;
    int total = ip.isV4() ? bits + 96 : bits;
    for (int i = 0; i < total; ++i) {
      int byte = i / 8, mask = 0x80 >> (i % 8);
      if ((ip.bytes[byte] & mask) != (other.bytes[byte] & mask)) return false;
    }
    return true;
  }
};

std::optional<CIDR> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = net::parseIP(s.substr(0, slash));
  std::string_view digits = s.substr(slash + 1);
  if (!ip || digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return CIDR{*ip, bits};
}

// The IP address a request's host names, if it is a literal. An IPv6
// literal may carry a zone ("fe80::1%eth0"), which takes no part in the
// match; an IPv4 literal may not, and an empty zone makes no literal.
std::optional<net::IP> hostIP(std::string_view host) {
  size_t percent = host.find('%');
  if (percent == std::string_view::npos) return net::parseIP(host);
  std::string_view address = host.substr(0, percent);
  if (percent + 1 == host.size() || address.find(':') == std::string_view::npos) return std::nullopt;
  return net::parseIP(address);
}

// A name in its ASCII form, in lower case: the form in which a request's
// host is connected to (curl_policy.h) and in which names are compared, so
// an internationalised name and its "xn--" form match each other, and
// "１２７.０.０.１" is the IP literal it maps to. A name with no ASCII form
// stays as it is.
std::string asciiName(std::string_view name) {
  auto ascii = idna::toASCII(name);
  return toLower(ascii ? *ascii : name);
}

struct NoProxyRules {
  bool all = false;
  std::vector<CIDR> cidrs;
  struct IPRule {
    net::IP ip;
    std::string port;
  };
  std::vector<IPRule> ips;
  struct DomainRule {
    std::string suffix;  // with a leading '.'
    std::string port;
    bool matchHost;  // "example.com" also matches itself
  };
  std::vector<DomainRule> domains;
};

NoProxyRules parseNoProxy(std::string_view list) {
  NoProxyRules rules;
  for (bool more = true; more;) {
    size_t comma = list.find(',');
    more = comma != std::string_view::npos;
    std::string p = toLower(trimASCIISpace(list.substr(0, comma)));
    list = more ? list.substr(comma + 1) : std::string_view();
    if (p.empty()) continue;
    if (p == "*") {
      rules.all = true;
      return rules;
    }
    if (auto cidr = parseCIDR(p)) {
      rules.cidrs.push_back(*cidr);
      continue;
    }
    std::string host, port;
    if (auto hp = net::splitHostPort(p)) {
      if (hp->host.empty()) continue;
      host = hp->host;
      port = hp->port;
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    } else {
      host = p;
    }
    if (auto ip = net::parseIP(asciiName(host))) {
      rules.ips.push_back({*ip, port});
      continue;
    }
    if (host.empty()) continue;
    if (host.starts_with("*.")) host.erase(0, 1);
    bool matchHost = false;
    if (host[0] != '.') {
      matchHost = true;
      host.insert(0, ".");
    }
    rules.domains.push_back({asciiName(host), port, matchHost});
  }
  return rules;
}

// Whether a connection to `host` (in its ASCII form, lower case) stays on
// this machine: a loopback address, or a name libcurl takes to the loopback
// address without asking the resolver ("localhost" and every name under it).
bool connectsToLoopback(const std::string& host) {
  if (net::isLoopbackHost(host) || host.ends_with(".localhost")) return true;
  auto ip = hostIP(host);
  return ip && ip->isLoopback();
}

// Domain entries match host names only, never an IP literal. `host` is in
// its ASCII form.
bool useProxy(const NoProxyRules& rules, const std::string& host, const std::string& port) {
  if (connectsToLoopback(host)) return false;
  auto ip = hostIP(host);
  if (rules.all) return false;
  if (ip) {
    for (const auto& c : rules.cidrs)
      if (c.contains(*ip)) return false;
    for (const auto& r : rules.ips)
      if (r.ip == *ip && (r.port.empty() || r.port == port)) return false;
    return true;
  }
  for (const auto& d : rules.domains) {
    bool hit = host.ends_with(d.suffix) || (d.matchHost && host == std::string_view(d.suffix).substr(1));
    if (hit && (d.port.empty() || d.port == port)) return false;
  }
  return true;
}

}  // namespace

ProxyEnvironment proxyEnvironment() {
  Variable http = firstEnv("HTTP_PROXY", "http_proxy");
  Variable https = firstEnv("HTTPS_PROXY", "https_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  return {http.value, https.value, firstEnv("NO_PROXY", "no_proxy").value, http.name, https.name,
          method && *method};
}

Expected<std::string> proxyForURL(const ProxyEnvironment& env, const net::URL& target) {
  const std::string* value = nullptr;
  const std::string* name = nullptr;
  if (target.scheme == "https") {
    value = &env.httpsProxy;
    name = &env.httpsProxyName;
  } else if (target.scheme == "http") {
    value = &env.httpProxy;
    name = &env.httpProxyName;
  }
  if (!value || value->empty()) return std::string();

  std::string host = asciiName(target.hostname());
  std::string port = target.port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (!host.empty() && !useProxy(parseNoProxy(env.noProxy), host, port)) return std::string();
  // Under CGI a request's "Proxy:" header arrives as HTTP_PROXY.
  if (target.scheme == "http" && env.cgi)
    return newError("refusing to use HTTP_PROXY with a CGI environment; see golang.org/s/cgihttpproxy");
  auto proxy = parseProxy(*name, *value);
  if (!proxy) return proxy.error();
  return proxy->toString();
}

}  // namespace tw::http
