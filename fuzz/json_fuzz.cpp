// The JSON readers: the builder, Go's syntax check before it, the first
// value of a stream, and writing back what was read.
#include <algorithm>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "platform/json.h"
#include "platform/json_decode.h"

namespace {

// The deepest nesting of arrays and objects in `v`, walked with a stack of
// its own.
std::size_t fuzzJsonDepth(const tw::json::Value& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const tw::json::Value*, std::size_t>> pending{{&v, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->isArray() && !value->isObject()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& item : value->items()) pending.emplace_back(&item, depth + 1);
    for (const auto& member : value->members()) pending.emplace_back(&member.second, depth + 1);
  }
  return deepest;
}

}  // namespace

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
    // Indented text grows with the square of the depth (ten thousand
    // levels write some 200 MB), so the deepest inputs are written compact
    // only.
    if (fuzzJsonDepth(*document) <= 1000) (void)json::encode(*document, json::EncodeOptions{true, false, true});
  }
  std::string_view rest;
  (void)json::parseFirstValue(input, &rest);
  return 0;
}
