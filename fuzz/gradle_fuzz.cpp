// Gradle's properties files and version words.
#include "app/tools/adapters/gradle_command.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  // The same text is read both as a properties file and as a version word.
  std::string_view input = fuzz::text(data, size);
  (void)parseGradleProperties(input);
  (void)supportedGradle(input);
  return 0;
}
