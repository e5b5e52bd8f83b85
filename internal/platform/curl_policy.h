// The request policy of every HTTP exchange, for code that drives libcurl
// easy handles itself.
//
// - Only http and https, for the request and for every redirect (at most 10).
// - Certificates and host names are verified, with the CA bundle of
//   SSL_CERT_FILE / SSL_CERT_DIR when set.
// - Proxies come from the environment as libcurl reads it (http_proxy,
//   HTTPS_PROXY, ALL_PROXY, NO_PROXY and the lower-case forms), chosen anew
//   for every redirect; loopback destinations (127.0.0.0/8, ::1, localhost)
//   never go through a proxy.
#pragma once

#include <string>

#include "platform/error.h"

namespace tw::http {

struct CurlPolicyOptions {
  bool insecureSkipVerify = false;  // only for the one exempt gateway probe
  bool followRedirects = true;
};

// Configures `easy` (a CURL*) for a request to `url` under the policy.
// Fails for a URL whose scheme is neither http nor https.
Error applyCurlPolicy(void* easy, const std::string& url, const CurlPolicyOptions& options = {});

// Whether `host` (without brackets) names the loopback interface.
bool isLoopbackHost(const std::string& host);

}  // namespace tw::http
