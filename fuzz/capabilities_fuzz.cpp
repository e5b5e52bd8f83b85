// The service's capability document, leniently and strictly.
#include "app/service/service_capabilities.h"
#include "fuzz_input.h"
#include "platform/json_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  const std::string body(fuzz::text(data, size));
  (void)decodeServiceCapabilitySet(body);
  // The value decoder needs a parsed document, so only text that parses reaches it; other input
  // stops after the set decoder.
  if (auto doc = json::parseDocument(body)) {
    bool present = false;
    (void)decodeServiceCapabilityValue(*doc, json::Strict, &present);
  }
  return 0;
}
