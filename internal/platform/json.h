// JSON values, the one encoder of the program's documents, and parsing.
//
// Objects keep their members in insertion order, so a document is written in
// the field order its record declares. The encoder writes compact or
// indented by two spaces, with or without HTML escaping ("<", ">", "&" as
// \u003c, \u003e, \u0026), U+2028 and U+2029 always escaped, each invalid
// UTF-8 byte replaced by U+FFFD.
//
// Copying, destroying and encoding a value walk it with a stack of their
// own, so a document nested as deep as the readers allow (maxNestingDepth)
// takes no more of the thread's stack than a flat one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tw::json {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), b_(b) {}
  Value(int i) : kind_(Kind::Int), i_(i) {}
  Value(long i) : kind_(Kind::Int), i_(i) {}
  Value(long long i) : kind_(Kind::Int), i_(i) {}
  Value(unsigned i) : kind_(Kind::Uint), u_(i) {}
  Value(unsigned long i) : kind_(Kind::Uint), u_(i) {}
  Value(unsigned long long i) : kind_(Kind::Uint), u_(i) {}
  Value(double d) : kind_(Kind::Double), d_(d) {}
  Value(const char* s) : kind_(Kind::String), s_(s ? s : "") {}
  Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}
  // A list of texts becomes an array (empty list: "[]", never null).
  Value(const std::vector<std::string>& list);

  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value array() { Value v; v.kind_ = Kind::Array; return v; }
  static Value object() { Value v; v.kind_ = Kind::Object; return v; }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Double; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  bool asBool() const { return b_; }
  std::int64_t asInt() const;
  std::uint64_t asUint() const;
  double asDouble() const;
  const std::string& asString() const { return s_; }
  // True when the number is integral and fits an int64 (1.5 is refused for
  // an int field).
  bool isIntegral() const;

  // Arrays.
  Value& push(Value v);
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }

  // Objects. set() replaces an existing member in place, else appends.
  Value& set(std::string key, Value v);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  size_t size() const { return kind_ == Kind::Array ? items_.size() : members_.size(); }

 private:
  bool hasChildren() const { return !items_.empty() || !members_.empty(); }
  // This value's scalar part, without its items or members.
  Value scalarCopy() const;
  // The last item, else the last member's value; none without children.
  Value* lastSlot();
  void dropLastSlot();

  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct EncodeOptions {
  bool indent = false;          // two spaces per level, as json.MarshalIndent(v, "", "  ")
  bool escapeHTML = true;       // <, >, & as \u003c, \u003e, \u0026
  bool trailingNewline = false; // json.Encoder.Encode appends one
};

std::string encode(const Value& v, const EncodeOptions& options = {});

// Parses one JSON document; trailing data (other than white space) is an
// error. A repeated member keeps its last value. The same reader as
// parseDocument (json_decode.h), with its error texts, except that one
// leading UTF-8 byte-order mark is dropped.
Expected<Value> parse(std::string_view text);

}  // namespace tw::json
