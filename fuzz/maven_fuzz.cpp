// Maven's project and global settings files.
#include "app/tools/adapters/maven_command.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  // The same text is read both as a project file and as global settings.
  std::string_view input = fuzz::text(data, size);
  (void)mavenPublicPOM(input);
  (void)mavenDefaultGlobalSettings(input);
  return 0;
}
