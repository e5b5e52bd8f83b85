/*
 * Tests the YAML parser from parsed nodes back to their kind, tag and text. parseFirst reads only
 * the first document, while parseAll reads every document and fails if any one fails. Mapping
 * nodes keep their key/value pairs in entries, and sequence nodes keep theirs in items. Limits
 * bound the input size, the number of documents and how far aliases expand; limitsForInput derives
 * a budget from the text's length.
 */
#include "platform/yaml.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// Plain scalars carry the tag "?" and quoted or block scalars carry "!". So `~`, `null` and an
// empty value are Null, while a quoted 'null' stays a Scalar.
TEST(Yaml, ScalarKindsAndTags) {
  struct Case {
    const char* text;
    yaml::Kind kind;
    const char* tag;
    const char* value;
  };
  const Case cases[] = {
      {"a: b", yaml::Kind::Scalar, "?", "b"},
      {"a: 'b'", yaml::Kind::Scalar, "!", "b"},
      {"a: \"b\"", yaml::Kind::Scalar, "!", "b"},
      {"a: |\n  b\n", yaml::Kind::Scalar, "!", "b\n"},
      {"a: !!str 5", yaml::Kind::Scalar, "tag:yaml.org,2002:str", "5"},
      {"a: !!bool yes", yaml::Kind::Scalar, "tag:yaml.org,2002:bool", "yes"},
      {"a: !local x", yaml::Kind::Scalar, "!local", "x"},
      {"a: ~", yaml::Kind::Null, "?", "~"},
      {"a: null", yaml::Kind::Null, "?", "null"},
      {"a:", yaml::Kind::Null, "?", ""},
      {"a: 'null'", yaml::Kind::Scalar, "!", "null"},
      {"a: []", yaml::Kind::Sequence, "?", ""},
      {"a: {}", yaml::Kind::Mapping, "?", ""},
  };
  for (const Case& c : cases) {
    auto doc = yaml::parseFirst(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().text();
    ASSERT_TRUE(doc->isMapping()) << c.text;
    // Each case is a one-entry mapping, and only that entry's value is checked.
    ASSERT_EQ(doc->entries.size(), 1u) << c.text;
    const yaml::Node& value = doc->entries[0].value;
    EXPECT_EQ(value.kind, c.kind) << c.text;
    EXPECT_EQ(value.tag, c.tag) << c.text;
    EXPECT_EQ(value.value, c.value) << c.text;
  }
}

TEST(Yaml, MappingsKeepRepeatedKeysInOrder) {
  // The second b neither replaces nor merges with the first; it is a third entry at index 2
  // holding "3".
  auto doc = yaml::parseFirst("b: 1\na: 2\nb: 3\n");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->entries.size(), 3u);
  EXPECT_EQ(doc->entries[0].key.value, "b");
  EXPECT_EQ(doc->entries[2].key.value, "b");
  EXPECT_EQ(doc->entries[2].value.value, "3");
}

TEST(Yaml, Documents) {
  // Text with only a comment gives parseAll no documents, yet parseFirst of empty text gives a
  // null node.
  auto none = yaml::parseAll("# only a comment\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = yaml::parseFirst("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isNull());

  auto two = yaml::parseAll("a: 1\n---\n- b\n");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE((*two)[1].isSequence());

  // The first document is read without looking at a broken second one.
  EXPECT_TRUE(yaml::parseFirst("a: 1\n---\n[\n"));
  // parseAll must read the broken second document and so fails.
  EXPECT_FALSE(yaml::parseAll("a: 1\n---\n[\n"));

  yaml::Limits few;
  few.maxDocuments = 2;
  // Three separators make three empty documents, one over the limit of two.
  EXPECT_FALSE(yaml::parseAll("---\n---\n---\n", few));
}

TEST(Yaml, AliasesExpandToCopies) {
  // Each alias is replaced by a copy of its anchored node, a whole mapping for *b and a scalar for
  // *s.
  auto doc = yaml::parseFirst("base: &b {x: 1}\nuse: *b\nlist: [&s v, *s]\n");
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->entries.size(), 3u);
  const yaml::Node& use = doc->entries[1].value;
  ASSERT_TRUE(use.isMapping());
  EXPECT_EQ(use.entries[0].value.value, "1");
  const yaml::Node& list = doc->entries[2].value;
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[1].value, "v");

  // A redefined anchor names its latest node.
  auto redefined = yaml::parseFirst("- &a one\n- &a two\n- *a\n");
  ASSERT_TRUE(redefined);
  EXPECT_EQ(redefined->items[2].value, "two");
}

TEST(Yaml, LimitsForInputRefuseNoDocumentForItsSize) {
  // The densest forms: a node per byte, and one and a half bytes of text
  // per byte; the fixed default budget refuses the first of them.
  auto repeated = [](std::string head, const std::string& unit, std::string tail) {
    while (head.size() < (256u << 10)) head += unit;
    return head + tail;
  };
  // Starting from "{", units are added until the size reaches 262144: 131072 "a," units and then
  // the tail give 262147 bytes.
  const std::string keys = repeated("{", "a,", "a}");
  const std::string explicitKeys = repeated("", "?\n", "");
  const std::string separators = repeated("\"", "\\L", "\"");
  // The default budget refuses this text, but a budget sized by limitsForInput accepts all three
  // forms.
  EXPECT_FALSE(yaml::parseAll(keys));
  for (const std::string* text : {&keys, &explicitKeys, &separators}) {
    auto doc = yaml::parseAll(*text, yaml::limitsForInput(text->size()));
    EXPECT_TRUE(doc) << text->substr(0, 20) << ": " << doc.error().text();
  }
  // Alias expansion stays bounded by the text's size.
  std::string aliases = "a: &a [" + std::string(999, 'x') + "]\nb: [";
  // 101 aliases of a 999-byte scalar come to about 100899 bytes of text from an input of 1416
  // bytes.
  for (int i = 0; i < 100; ++i) aliases += "*a, ";
  aliases += "*a]\n";
  auto expanded = yaml::parseAll(aliases, yaml::limitsForInput(aliases.size()));
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error().text(), "yaml: too much text");
  // Five bytes of text against a budget sized for four.
  EXPECT_FALSE(yaml::parseAll("a: 1\n", yaml::limitsForInput(4)));
}

TEST(Yaml, HostileDocumentsFail) {
  // Ten levels with ten aliases each would expand a9 to ten billion scalars.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev + ", " +
              prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  // Each half is nested within the limit; the alias puts one inside the other.
  std::string deepAlias = "a: &a " + std::string(40, '[') + "x" + std::string(40, ']') + "\nb: " +
                          std::string(40, '[') + "*a" + std::string(40, ']') + "\n";
  // A 1 MiB scalar aliased 17 times would make about 17 MiB of text.
  std::string bigText = "a: &a " + std::string(1 << 20, 'x') + "\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n";
  const std::string cases[] = {
      "a: &x [*x]\n",
      "a: &x {b: *x}\n",
      "a: *missing\n",
      laughs,
      std::string(100000, '['),
      deepAlias,
      bigText,
      ",",
      "a: b: c\n",
  };
  for (const std::string& text : cases) {
    auto doc = yaml::parseAll(text);
    EXPECT_FALSE(doc) << text.substr(0, 60);
  }
  yaml::Limits small;
  small.maxInputBytes = 8;
  // The text is 13 bytes, over the 8-byte maxInputBytes.
  EXPECT_FALSE(yaml::parseAll("a: 123456789\n", small));
}

}  // namespace
}  // namespace tw
