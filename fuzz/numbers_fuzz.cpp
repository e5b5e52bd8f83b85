// Durations and numbers as the flags and documents read them.
#include "fuzz_input.h"
#include "platform/flags.h"
#include "platform/strconv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  (void)parseDuration(std::string(input));
  // The out-parameters are reused by every call, and their values are never checked.
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  // Each base is tried with each bit size, nine pairs in all, for both signed and unsigned
  // parsing.
  for (int base : {0, 10, 16}) {
    for (int bits : {0, 32, 64}) {
      (void)parseInt(input, base, bits, &i);
      (void)parseUint(input, base, bits, &u);
    }
  }
  (void)parseFloat(input, &f);
  (void)parseBool(input, &b);
  return 0;
}
