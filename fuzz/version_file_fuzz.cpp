// The release version file read before a service install or upgrade.
#include "app/service/release.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  if (auto file = parseVersionFile(fuzz::text(data, size))) (void)selectPlatformSHA256(*file);
  return 0;
}
