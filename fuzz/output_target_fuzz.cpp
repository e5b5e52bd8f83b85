// The name a download's output is given (-O), followed as the kernel would:
// only looked at (status, links, folders opened for their path), never
// opened for reading or writing.
#include "downloadcmd/output_target.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  // A word of a command line holds no NUL.
  input = input.substr(0, input.find('\0'));
  (void)downloadcmd::resolveOutputTarget(std::string(input));
  return 0;
}
