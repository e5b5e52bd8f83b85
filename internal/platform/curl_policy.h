// The request policy of the shared HTTP client (http.h), for code that drives
// libcurl easy handles itself, such as the download engine's pumps.
//
// - Only http and https (checkURL's texts).
// - Redirects are not left to libcurl: the caller follows them hop by hop
//   with redirectTarget and applies the policy again for every hop, so each
//   hop gets its own proxy decision and its own scheme check.
// - Certificates and host names are verified, with the CA bundle of
//   SSL_CERT_FILE / SSL_CERT_DIR when set and libcurl's defaults otherwise;
//   the bundle is read by us (the checked open of fs.h, a size bound) and
//   each folder passes the checked open of a directory first, so neither
//   can hold a request on a FIFO or a device. The authorities are parsed
//   once for all requests (trust_store.h).
// - The proxy is the one http_proxy.h chooses from the environment, for the
//   host in the ASCII form the hop connects to; loopback destinations never
//   go through a proxy, and a proxy variable that does not parse fails the
//   hop that would use it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/url.h"

namespace tw::http {

class TrustStore;

// The certificate checks of a request's TLS handshakes: the authorities
// they check against, and what they found: the OpenSSL verification result
// (X509_V_ERR_*) of the last check that failed, 0 while none did. libcurl
// reports a certificate refused in a handshake inside an https proxy's
// tunnel as SSL_ERROR_SYSCALL, without the reason.
class CertificateChecks : public std::enable_shared_from_this<CertificateChecks> {
 public:
  long lastFailure() const { return failure_.load(); }
  void recordFailure(long result) { failure_.store(result); }
  const TrustStore* authorities() const { return authorities_.get(); }
  void setAuthorities(std::shared_ptr<const TrustStore> store) { authorities_ = std::move(store); }

 private:
  std::atomic<long> failure_{0};
  std::shared_ptr<const TrustStore> authorities_;
};

struct PolicyOptions {
  // Certificates are not checked (the one exempt health probe).
  bool insecureSkipVerify = false;
  // A direct connection, whatever the proxy variables say.
  bool noProxy = false;
  // The request's certificate checks (a verified https request or proxy
  // needs them); it outlives the request's handshakes.
  std::shared_ptr<CertificateChecks> checks;
};

// Configures `easy` (a CURL*) for one request to `url`, the URL included
// (a host name outside ASCII in its ASCII form, idna.h), and gives the proxy
// it goes through as libcurl is given it, "" when none. Fails for a URL the
// policy refuses, a host name without an ASCII form, a proxy variable that
// does not parse, and a CA file or folder of the environment that is not
// one (or the authorities cannot be loaded, trust_store.h):
//   invalid proxy address in http_proxy: parse "http://u:xxxxx@h:1": invalid URL escape "xxxxx"
//   SSL_CERT_FILE: PATH: not a regular file
//   SSL_CERT_FILE: open PATH: no such file or directory
//   SSL_CERT_DIR: PATH: not a directory
//   tls: error importing CA certificate blob       (no certificate in SSL_CERT_FILE)
Expected<std::string> applyCurlPolicy(void* easy, const std::string& url, const PolicyOptions& options = {});

// Where a redirect from `current` with the Location `location` leads: the
// Location resolved against `current`, and no more than 10 requests in a
// chain; `hopsMade` counts the requests made so far.
//   failed to parse Location header "…": parse "…": …
//   stopped after 10 redirects
Expected<net::URL> redirectTarget(const net::URL& current, const std::string& location, int hopsMade);

// The status codes whose Location a client follows.
inline bool isRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace tw::http
