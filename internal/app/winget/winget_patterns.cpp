#include "app/winget/winget_patterns.h"

#include <re2/re2.h>

namespace tw {

namespace {

// Never freed: the patterns are read until the process ends.
const re2::RE2& compiledWingetPattern(const char* pattern) { return *new re2::RE2(pattern); }

}  // namespace

const re2::RE2& wingetIdentifier() {
  static const re2::RE2& p = compiledWingetPattern("^[A-Za-z0-9][A-Za-z0-9._+-]{0,199}$");
  return p;
}

const re2::RE2& wingetVersionValue() {
  static const re2::RE2& p = compiledWingetPattern("^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$");
  return p;
}

const re2::RE2& wingetHashValue() {
  static const re2::RE2& p = compiledWingetPattern("^[a-fA-F0-9]{64}$");
  return p;
}

const re2::RE2& wingetManifestVersion() {
  static const re2::RE2& p = compiledWingetPattern(R"(Manifest fields: Name \[.*\], Version \[([^\]]+)\])");
  return p;
}

}  // namespace tw
