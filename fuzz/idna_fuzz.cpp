// Host names in their ASCII form, and the proxy choice that compares them:
// the input's first line is a NO_PROXY list, the rest a request's host and,
// for a request elsewhere, a proxy variable's value (its scheme, user and
// port judged).
#include "fuzz_input.h"
#include "platform/http_proxy.h"
#include "platform/idna.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  if (auto ascii = idna::toASCII(input)) {
    for (char c : *ascii)
      if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
  }

  size_t newline = input.find('\n');
  std::string_view noProxy = input.substr(0, newline);
  std::string_view host = newline == std::string_view::npos ? input : input.substr(newline + 1);
  if (auto target = net::parseURL("http://" + std::string(host) + "/"))
    (void)http::proxyForURL({"http://proxy.test:3128", "", std::string(noProxy)}, *target);
  static const net::URL elsewhere = *net::parseURL("http://elsewhere.test/");
  // A proxy that is chosen is one libcurl is given whole: it parses again
  // and names its port.
  auto chosen = http::proxyForURL({std::string(host), "", std::string(noProxy)}, elsewhere);
  if (chosen && !chosen->empty()) {
    auto proxy = net::parseURL(*chosen);
    if (!proxy || proxy->port().empty()) __builtin_trap();
  }
  return 0;
}
