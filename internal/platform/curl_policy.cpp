#include "platform/curl_policy.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/http_proxy.h"
#include "platform/idna.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/trust_store.h"

namespace tw::http {
namespace {

// A text libcurl reports about itself; "" when it has none.
std::string infoText(CURL* h, CURLINFO info) {
  char* text = nullptr;
  if (curl_easy_getinfo(h, info, &text) != CURLE_OK || !text) return "";
  return text;
}

// The certificate authorities named by SSL_CERT_FILE and SSL_CERT_DIR pass
// the checked open before OpenSSL gets them: OpenSSL opens a path it is
// given with a blocking open, so a FIFO there would hold every request for
// ever. The file is read here and parsed from its bytes; each folder of the
// ':'-separated SSL_CERT_DIR must open as a folder and is then handed on by
// name, as OpenSSL looks certificates up in it by their hashed names. What
// neither names is libcurl's own default.
//
// The authorities go to the TLS contexts as one store made once
// (trust_store.h), so libcurl is told to load none itself.
Expected<std::shared_ptr<const TrustStore>> certificateAuthorities(CURL* h) {
  std::string caFile = proc::getenvOrEmpty("SSL_CERT_FILE");
  std::string caDir = proc::getenvOrEmpty("SSL_CERT_DIR");
  TrustSources sources;
  if (!caFile.empty()) {
    auto bundle = fs::readRegularFile(caFile, maxCertificateBundleBytes);
    if (!bundle) return wrapError("SSL_CERT_FILE", bundle.error());
    sources.hasBundle = true;
    sources.bundle = std::move(*bundle);
  } else {
    sources.bundleFile = infoText(h, CURLINFO_CAINFO);
  }
  if (!caDir.empty()) {
    for (const std::string& dir : split(caDir, ":")) {
      if (dir.empty()) continue;
      if (auto opened = fs::openDirectory(dir); !opened) return wrapError("SSL_CERT_DIR", opened.error());
    }
    sources.folders = caDir;
  } else {
    sources.folders = infoText(h, CURLINFO_CAPATH);
  }
  return trustStoreFor(sources);
}

// The record a TLS context's handshakes report to, held by the context
// itself (freed with it), so that a connection that outlives its request
// never reports to a record that has gone.
int certificateChecksSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<CertificateChecks>*>(held);
      });
  return slot;
}

int recordCertificateCheck(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  void* held = ssl ? SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), certificateChecksSlot()) : nullptr;
  if (held) (*static_cast<std::shared_ptr<CertificateChecks>*>(held))->recordFailure(X509_STORE_CTX_get_error(store));
  return ok;
}

// libcurl's hook into each TLS context it makes for a request, the proxy's
// and the target's: the context checks against the request's authorities,
// and the checks libcurl asked for stay as they are and report what they
// find. A context that has a check callback of its own keeps it.
CURLcode prepareTLSContext(CURL*, void* context, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  auto* checks = static_cast<CertificateChecks*>(data);
  if (const TrustStore* store = checks->authorities()) useTrustStore(ctx, *store);
  if (SSL_CTX_get_verify_callback(ctx) || SSL_CTX_get_ex_data(ctx, certificateChecksSlot())) return CURLE_OK;
  std::shared_ptr<CertificateChecks> owned = checks->weak_from_this().lock();
  if (!owned) return CURLE_OK;
  auto* held = new std::shared_ptr<CertificateChecks>(std::move(owned));
  if (!SSL_CTX_set_ex_data(ctx, certificateChecksSlot(), held)) {
    delete held;
    return CURLE_OK;
  }
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), recordCertificateCheck);
  return CURLE_OK;
}

// `url` as libcurl is given it: a host name outside ASCII in its ASCII form
// (libcurl would be handed the percent-escaped bytes otherwise, and refuse
// them); any other URL as it is. A name without an ASCII form cannot be
// looked up, and fails as such a lookup does.
Expected<std::string> wireURL(const std::string& url, const net::URL& parsed) {
  std::string name = parsed.hostname();
  if (idna::isASCII(name)) return url;
  auto ascii = idna::toASCII(name);
  if (!ascii) return newError("dial tcp: lookup " + quote(name) + ": no such host (no ASCII form of the name)");
  net::URL wire = parsed;
  std::string port = parsed.port();
  wire.host = port.empty() ? *ascii : *ascii + ":" + port;
  return wire.toString();
}

}  // namespace

Expected<std::string> applyCurlPolicy(void* handle, const std::string& url, const PolicyOptions& options) {
  if (Error err = checkURL(url)) return err;
  auto target = net::parseURL(url);
  if (!target) return target.error();
  auto wire = wireURL(url, *target);
  if (!wire) return wire.error();
  CURL* h = static_cast<CURL*>(handle);
  curl_easy_setopt(h, CURLOPT_URL, wire->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  // Both proxy options are always set, so libcurl's own reading of the proxy
  // variables never applies. A socks5 proxy resolves names itself.
  std::string proxy;
  if (!options.noProxy) {
    auto chosen = proxyForURL(proxyEnvironment(), *target);
    if (!chosen) return chosen.error();
    proxy = std::move(*chosen);
  }
  if (proxy.starts_with("socks5://")) proxy.replace(0, 6, "socks5h");
  if (auto proxyURL = net::parseURL(proxy); proxyURL && !proxy.empty()) {
    auto proxyWire = wireURL(proxy, *proxyURL);
    if (!proxyWire) return wrapError("proxyconnect tcp", proxyWire.error());
    proxy = *proxyWire;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  bool verifies = !options.insecureSkipVerify;
  bool tls = target->scheme == "https" || proxy.starts_with("https://");
  if (verifies && tls) {
    if (!options.checks) return newError("tls: a verified request needs its certificate checks");
    auto authorities = certificateAuthorities(h);
    if (!authorities) return authorities.error();
    options.checks->setAuthorities(std::move(*authorities));
    for (CURLoption option : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
      curl_easy_setopt(h, option, static_cast<char*>(nullptr));
    // libcurl's own cache of a store per multi handle would hand its
    // (empty) store to the next context in place of ours.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepareTLSContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, options.checks.get());
  }
  long verify = verifies ? 1L : 0L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  // No cache of TLS sessions: libcurl's store of a session the server hands
  // over during a read frees the copy of its settings twice when memory
  // runs out while it makes it, and the whole process dies of it. A new
  // connection costs a full handshake instead; a connection already made
  // is still reused.
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  return proxy;
}

Expected<net::URL> redirectTarget(const net::URL& current, const std::string& location, int hopsMade) {
  auto ref = net::parseURL(location);
  if (!ref) return newError("failed to parse Location header " + quote(location) + ": " + ref.error().text());
  if (hopsMade >= 10) return newError("stopped after 10 redirects");
  return current.resolveReference(*ref);
}

}  // namespace tw::http
