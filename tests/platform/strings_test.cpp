#include <gtest/gtest.h>

#include "platform/strings.h"

namespace tw {
namespace {

// trimSpace knows Unicode's spaces; trimASCIISpace, used for proxy lists and
// host names, only the six ASCII ones.
TEST(Strings, SpaceTrimming) {
  struct Case {
    const char* in;
    const char* unicode;
    const char* ascii;
  } cases[] = {
      {" \t\r\n\v\fx y\f ", "x y", "x y"},
      {"\u00a0x\u3000", "x", "\u00a0x\u3000"},
      {"\u2003 x \u2028", "x", "\u2003 x \u2028"},
      {"\xff x \xff", "\xff x \xff", "\xff x \xff"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(std::string(trimASCIISpace(c.in)), c.ascii) << c.in;
  }
}

}  // namespace
}  // namespace tw
