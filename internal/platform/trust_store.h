// The certificate authorities verified requests trust, parsed once into one
// OpenSSL store that every TLS context libcurl makes for them shares.
// Parsing a system bundle of some hundred and fifty certificates costs tens
// of milliseconds; libcurl would do it again for each transfer that does not
// reuse its predecessor's multi handle (every probe of a download, every
// client of its own).
//
// The authorities are the ones libcurl itself would use: the PEM bundle of
// SSL_CERT_FILE (read by the caller, with the checked open of fs.h) or else
// libcurl's own default file, and the ':'-separated folders of SSL_CERT_DIR
// or else libcurl's default folder, whose certificates OpenSSL looks up by
// their hashed names when a check asks for an issuer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/error.h"

namespace tw::http {

// A CA bundle is a few hundred KiB; a file past this bound is no bundle.
inline constexpr std::size_t maxCertificateBundleBytes = 16 << 20;

struct TrustSources {
  bool hasBundle = false;  // `bundle` holds the PEM bytes to trust
  std::string bundle;
  std::string bundleFile;  // without `bundle`: the file read for it ("" none)
  std::string folders;     // "" none
  bool operator==(const TrustSources&) const = default;
};

class TrustStore;

// The store for `sources`, the same one while they stay the same: it is made
// at the first call and again when the sources change. The errors are
// libcurl's own words for the same faults:
//   tls: error importing CA certificate blob
//   tls: error setting certificate file: PATH
//   tls: error setting certificate path: PATHS
Expected<std::shared_ptr<const TrustStore>> trustStoreFor(const TrustSources& sources);

// Makes the TLS context `sslContext` (an SSL_CTX*) check certificates against
// `store`; the context holds the store as long as it lives.
void useTrustStore(void* sslContext, const TrustStore& store);

}  // namespace tw::http
