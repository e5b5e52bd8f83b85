// Reading YAML from outside files into a small tree of our own.
//
// The text is parsed by libyaml's event parser; the tree is built here with
// an explicit stack, so no document can make the reader (or a caller walking
// the tree) recurse deeper than `Limits::maxDepth`. Aliases are expanded into
// copies of the anchored node; the expansion counts against the node and text
// budgets, and an alias that names a node still being built (a cycle such as
// `a: &x [*x]`) is an error.
//
// Scalars keep their text and how they were written; what a plain scalar
// means (null, a boolean, a number) is the caller's decision, as schemas
// differ. Mappings keep every entry in document order, repeated keys
// included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tw::yaml {

struct Limits {
  std::size_t maxInputBytes = 4u << 20;
  // Nesting of collections, counted after alias expansion.
  std::size_t maxDepth = 64;
  // Nodes of all documents, counted after alias expansion.
  std::size_t maxNodes = 100000;
  // Scalar text of all documents, counted after alias expansion.
  std::size_t maxTextBytes = 16u << 20;
  std::size_t maxDocuments = 64;
};

// Limits that refuse no document of `inputBytes` bytes for its size, its
// nodes or its text, while still bounding what aliases can expand it to. A
// document holds at most about one node per byte of its text (`{a,b}` is
// five nodes in five bytes) and at most one and a half bytes of scalar text
// per byte (the escape `\L` is three bytes of UTF-8); the budgets are twice
// that, and only alias expansion reaches them. Nesting keeps its bound.
Limits limitsForInput(std::size_t inputBytes);

enum class Kind {
  Null,  // an empty node, or an untagged plain "~", "null", "Null" or "NULL"
  Scalar,
  Sequence,
  Mapping,
};

enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Entry;

struct Node {
  Kind kind = Kind::Null;
  // The resolved tag ("tag:yaml.org,2002:str" for `!!str`); when the node
  // carries none, "?" for plain scalars, null nodes and collections and "!"
  // for quoted and block scalars.
  std::string tag;
  Style style = Style::Plain;
  std::string value;                           // scalar text
  std::vector<Node> items;                     // sequence items
  std::vector<Entry> entries;                  // mapping entries, in order

  bool isScalar() const { return kind == Kind::Scalar; }
  bool isSequence() const { return kind == Kind::Sequence; }
  bool isMapping() const { return kind == Kind::Mapping; }
  bool isNull() const { return kind == Kind::Null; }
  // Untagged and plain: the scalars whose meaning a schema resolves.
  bool isPlainUntagged() const { return tag == "?"; }
};

struct Entry {
  Node key;
  Node value;
};

// Every document of the stream; an empty stream (or one holding only
// comments) has none. Errors carry libyaml's problem and position, or name
// the limit that was reached.
Expected<std::vector<Node>> parseAll(std::string_view text, const Limits& limits = {});

// The first document only; what follows it is not read. An empty stream
// gives a null node.
Expected<Node> parseFirst(std::string_view text, const Limits& limits = {});

}  // namespace tw::yaml
