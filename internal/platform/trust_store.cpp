#include "platform/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <mutex>

#include "platform/fs.h"

namespace tw::http {

class TrustStore {
 public:
  explicit TrustStore(X509_STORE* store) : store_(store) {}
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore() { X509_STORE_free(store_); }
  X509_STORE* get() const { return store_; }

 private:
  X509_STORE* store_;
};

namespace {

// Adds the certificates and revocation lists of the PEM text `pem`; how
// many, 0 when it holds none or one is refused (as libcurl counts a blob).
int addPemBundle(X509_STORE* store, const std::string& pem) {
  if (pem.size() > size_t(INT_MAX)) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return 0;
  STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!entries) return 0;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(entries); ++i) {
    X509_INFO* entry = sk_X509_INFO_value(entries, i);
    bool ok = (!entry->x509 || X509_STORE_add_cert(store, entry->x509)) &&
              (!entry->crl || X509_STORE_add_crl(store, entry->crl));
    if (!ok) {
      added = 0;
      break;
    }
    added += (entry->x509 ? 1 : 0) + (entry->crl ? 1 : 0);
  }
  sk_X509_INFO_pop_free(entries, X509_INFO_free);
  return added;
}

Expected<std::shared_ptr<const TrustStore>> makeTrustStore(const TrustSources& sources) {
  X509_STORE* raw = X509_STORE_new();
  if (!raw) return newError("tls: out of memory");
  auto store = std::make_shared<const TrustStore>(raw);
  if (sources.hasBundle) {
    if (!addPemBundle(raw, sources.bundle)) return newError("tls: error importing CA certificate blob");
  } else if (!sources.bundleFile.empty()) {
    auto pem = fs::readRegularFile(sources.bundleFile, maxCertificateBundleBytes);
    if (!pem || !addPemBundle(raw, *pem)) return newError("tls: error setting certificate file: " + sources.bundleFile);
  }
  if (!sources.folders.empty() && !X509_STORE_load_path(raw, sources.folders.c_str()))
    return newError("tls: error setting certificate path: " + sources.folders);
  // As libcurl sets its own stores: a trusted certificate ends the chain
  // where it appears, the first one found wins.
  X509_STORE_set_flags(raw, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

Expected<std::shared_ptr<const TrustStore>> trustStoreFor(const TrustSources& sources) {
  // The last store made, for the sources it was made from; requests that
  // start together wait for the one that makes it. Never destroyed:
  // transfers may still run on other threads while the process exits.
  struct Cache {
    std::mutex mu;
    TrustSources sources;
    std::shared_ptr<const TrustStore> store;
  };
  static auto* cache = new Cache();
  std::lock_guard<std::mutex> lock(cache->mu);
  if (cache->store && cache->sources == sources) return cache->store;
  auto made = makeTrustStore(sources);
  // The parser's complaints stay out of the thread's queue, where libcurl
  // would take them for its handshake's.
  ERR_clear_error();
  if (!made) return made.error();
  cache->sources = sources;
  cache->store = *made;
  return *made;
}

// The store goes in as the context's verification store, which OpenSSL
// checks peers against in place of the context's own store. libcurl fills
// and flags that own store after this hook has run (with no file or folder
// to load, it only sets its flags), so the shared store is never written
// to while other transfers read it.
void useTrustStore(void* sslContext, const TrustStore& store) {
  SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(sslContext), store.get());
}

}  // namespace tw::http
