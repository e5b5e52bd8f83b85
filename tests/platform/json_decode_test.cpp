#include <gtest/gtest.h>

#include "platform/json_build.h"
#include "platform/json_decode.h"
#include "platform/json_limits.h"

namespace tw::json {
namespace {

struct Payload {
  std::string id;
  std::int64_t bytes = 0;
  bool verified = false;
};

struct Package {
  std::string identity;
  std::vector<std::string> dependencies;
  std::vector<Payload> payloads;
};

struct Plan {
  int schemaVersion = 0;
  std::string target;
  double ratio = 0;
  std::string bucketName;
  std::vector<Package> packages;
  std::vector<std::string> capabilities;
  bool capabilitiesPresent = false;
};

Error decodePlan(std::string_view text, Plan* plan, UnknownFields unknown) {
  auto doc = parseDocument(text);
  if (!doc) return doc.error();
  ObjectDecoder d(*doc, "main.scoopPlan", unknown);
  d.field("schema_version", &plan->schemaVersion)
      .field("target", &plan->target)
      .field("ratio", &plan->ratio)
      .field("capabilities", &plan->capabilities, &plan->capabilitiesPresent)
      .object("bucket", "main.scoopBucket", [plan](ObjectDecoder& b) { b.field("name", &plan->bucketName); })
      .objectList("packages", "main.scoopPackage", &plan->packages, [](ObjectDecoder& p, Package& pkg) {
        p.field("identity", &pkg.identity)
            .field("dependencies", &pkg.dependencies)
            .objectList("payloads", "main.scoopPayload", &pkg.payloads, [](ObjectDecoder& q, Payload& pl) {
              q.field("id", &pl.id).field("bytes", &pl.bytes).field("hash_verified", &pl.verified);
            });
      });
  return d.finish();
}

TEST(JsonDecode, FillsNestedRecords) {
  Plan plan;
  Error err = decodePlan(R"({
    "Schema_Version": 1, "target": "main/git", "ratio": 2,
    "capabilities": ["a", null, "b"],
    "bucket": {"NAME": "main"},
    "packages": [
      {"identity": "main/git", "dependencies": ["main/7zip"],
       "payloads": [{"id": "x64", "bytes": 9007199254740993, "hash_verified": true}, null]},
      null
    ]
  })", &plan, Strict);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(plan.schemaVersion, 1);
  EXPECT_EQ(plan.target, "main/git");
  EXPECT_EQ(plan.ratio, 2);
  EXPECT_EQ(plan.capabilities, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(plan.capabilitiesPresent);
  EXPECT_EQ(plan.bucketName, "main");
  ASSERT_EQ(plan.packages.size(), 2u);
  EXPECT_EQ(plan.packages[0].dependencies, std::vector<std::string>{"main/7zip"});
  ASSERT_EQ(plan.packages[0].payloads.size(), 2u);
  EXPECT_EQ(plan.packages[0].payloads[0].bytes, 9007199254740993);
  EXPECT_TRUE(plan.packages[0].payloads[0].verified);
  EXPECT_EQ(plan.packages[0].payloads[1].id, "");
  EXPECT_EQ(plan.packages[1].identity, "");
}

TEST(JsonDecode, GoErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"schema_version":1,"extra":{"deep":1}})", R"(json: unknown field "extra")"},
      {R"({"bucket":{"name":"main","root":"C:\\"}})", R"(json: unknown field "root")"},
      {R"({"packages":[{"payloads":[{"id":"p","sha":"x"}]}]})", R"(json: unknown field "sha")"},
      {R"({"schema_version":"1"})",
       "json: cannot unmarshal string into Go struct field scoopPlan.schema_version of type int"},
      {R"({"schema_version":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field scoopPlan.schema_version of type int"},
      {R"({"schema_version":3000000000})",
       "json: cannot unmarshal number 3000000000 into Go struct field scoopPlan.schema_version of type int"},
      {R"({"ratio":true})", "json: cannot unmarshal bool into Go struct field scoopPlan.ratio of type float64"},
      {R"({"target":{}})", "json: cannot unmarshal object into Go struct field scoopPlan.target of type string"},
      {R"({"bucket":"main"})",
       "json: cannot unmarshal string into Go struct field scoopPlan.bucket of type main.scoopBucket"},
      {R"({"bucket":{"name":5}})",
       "json: cannot unmarshal number into Go struct field scoopBucket.bucket.name of type string"},
      {R"({"capabilities":"a"})",
       "json: cannot unmarshal string into Go struct field scoopPlan.capabilities of type []string"},
      {R"({"capabilities":["a",true]})",
       "json: cannot unmarshal bool into Go struct field scoopPlan.capabilities of type string"},
      {R"({"packages":{}})",
       "json: cannot unmarshal object into Go struct field scoopPlan.packages of type []main.scoopPackage"},
      {R"({"packages":[[]]})",
       "json: cannot unmarshal array into Go struct field scoopPlan.packages of type main.scoopPackage"},
      {R"({"packages":[{"payloads":[{"bytes":"9"}]}]})",
       "json: cannot unmarshal string into Go struct field scoopPayload.packages.payloads.bytes of type int64"},
      {R"({"packages":[{"payloads":[{"bytes":18446744073709551615}]}]})",
       "json: cannot unmarshal number 18446744073709551615 into Go struct field "
       "scoopPayload.packages.payloads.bytes of type int64"},
      {"[]", "json: cannot unmarshal array into Go value of type main.scoopPlan"},
      // The first error in document order, whatever the order of the fields.
      {R"({"extra":1,"schema_version":"x"})", R"(json: unknown field "extra")"},
      {R"({"target":1,"schema_version":"x"})",
       "json: cannot unmarshal number into Go struct field scoopPlan.target of type string"},
      // Syntax errors come from the reader.
      {R"({"target":"a"} x)", "invalid character 'x' after top-level value at offset 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Plan plan;
    Error err = decodePlan(c.text, &plan, Strict);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST(JsonDecode, LenientIgnoresUnknownAndKeepsGoing) {
  Plan plan;
  EXPECT_FALSE(decodePlan(R"({"x":1,"bucket":{"y":2,"name":"b"},"packages":[{"z":3}]})", &plan, Lenient));
  EXPECT_EQ(plan.bucketName, "b");
  EXPECT_EQ(plan.packages.size(), 1u);

  // After a type error the other fields are still filled.
  Plan partial;
  Error err = decodePlan(R"({"schema_version":"x","target":"t","extra":1})", &partial, Lenient);
  ASSERT_TRUE(err);
  EXPECT_EQ(partial.target, "t");
}

TEST(JsonDecode, NullAbsenceAndPresence) {
  Plan plan;
  plan.target = "kept";
  plan.schemaVersion = 7;
  plan.bucketName = "kept";
  plan.capabilities = {"a"};
  plan.capabilitiesPresent = true;
  plan.packages.resize(2);
  ASSERT_FALSE(decodePlan(R"({"target":null,"schema_version":null,"bucket":null,"capabilities":null,"packages":null})",
                          &plan, Strict));
  EXPECT_EQ(plan.target, "kept");
  EXPECT_EQ(plan.schemaVersion, 7);
  EXPECT_EQ(plan.bucketName, "kept");
  EXPECT_TRUE(plan.capabilities.empty());
  EXPECT_FALSE(plan.capabilitiesPresent);
  EXPECT_TRUE(plan.packages.empty());

  Plan empty;
  ASSERT_FALSE(decodePlan(R"({"capabilities":[]})", &empty, Strict));
  EXPECT_TRUE(empty.capabilitiesPresent);
  Plan absent;
  ASSERT_FALSE(decodePlan("{}", &absent, Strict));
  EXPECT_FALSE(absent.capabilitiesPresent);
  EXPECT_FALSE(decodePlan("null", &absent, Strict));
}

TEST(JsonDecode, KeyMatching) {
  struct Case {
    std::string text;
    std::string want;  // Name|name|kind
  } cases[] = {
      {R"({"NAME":"a","name":"b"})", "a|b|"},
      {R"({"nAmE":"a"})", "a||"},
      {R"({"target":"x","KIND":"k"})", "||k"},
      {"{\"\xe2\x84\xaaind\":\"kelvin\"}", "||kelvin"},
      {R"({"kind":"a","kind":"b"})", "||b"},
      {R"({"KIND":"a","kind":"b"})", "||b"},
      {R"({"kind":"b","KIND":"a"})", "||a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parseDocument(c.text);
    ASSERT_TRUE(doc);
    std::string upper, lower, kind;
    ObjectDecoder d(*doc, "row", Lenient);
    d.field("Name", &upper).field("name", &lower).field("kind", &kind);
    ASSERT_FALSE(d.finish());
    EXPECT_EQ(upper + "|" + lower + "|" + kind, c.want);
  }
  // Long s folds onto S, so the key is known in strict mode.
  auto doc = parseDocument("{\"\xc5\xbf\x63hema_version\":2}");
  ASSERT_TRUE(doc);
  int version = 0;
  ObjectDecoder d(*doc, "row", Strict);
  d.field("schema_version", &version);
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(version, 2);
}

// Objects of many members: a repeated key keeps the place of its first
// appearance and its last value, whether the object is small or large (an
// index finds the members of a large one), and a case-insensitive match
// takes the last of its spellings.
TEST(JsonRead, ManyMembersAndRepeatedKeys) {
  for (size_t members : {4u, 15u, 16u, 17u, 5000u}) {
    SCOPED_TRACE(members);
    std::string text = "{";
    for (size_t i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":\"v" + std::to_string(i) + "\",";
    text += "\"k1\":\"again\",\"K0\":\"folded\",\"k" + std::to_string(members - 1) + "\":\"last\"}";
    auto doc = parseDocument(text);
    ASSERT_TRUE(doc) << doc.error().text();
    ASSERT_EQ(doc->size(), members + 1);
    EXPECT_EQ(doc->members()[1].first, "k1");
    EXPECT_EQ(doc->members()[1].second.asString(), "again");
    EXPECT_EQ(doc->members()[members - 1].second.asString(), "last");
    EXPECT_EQ(doc->members()[members].first, "K0");
    EXPECT_EQ(encode(*doc->find("k2")), "\"v2\"");
    std::string zero;
    ObjectDecoder d(*doc, "row", Lenient);
    d.field("k0", &zero);
    ASSERT_FALSE(d.finish());
    EXPECT_EQ(zero, "folded");
  }
}

// The context's end stops a long decode, in the syntax check and in the
// build alike, with the context's own error.
TEST(JsonRead, ContextEndsALongDecode) {
  std::string text = "{";
  for (size_t i = 0; i < 150000; ++i) text += "\"key" + std::to_string(i) + "\":[1,2],";
  text += "\"end\":0}";
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto start = Clock::now();
  auto doc = parseDocument(ctx, text);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), contextCanceled());
  EXPECT_TRUE(parseDocument(Context::background(), text));
}

// A context that ends once the syntax check has passed the whole text
// stops the build too: a document of many members and items, short and
// long, ends with the context's error rather than as a value.
TEST(JsonRead, ContextEndedAfterTheSyntaxCheckStopsTheBuild) {
  std::string members = "{", items = "[";
  for (size_t i = 0; i < 20000; ++i) {
    members += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    items += "[1,{\"a\":2}],";
  }
  members += "\"end\":0}";
  items += "0]";
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  for (const std::string& text : {members, items}) {
    SCOPED_TRACE(text.substr(0, 20));
    ASSERT_TRUE(parseDocument(text)) << "the syntax check passes";
    auto built = buildCheckedValue(text, &ctx);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), contextCanceled());
    const Context background = Context::background();
    EXPECT_TRUE(buildCheckedValue(text, &background));
  }
}

TEST(JsonRead, SyntaxErrorsAsGo) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  } cases[] = {
      {R"( {"a":[1,-2.5e+3,true,false,null,"\u00e9\n"]} )", ""},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
      {"{}}", "invalid character '}' after top-level value at offset 2"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string at offset 1"},
      {"{\"a\",", "invalid character ',' after object key at offset 4"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[,]", "invalid character ',' looking for beginning of value at offset 1"},
      {"'a'", "invalid character '\\'' looking for beginning of value at offset 0"},
      {"\xe6\x9c\x8d", "invalid character '\xc3\xa6' looking for beginning of value at offset 0"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2"},
      {R"("\q")", "invalid character 'q' in string escape code at offset 2"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape at offset 5"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal at offset 2"},
      {"1e+", "invalid character ' ' in exponent of numeric literal at offset 3"},
      {"tru", "invalid character ' ' in literal true (expecting 'e') at offset 3"},
      {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"fx", "invalid character 'x' in literal false (expecting 'a') at offset 1"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth at offset 10000"},
      // Strings read as Go reads them: invalid UTF-8 and a surrogate half
      // without its partner are U+FFFD, not an error (nor a piece of the
      // input in one).
      {"{\"token\":\"SECRET-TOKEN-\xff-rest\"}", ""},
      {"{\"\xc3\":\"\xed\xa0\x80\"}", ""},
      {R"(["\ud800", "\udc00x", "\ud800\u0041", "\\ud800"])", ""},
      // A number no double holds: where it stands, not what it says.
      {"1e400", "json: cannot unmarshal number at offset 0 into Go value of type float64"},
      {R"({"token":"SECRET","n":-1e400})", "json: cannot unmarshal number at offset 22 into Go value of type float64"},
      {"[" + std::string(400, '9') + "]", "json: cannot unmarshal number at offset 1 into Go value of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = parseDocument(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().text();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(parseDocument(deep));
}

// json::parse, the one builder behind every reader, holds its own bounds:
// the readers that check the syntax first are not its only callers.
TEST(JsonRead, ParseRefusesNulAndDeepNesting) {
  using namespace std::string_literals;
  const std::string refused[] = {
      "{\"a\":1}\0junk"s,
      "\0"s,
      "[\"a\0b\"]"s,
      std::string(maxNestingDepth + 1, '[') + std::string(maxNestingDepth + 1, ']'),
      std::string(100000, '['),
      std::string(100000, '{'),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_FALSE(parse(text));
    EXPECT_FALSE(parseDocument(text));
  }
  EXPECT_TRUE(parse(std::string(maxNestingDepth, '[') + std::string(maxNestingDepth, ']')));
  auto v = parse(" {\"a\":[1]} \n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(encode(*v), "{\"a\":[1]}");
  // One leading byte-order mark, as Windows tools write it, is dropped;
  // the syntax check alone refuses it, as Go does.
  auto marked = parse("\xef\xbb\xbf{\"a\":1}");
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_EQ(encode(*marked), "{\"a\":1}");
  EXPECT_FALSE(parse("\xef\xbb\xbf\xef\xbb\xbf{}"));
  EXPECT_EQ(parseDocument("\xef\xbb\xbf{}").error().text(),
            "invalid character '\xc3\xaf' looking for beginning of value at offset 0");
}

TEST(JsonRead, FirstValueAndTrailingData) {
  struct Case {
    std::string text;
    std::string value;  // encoded first value; empty: error
    std::string rest;   // or the error text
  } cases[] = {
      {"{\"a\":1}  \r\n\t", "{\"a\":1}", "  \r\n\t"},
      {"{\"a\":1} {}", "{\"a\":1}", " {}"},
      {"[1,2]]", "[1,2]", "]"},
      {"1x", "1", "x"},
      {"\"a\"b", "\"a\"", "b"},
      {"  123", "123", ""},
      {"true", "true", ""},
      {"", "", "EOF"},
      {" \n", "", "EOF"},
      {"{\"a\":", "", "unexpected EOF"},
      {"tru", "", "unexpected EOF"},
      {"{\"a\" 1}", "", "invalid character '1' after object key at offset 5"},
      {"}", "", "invalid character '}' looking for beginning of value at offset 0"},
      // Each byte of invalid UTF-8 and each unpaired surrogate escape is
      // U+FFFD; a pair is its character.
      {"\"a\xff" "b\xe6\x9c\" x", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\"", " x"},
      {R"(["\udc00\ud83d\ude00\ud800", "\ud800\\u0041"] )",
       "[\"\xef\xbf\xbd\U0001f600\xef\xbf\xbd\",\"\xef\xbf\xbd\\\\u0041\"]", " "},
      {"{\"k\xff\":1}", "{\"k\xef\xbf\xbd\":1}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view rest = "unset";
    auto v = parseFirstValue(c.text, &rest);
    if (c.value.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), c.rest);
    } else {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(encode(*v), c.value);
      EXPECT_EQ(rest, c.rest);
    }
    // Fed a byte at a time, a reader stops once the value is complete and
    // gives the same.
    FirstValueReader reader;
    size_t fed = 0;
    while (fed < c.text.size() && !reader.feed(std::string_view(c.text).substr(fed, 1))) ++fed;
    auto streamed = reader.finish();
    if (c.value.empty()) {
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().text(), c.rest);
    } else {
      ASSERT_TRUE(streamed) << streamed.error().text();
      EXPECT_EQ(encode(*streamed), c.value);
      // Whatever follows the value is left unread.
      if (!c.rest.empty()) {
        EXPECT_LT(fed, c.text.size());
      }
    }
  }
  EXPECT_TRUE(onlyWhiteSpace(" \t\r\n"));
  EXPECT_TRUE(onlyWhiteSpace(""));
  EXPECT_FALSE(onlyWhiteSpace(" \v"));
}

}  // namespace
}  // namespace tw::json
