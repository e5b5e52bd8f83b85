// The JSON readers: the builder, Go's syntax check before it, the first
// value of a stream, and writing back what was read.
#include "fuzz_input.h"
#include "platform/json.h"
#include "platform/json_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  auto built = json::parse(input);
  auto document = json::parseDocument(input);
  // The syntax check is stricter than the builder, never looser.
  if (document && !built) __builtin_trap();
  if (document) {
    std::string again = json::encode(*document);
    auto reread = json::parse(again);
    if (!reread || json::encode(*reread) != again) __builtin_trap();
    (void)json::encode(*document, json::EncodeOptions{true, false, true});
  }
  std::string_view rest;
  (void)json::parseFirstValue(input, &rest);
  return 0;
}
