#include <gtest/gtest.h>

#include "platform/format.h"
#include "platform/json.h"
#include "platform/strings.h"

namespace tw {
namespace {

TEST(Format, GoVerbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("unknown command %q", "x\"y"), "unknown command \"x\\\"y\""},
      {format("%q", "服务\n\x01\xff"), "\"服务\\n\\x01\\xff\""},
      {format("%q", "\u2028"), "\"\\u2028\""},
      {format("%d items, %t", 3, true), "3 items, true"},
      {format("%-5s|%5s|%03d", "ab", "cd", 7), "ab   |   cd|007"},
      {format("%.1f%%", 12.345), "12.3%"},
      {format("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {format("%s", Error()), "<nil>"},
      {format("%s %s", "one"), "one %!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Printable is the ASCII space and the categories L, M, N, P, S; the rows sit
// on both sides of category edges.
TEST(Format, QuoteEscapesEveryRuneOutsideTheGraphicCategories) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {" ~", "\" ~\""},
      {"\x7f", "\"\\x7f\""},
      {"\u0085", "\"\\u0085\""},                            // C1 control
      {"\u00a0\u00a1", "\"\\u00a0\u00a1\""},                // no-break space, then a punctuation mark
      {"\u00ac\u00ad\u00ae", "\"\u00ac\\u00ad\u00ae\""},    // the soft hyphen is a format character
      {"\u0300\u0660", "\"\u0300\u0660\""},                 // combining mark; Arabic-Indic digit
      {"\u0377\u0378", "\"\u0377\\u0378\""},                // a letter, then an unassigned rune
      {"\u1680\u2000\u200a\u202f\u205f\u3000",              // the other spaces
       "\"\\u1680\\u2000\\u200a\\u202f\\u205f\\u3000\""},
      {"\u200b\u200f\u2028\u2029\ufeff", "\"\\u200b\\u200f\\u2028\\u2029\\ufeff\""},
      {"\ue000\uf8ff", "\"\\ue000\\uf8ff\""},               // private use
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},              // an encoded surrogate is invalid UTF-8
      {"\U0001f600\U00020000", "\"\U0001f600\U00020000\""}, // a symbol; CJK extension B
      {"\U000e0001", "\"\\U000e0001\""},                    // language tag
      {"\U000e0100\U000e01ef\U000e01f0", "\"\U000e0100\U000e01ef\\U000e01f0\""},  // variation selectors
      {"\U0010ffff", "\"\\U0010ffff\""},
      {"服务 Ärger ψ", "\"服务 Ärger ψ\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.want) << c.want;
}

// A line with texts from outside on its way to a terminal: what quote()
// escapes is escaped alike, line breaks too, so the line stays one line;
// the printable text stays.
TEST(Format, TerminalLineEscapesControlCharactersAndLineBreaks) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"1.0\x1b]0;owned\a", "1.0\\x1b]0;owned\\a"},   // a terminal title
      {"\x1b[2Jboom", "\\x1b[2Jboom"},                   // clearing the screen
      {"a\rb\r\nc\n\td", "a\\rb\\r\\nc\\n\td"},  // line breaks of every kind; a tab stays
      {"\b\f\v\x7f\x01", "\\b\\f\\v\\x7f\\x01"},
      {"\u009b2J\u202e", "\\u009b2J\\u202e"},          // the one-byte CSI, a bidirectional override
      {"\x9b\xff", "\\x9b\\xff"},                       // bytes that are not UTF-8
      {"C:\\bin \"x\" 服务 \U0001f600", "C:\\bin \"x\" 服务 \U0001f600"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalLine(c.text), c.want) << c.want;
}

TEST(Format, ErrorfWrapsTheFirstW) {
  Error sentinel = newError("executable file not found in $PATH");
  Error err = errorf("exec: %q: %w", "git", sentinel);
  EXPECT_EQ(err.text(), "exec: \"git\": executable file not found in $PATH");
  EXPECT_TRUE(isError(err, sentinel));
  EXPECT_FALSE(isError(errorf("%v", sentinel), sentinel));
  EXPECT_FALSE(isError(err, newError("executable file not found in $PATH")));
}

TEST(Json, EncodesGoForms) {
  json::Value doc = json::Value::object();
  doc.set("schema_version", 1);
  doc.set("message", "a<b>&c\u2028");
  doc.set("next_command", std::vector<std::string>{});
  doc.set("nested", json::Value::object()).set("x", 1.5);
  EXPECT_EQ(json::encode(doc),
            "{\"schema_version\":1,\"message\":\"a\\u003cb\\u003e\\u0026c\\u2028\",\"next_command\":[],"
            "\"nested\":{\"x\":1.5}}");
  json::EncodeOptions plain;
  plain.indent = true;
  plain.escapeHTML = false;
  plain.trailingNewline = true;
  EXPECT_EQ(json::encode(doc, plain),
            "{\n  \"schema_version\": 1,\n  \"message\": \"a<b>&c\\u2028\",\n  \"next_command\": [],\n"
            "  \"nested\": {\n    \"x\": 1.5\n  }\n}\n");
  EXPECT_EQ(json::encode(json::Value(1e21)), "1e+21");
  EXPECT_EQ(json::encode(json::Value(0.0000001)), "1e-7");
  EXPECT_EQ(json::encode(json::Value(12345678901234567890.0)), "12345678901234567000");
  EXPECT_EQ(json::encode(json::Value(-0.000123)), "-0.000123");
  EXPECT_EQ(json::encode(json::Value(0.0)), "0");
  EXPECT_EQ(json::encode(json::Value(250.5)), "250.5");
  EXPECT_EQ(json::encode(json::Value("\x01\xff")), "\"\\u0001\\ufffd\"");
}

TEST(Json, ParseKeepsOrderLastDuplicateAndRejectsTrailingData) {
  auto v = json::parse(R"({"b":1,"a":[true,null,"x"],"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::encode(*v), R"({"b":2,"a":[true,null,"x"]})");
  EXPECT_FALSE(json::parse("{} {}"));
  EXPECT_FALSE(json::parse("{"));
  EXPECT_FALSE(json::parse(""));
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(Strings, TrimSpaceTrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace("\u3000\u00a0 \t服务\u2003\n"), "服务");
  EXPECT_EQ(trimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace tw
