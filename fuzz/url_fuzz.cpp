// URLs, host:port pairs, IP addresses and the HTTP client's URL check.
#include "fuzz_input.h"
#include "platform/http.h"
#include "platform/netaddr.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  // A URL that parses is printed, redacted, split into host and port, and resolved against itself,
  // so each of those paths runs on whatever the parser accepts.
  if (auto u = net::parseURL(input)) {
    (void)u->toString();
    (void)u->redacted();
    (void)u->hostname();
    (void)u->port();
    (void)u->resolveReference(*u);
  }
  // Only a pair that splits is joined back and has its port checked.
  if (auto hp = net::splitHostPort(input)) {
    (void)net::joinHostPort(hp->host, hp->port);
    (void)net::validPort(hp->port);
  }
  (void)net::parseIP(input);
  (void)net::isLoopbackHost(input);
  (void)http::checkURL(input);
  return 0;
}
