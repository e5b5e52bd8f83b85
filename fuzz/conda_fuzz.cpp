// conda's configuration and environment files.
#include "app/tools/adapters/conda_command.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  // The same text is read as YAML under both settings of the boolean argument, then as a channel.
  std::string_view input = fuzz::text(data, size);
  (void)condaPublicYAML(input, false);
  (void)condaPublicYAML(input, true);
  (void)condaPublicChannel(input);
  return 0;
}
