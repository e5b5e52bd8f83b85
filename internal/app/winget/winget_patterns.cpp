/*
 * Compiles each pattern once, into a function-local static whose initialization C++ makes
 * thread-safe, and hands back the same reference on every later call.
 */
#include "app/winget/winget_patterns.h"

#include <re2/re2.h>

#include "platform/pattern.h"

namespace tw {

const re2::RE2& wingetIdentifier() {
  static const re2::RE2& p = processPattern("^[A-Za-z0-9][A-Za-z0-9._+-]{0,199}$");
  return p;
}

const re2::RE2& wingetVersionValue() {
  static const re2::RE2& p = processPattern("^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$");
  return p;
}

const re2::RE2& wingetHashValue() {
  static const re2::RE2& p = processPattern("^[a-fA-F0-9]{64}$");
  return p;
}

const re2::RE2& wingetManifestVersion() {
  // Not anchored, so it finds the line anywhere in a log. For "Manifest fields: Name [Tool],
  // Version [1.2.3]", group 1 is "1.2.3".
  static const re2::RE2& p = processPattern(R"(Manifest fields: Name \[.*\], Version \[([^\]]+)\])");
  return p;
}

}  // namespace tw
