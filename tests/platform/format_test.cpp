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
