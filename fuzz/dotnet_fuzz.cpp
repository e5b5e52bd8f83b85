// NuGet configuration files as the .NET adapter reads them.
#include "app/tools/adapters/dotnet_command.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  (void)dotnetPublicConfiguration(fuzz::text(data, size));
  return 0;
}
