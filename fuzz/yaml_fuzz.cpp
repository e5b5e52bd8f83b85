// The YAML reader under its default limits, the limits that follow the
// input's size, and tight limits, so the fuzzer reaches them.
#include "fuzz_input.h"
#include "platform/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  (void)yaml::parseAll(input);
  (void)yaml::parseAll(input, yaml::limitsForInput(input.size()));
  yaml::Limits tight;
  tight.maxDepth = 8;
  tight.maxNodes = 200;
  tight.maxTextBytes = 4096;
  tight.maxDocuments = 3;
  (void)yaml::parseFirst(input, tight);
  return 0;
}
