// Checks shared by the adapters of the composer and bundle family and by the
// npx and git adapters: the user's own proxy, certificate and netrc settings,
// and the bounded read of small project and configuration files. Either
// answer errs on the side of native behaviour.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tw {

// The largest file readSmallToolFile reads: 2 MiB.
inline constexpr size_t smallToolFileLimit = 2097152;

// True when the process environment sets a proxy, a certificate bundle or
// NETRC (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their lower-case forms,
// SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE, NETRC, non-empty), or when
// ".netrc" or "_netrc" exists in the user's home directory.
bool phpRubyProxyOrCredentials();

// The whole content of a regular file (after following links) of at most
// smallToolFileLimit bytes; nullopt for a missing file, another kind of file,
// a larger file or a read error.
std::optional<std::string> readSmallToolFile(const std::string& path);

}  // namespace tw
