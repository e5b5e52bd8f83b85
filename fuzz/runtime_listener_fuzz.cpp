// The readers of the kernel's process and socket tables behind runtime
// exec's listener check: lines whose content other users' sockets and
// process names shape.
#include "app/scoop/runtime_listener.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  std::string_view input = fuzz::text(data, size);
  (void)parseProcSocketLine(input, false);
  (void)parseProcSocketLine(input, true);
  (void)parseProcStatLine(input);
  (void)parseSocketLink(input);
  return 0;
}
