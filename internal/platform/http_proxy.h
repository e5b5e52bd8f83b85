// Proxy choice for one request from the proxy variables of the environment.
//
// https requests use HTTPS_PROXY (else https_proxy), http requests HTTP_PROXY
// (else http_proxy); NO_PROXY (else no_proxy) lists exceptions: "*", IP
// addresses and CIDR ranges, host names matching themselves and their
// subdomains (".example.com" and "*.example.com" only subdomains), each with
// an optional ":port". Names are compared in their ASCII form (idna.h), so
// case and normalisation do not matter ("BÜCHER.example" matches
// "xn--bcher-kva.example" and "bücher.example"); an IP literal, an IPv6
// one with a zone too, matches only IP and CIDR entries. A proxy value
// without a scheme is read as http://.
// Loopback destinations (127.0.0.0/8, ::1, localhost and the names under
// it, which libcurl takes to the loopback address) never use a proxy.
#pragma once

#include <string>

#include "platform/url.h"

namespace tw::http {

struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  // The variables the two proxies were read from, named by a refusal.
  std::string httpProxyName = "HTTP_PROXY";
  std::string httpsProxyName = "HTTPS_PROXY";
  // REQUEST_METHOD is set: a CGI program, whose HTTP_PROXY may come from a
  // request's "Proxy:" header, so no http request takes the http proxy.
  bool cgi = false;
};

// The variables of the process environment, upper-case names first.
ProxyEnvironment proxyEnvironment();

// The proxy URL to use for `target`, or "" for a direct connection; the URL
// names its port, the scheme's own when the value gives none (80 for http,
// 443 for https, 1080 for socks4, socks4a, socks5 and socks5h). A proxy value
// that does not parse, names another scheme or escapes a control character
// in its user or password is refused, never passed by, when the request
// would use it; the refusal names its variable and hides a password:
//   invalid proxy address in http_proxy: parse "http://u:xxxxx@h:1": invalid URL escape "xxxxx"
//   invalid proxy address in HTTPS_PROXY: unsupported proxy scheme "ftp" in "ftp://u:xxxxx@h:1"
//   invalid proxy address in HTTPS_PROXY: control character in the user or password of "socks5h://u%01:xxxxx@h:1080"
// Under CGI an http request that would use the http proxy is refused:
//   refusing to use HTTP_PROXY with a CGI environment; see golang.org/s/cgihttpproxy
Expected<std::string> proxyForURL(const ProxyEnvironment& env, const net::URL& target);

}  // namespace tw::http
