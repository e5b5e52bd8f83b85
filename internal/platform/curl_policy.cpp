#include "platform/curl_policy.h"

#include <curl/curl.h>

#include <cstdlib>

#include "platform/format.h"
#include "platform/http.h"
#include "platform/http_proxy.h"
#include "platform/process.h"

namespace tw::http {
Error applyCurlPolicy(void* handle, const std::string& url, bool insecureSkipVerify) {
  if (Error err = checkURL(url)) return err;
  auto target = net::parseURL(url);
  if (!target) return target.error();
  CURL* h = static_cast<CURL*>(handle);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  // Both proxy options are always set, so libcurl's own reading of the proxy
  // variables never applies. A socks5 proxy resolves names itself.
  std::string proxy = proxyForURL(proxyEnvironment(), *target);
  if (proxy.starts_with("socks5://")) proxy.replace(0, 6, "socks5h");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  std::string caFile = proc::getenvOrEmpty("SSL_CERT_FILE");
  std::string caDir = proc::getenvOrEmpty("SSL_CERT_DIR");
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (!caDir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir.c_str());
  }
  long verify = insecureSkipVerify ? 0L : 1L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  return Error();
}

Expected<net::URL> redirectTarget(const net::URL& current, const std::string& location, int hopsMade) {
  auto ref = net::parseURL(location);
  if (!ref) return newError("failed to parse Location header " + quote(location) + ": " + ref.error().text());
  if (hopsMade >= 10) return newError("stopped after 10 redirects");
  return current.resolveReference(*ref);
}

}  // namespace tw::http
