// What the tests read back from files they or the program wrote: through
// the program's own regular-file reader, with a bound no test file nears.
#pragma once

#include <cstddef>
#include <string>

#include "platform/fs.h"

namespace tw::test {

inline constexpr size_t testFileLimit = size_t(256) << 20;

inline Expected<std::string> readFile(const std::string& path) { return fs::readRegularFile(path, testFileLimit); }

}  // namespace tw::test
