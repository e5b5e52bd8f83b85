// The loopback relay: an HTTP forward proxy on an ephemeral port of 127.0.0.1
// that lives as long as one child command. CONNECT tunnels to a gateway host
// and port are sent to 127.0.0.1 on that port instead of wherever name
// resolution would take them; other tunnels and absolute plain-HTTP requests
// go to the named host directly. The relay never terminates TLS.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tw {

class packageLoopbackRelay {
 public:
  struct Impl;
  explicit packageLoopbackRelay(std::unique_ptr<Impl> impl);
  packageLoopbackRelay(const packageLoopbackRelay&) = delete;
  packageLoopbackRelay& operator=(const packageLoopbackRelay&) = delete;
  // Closes the relay.
  ~packageLoopbackRelay();

  // Stops serving and tears down every open tunnel. Safe to call any number
  // of times and from any thread; a second caller waits for the first close.
  void close();

  // The listener's address, "127.0.0.1:PORT".
  std::string address() const;

  // The pin table: gateway authority -> "127.0.0.1:PORT".
  const std::map<std::string, std::string>& pins() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct packageLoopbackStart {
  std::unique_ptr<packageLoopbackRelay> relay;      // none when nothing is relayed
  std::map<std::string, std::string> environment;  // the command's overrides to use
};

// Decides whether the command gets a relay and starts it. `environment` holds
// the command's overrides (never changed); `gatewayURLs` its gateway URLs. The
// relay also closes when `ctx` ends. A listener that cannot be opened is the
// only error.
Expected<packageLoopbackStart> startPackageLoopback(const Context& ctx,
                                                    const std::map<std::string, std::string>& environment,
                                                    const std::vector<std::string>& gatewayURLs);

// Removes the hop-by-hop headers, and those the Connection header names, in
// place. A null table is left alone.
void stripPackageProxyHeaders(http::Headers* header);

// The canonical form of a header name: the first letter and every letter
// after a hyphen in upper case, the others in lower case ("content-type" ->
// "Content-Type"); a name with a
// character that is not a token character stays as it is.
std::string canonicalHeaderKey(const std::string& name);

}  // namespace tw
