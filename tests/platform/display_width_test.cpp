// The cells text takes on a terminal, and cutting it to a number of cells.
#include <gtest/gtest.h>

#include <string>

#include "platform/display_width.h"

namespace tw {
namespace {

// Wide East Asian forms and emoji take two cells each, while combining marks, zero-width format
// characters and controls take none. The soft hyphen and each invalid byte take one. For example,
// "a\tb\x7f\xc2\x85" is a(1) + tab(0) + b(1) + DEL(0) + NEL(0) = 2.
TEST(DisplayWidth, CountsTheCellsOfEachRune) {
  struct Case {
    const char* name;
    std::string text;
    size_t cells;
  };
  const Case cases[] = {
      {"ASCII", "Search: ", 8},
      {"Chinese", "请选择操作", 10},
      {"full-width forms and the ideographic space", "\uff21\u3000", 4},
      {"a Hangul syllable and a CJK ideograph beyond the first plane", "\uac00\U00020000", 4},
      {"an emoji", "\U0001f600", 2},
      {"arrows and the pointer are narrow", "\u2193\u2191\u2192\u2190\u25b8", 5},
      {"combining marks take none", "e\u0301\u20dd", 1},
      {"format characters take none, the soft hyphen one", "a\u200b\u200d\u00adb", 3},
      {"Hangul vowels joining the syllable before", "\u1100\u1161", 2},
      {"controls take none", "a\tb\x7f\xc2\x85", 2},
      {"each invalid byte takes one", "a\xff\xc3", 3},
      {"an unassigned rune takes one", "\u0378", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(textCells(c.text), c.cells) << c.name;
}

// leadingCells keeps a prefix and trailingCells a suffix of at most the given cells, never
// splitting a rune or a wide character. For "a请选择" in 4 cells the prefix is a(1) + 请(2) = 3, since
// 选 would make 5. The suffix is 选择 = 4.
TEST(DisplayWidth, CutsAtWholeRunes) {
  struct Case {
    const char* name;
    std::string text;
    size_t cells;
    std::string leading, trailing;
  };
  const Case cases[] = {
      {"fits whole", "abc", 3, "abc", "abc"},
      {"ASCII", "abcdef", 4, "abcd", "cdef"},
      {"a wide character that would cross the end is left out", "a请选择", 4, "a请", "选择"},
      {"a wide character at the start of the tail is left out", "请选择b", 4, "请选", "择b"},
      {"marks stay with their base; a tail does not begin with one", "ae\u0301i", 2, "ae\u0301", "e\u0301i"},
      {"a mark whose base does not fit is dropped from the tail", "a请\u0301", 1, "a", ""},
      {"no cells", "abc", 0, "", ""},
      {"no text", "", 5, "", ""},
  };
  // Both directions are checked against the same case.
  for (const auto& c : cases) {
    EXPECT_EQ(leadingCells(c.text, c.cells), c.leading) << c.name;
    EXPECT_EQ(trailingCells(c.text, c.cells), c.trailing) << c.name;
  }
}

}  // namespace
}  // namespace tw
