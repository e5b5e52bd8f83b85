// Docker image references, as typed and normalised.
#include "fuzz_input.h"
#include "platform/image_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  (void)imageref::parse(input);
  (void)imageref::parseNormalizedNamed(input);
  return 0;
}
