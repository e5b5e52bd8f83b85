// The encoded-command form of the WinGet scripts.
#include "app/winget/winget_powershell.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(WingetChecks, EncodedPowerShell) {
  // "-EncodedCommand" takes UTF-16LE in Base64: "a" is 61 00.
  EXPECT_EQ(wingetEncodedPowerShell(""), "");
  EXPECT_EQ(wingetEncodedPowerShell("a"), "YQA=");
  EXPECT_EQ(wingetEncodedPowerShell("Get-Date"), "RwBlAHQALQBEAGEAdABlAA==");
  // "é" is E9 00, "中" is 2D 4E, "😀" the pair 3D D8 00 DE; an invalid byte U+FFFD.
  EXPECT_EQ(wingetEncodedPowerShell("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF"), "6QAtTj3YAN79/w==");
}

}  // namespace
}  // namespace tw
