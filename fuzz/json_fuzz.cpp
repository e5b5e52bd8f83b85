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
    // What is written reads back, and from the second writing on the text
    // is stable: the first may still change a number's form, as a negative
    // zero ("-0e5" is written "-0") reads back as the integer 0.
    auto reread = json::parse(json::encode(*document));
    if (!reread) __builtin_trap();
    std::string again = json::encode(*reread);
    auto third = json::parse(again);
    if (!third || json::encode(*third) != again) __builtin_trap();
    (void)json::encode(*document, json::EncodeOptions{true, false, true});
  }
  std::string_view rest;
  (void)json::parseFirstValue(input, &rest);
  return 0;
}
