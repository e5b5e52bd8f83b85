// Documents nested as deep as the readers allow are read, decoded, copied,
// written and destroyed on a thread with the 1 MiB stack of a Windows
// program's main thread: no walk over a value may recurse along its depth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/json_limits.h"
#include "support/small_stack.h"

namespace tw::json {
namespace {

using testing::runOnStackOf;
using testing::windowsMainThreadStack;

// `levels` containers, the innermost {"token":"secret"}: arrays only, or
// arrays and objects by turns ([{"k":[{"k":...).
std::string nestedDocument(size_t levels, bool mixed) {
  std::string open, close;
  for (size_t i = 0; i + 1 < levels; ++i) {
    const bool object = mixed && i % 2 == 1;
    open += object ? "{\"k\":" : "[";
    close += object ? '}' : ']';
  }
  return open + R"({"token":"secret"})" + std::string(close.rbegin(), close.rend());
}

std::string failureText(const Error& err) { return err ? err.text() : "no error"; }

TEST(JsonDepth, DocumentsAtTheLimitRoundTripOnAOneMebibyteStack) {
  struct Case {
    std::string name;
    std::string text;
    // Filled on the small stack.
    std::string parsed = {}, document = {}, first = {}, copied = {}, assigned = {}, indented = {},
                unknownField = {}, wrongType = {};
  } cases[] = {
      {"arrays", nestedDocument(maxNestingDepth, false)},
      {"arrays and objects", nestedDocument(maxNestingDepth, true)},
  };
  const std::string indentedText = nestedDocument(1000, true);
  ASSERT_TRUE(runOnStackOf(windowsMainThreadStack, [&] {
    for (Case& c : cases) {
      auto parsed = parse(c.text);
      c.parsed = parsed ? encode(*parsed) : parsed.error().text();
      auto document = parseDocument(c.text);
      c.document = document ? encode(*document) : document.error().text();
      const std::string stream = c.text + " {}";
      std::string_view rest;
      auto first = parseFirstValue(stream, &rest);
      c.first = first ? encode(*first) + "|" + std::string(rest) : first.error().text();
      if (!document) continue;
      Value copy = *document;
      c.copied = encode(copy);
      Value assigned = Value::array();
      assigned = copy;
      assigned = *document;  // the first copy goes
      c.assigned = encode(assigned);

      // A record decoder goes only as deep as its record: an unknown member
      // is not looked into, a member of the wrong type not walked.
      auto wrapped = parseDocument(R"({"schema_version":1,"deep":)" + encode(document->items()[0]) + "}");
      if (!wrapped) continue;
      int version = 0;
      ObjectDecoder strict(*wrapped, "main.depthRecord", Strict);
      strict.field("schema_version", &version);
      c.unknownField = failureText(strict.finish());
      std::vector<std::string> names;
      ObjectDecoder typed(*wrapped, "main.depthRecord", Lenient);
      typed.field("deep", &names);
      c.wrongType = failureText(typed.finish());
    }
    // Indented writing grows with the square of the depth, so it is shown
    // a thousand levels deep.
    auto shallower = parse(indentedText);
    if (shallower) {
      auto reread = parse(encode(*shallower, {.indent = true, .escapeHTML = false, .trailingNewline = true}));
      cases[0].indented = reread ? encode(*reread) : reread.error().text();
    }
  }));
  EXPECT_EQ(cases[0].indented, indentedText);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parsed, c.text);
    EXPECT_EQ(c.document, c.text);
    EXPECT_EQ(c.first, c.text + "| {}");
    EXPECT_EQ(c.copied, c.text);
    EXPECT_EQ(c.assigned, c.text);
    EXPECT_EQ(c.unknownField, "json: unknown field \"deep\"");
    EXPECT_EQ(c.wrongType.rfind("json: cannot unmarshal ", 0), 0u) << c.wrongType;
  }
}

// Refusals that come after a deep value has been built in part or whole:
// what was built goes away on the small stack too.
TEST(JsonDepth, RefusalsPastOrAfterADeepValueOnAOneMebibyteStack) {
  const std::string atLimit = nestedDocument(maxNestingDepth, true);
  const std::string pastLimit = nestedDocument(maxNestingDepth + 1, true);
  struct Case {
    std::string name, text, parseError, documentError;
    std::string gotParse = {}, gotDocument = {};
  } cases[] = {
      // json::parse is the same reader as parseDocument, with its texts.
      {"one level past the limit", pastLimit, "invalid character '{' exceeded max depth at offset 30000",
       "invalid character '{' exceeded max depth at offset 30000"},
      {"data after a value at the limit", atLimit + "x", "invalid character 'x' after top-level value at offset 40012",
       "invalid character 'x' after top-level value at offset 40012"},
      {"a value at the limit, then the input ends", "[" + nestedDocument(maxNestingDepth - 1, false) + ",",
       "unexpected end of JSON input", "unexpected end of JSON input"},
  };
  ASSERT_TRUE(runOnStackOf(windowsMainThreadStack, [&] {
    for (Case& c : cases) {
      auto parsed = parse(c.text);
      c.gotParse = parsed ? "accepted" : parsed.error().text();
      auto document = parseDocument(c.text);
      c.gotDocument = document ? "accepted" : document.error().text();
    }
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.gotParse, c.parseError);
    EXPECT_EQ(c.gotDocument, c.documentError);
  }
}

// A value built in code has no reader's limit; copying, writing and
// destroying it still take no stack along its depth.
TEST(JsonDepth, BuiltValuesOfAnyDepthOnAOneMebibyteStack) {
  const size_t levels = 20 * maxNestingDepth;
  std::string encoded, copied, part;
  ASSERT_TRUE(runOnStackOf(windowsMainThreadStack, [&] {
    Value v = Value("leaf");
    for (size_t i = 0; i < levels; ++i) {
      Value outer = i % 2 ? Value::object() : Value::array();
      if (i % 2) outer.set("k", std::move(v));
      else outer.push(std::move(v));
      v = std::move(outer);
    }
    encoded = encode(v);
    Value copy = v;
    copied = encode(copy);
    // A part of a value assigned over the value itself.
    copy = std::move(copy.members()[0].second);
    part = encode(copy);
  }));
  const std::string outside = "{\"k\":[{\"k\":[";
  EXPECT_EQ(encoded.size(), levels / 2 * std::string("[{\"k\":}]").size() + std::string("\"leaf\"").size());
  EXPECT_EQ(encoded.substr(0, outside.size()), outside);
  EXPECT_EQ(copied, encoded);
  EXPECT_EQ(part, encoded.substr(5, encoded.size() - 6));
}

}  // namespace
}  // namespace tw::json
