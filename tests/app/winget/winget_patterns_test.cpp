// The WinGet identity patterns.
#include "app/winget/winget_patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace tw {
namespace {

TEST(WingetPatterns, HashAndManifestLine) {
  // A hash is exactly 64 hex digits, in either case; 63 digits or a non-hex letter fail the full
  // match.
  EXPECT_TRUE(re2::RE2::FullMatch(std::string(32, 'a') + std::string(32, 'F'), wingetHashValue()));
  EXPECT_FALSE(re2::RE2::FullMatch(std::string(63, 'a'), wingetHashValue()));
  EXPECT_FALSE(re2::RE2::FullMatch(std::string(64, 'g'), wingetHashValue()));
  std::string version;
  // PartialMatch finds the fields inside a longer line. The nested brackets in the name do not
  // stop it, and the version capture lands in version.
  EXPECT_TRUE(re2::RE2::PartialMatch("x Manifest fields: Name [Tool [x]], Version [1.2.3] y", wingetManifestVersion(),
                                     &version));
  EXPECT_EQ(version, "1.2.3");
}

}  // namespace
}  // namespace tw
