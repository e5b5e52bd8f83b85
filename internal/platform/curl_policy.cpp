#include "platform/curl_policy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

#include "platform/format.h"

namespace tw::http {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scheme of `url` in lower case, or "" when it has none.
std::string schemeOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return lowerASCII(std::string_view(url).substr(0, colon));
}

}  // namespace

bool isLoopbackHost(const std::string& rawHost) {
  std::string host = lowerASCII(rawHost);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  if (host.size() > 10 && host.ends_with(".localhost")) return true;
  // 127.0.0.0/8 in dotted-decimal form.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    std::string_view part(host.data() + i, dot - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

Error applyCurlPolicy(void* handle, const std::string& url, const CurlPolicyOptions& options) {
  CURL* easy = static_cast<CURL*>(handle);
  std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") return errorf("unsupported protocol scheme %q", scheme);

  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options.insecureSkipVerify ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options.insecureSkipVerify ? 0L : 2L);
  std::string caFile = envValue("SSL_CERT_FILE");
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  std::string caDir = envValue("SSL_CERT_DIR");
  if (!caDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());

  // libcurl picks the proxy from the environment for every connection; the
  // no-proxy list below replaces NO_PROXY, so it carries NO_PROXY along.
  std::string noProxy = envValue("NO_PROXY");
  if (noProxy.empty()) noProxy = envValue("no_proxy");
  if (noProxy != "*") {
    if (!noProxy.empty()) noProxy += ",";
    noProxy += "localhost,127.0.0.0/8,::1";
  }
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
  return Error();
}

}  // namespace tw::http
