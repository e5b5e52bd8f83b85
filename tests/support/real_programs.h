// The skip message of a test that drives a real program which
// tools/install-deps.sh installs (curl, git, mvn, npm, php, tmux). Such a
// test skips where the program is missing, and its message carries the
// marker below: .ci/run fails on any skip that does, since on CI it means
// the set-up lost a program, not that the test does not apply.
#pragma once

#include <string>
#include <string_view>

namespace tw::test {

inline constexpr std::string_view installDepsMarker = "(tools/install-deps.sh installs it)";

inline std::string installedProgramMissing(std::string_view program) {
  return std::string(program) + " is not installed " + std::string(installDepsMarker);
}

}  // namespace tw::test
