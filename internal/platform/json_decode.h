// Reading JSON documents into records.
//
// Two ways to read the text:
//   parseDocument     the whole text is one value; data after
//                     it is "invalid character 'x' after top-level value
//                     at offset N".
//   parseFirstValue   one value from the start of a stream; the rest is
//                     handed back, and onlyWhiteSpace(rest) tells whether
//                     the stream holds nothing more.
// Syntax errors carry these texts ("invalid character '}' looking for
// beginning of object key string at offset 7", the offset being the index of
// that byte; "unexpected end of JSON input", and for
// the decoder "unexpected EOF" and "EOF"); a number beyond the range of a
// double is "json: cannot unmarshal number at offset N into Go value of type
// float64". No error text holds a piece of the input other than the one
// character a syntax error names. Strings read as Go reads them: invalid
// UTF-8 and unpaired surrogate escapes become U+FFFD.
//
// Then an ObjectDecoder fills a record field by field:
//
//   json::ObjectDecoder d(*doc, "runtimeExpectedIdentity", json::Strict);
//   d.field("schema_version", &id.schemaVersion);
//   d.field("version", &id.version);
//   d.field("required_capabilities", &id.requiredCapabilities);
//   d.object("service", "serviceBuildIdentity", [&](json::ObjectDecoder& s) {
//     s.field("version", &id.service.version);
//   });
//   if (Error err = d.finish()) ...
//
// field(), object() and objectList() only register; finish() walks the
// document's members in order:
//   - a member goes to the field of the same key, else to the first field
//     whose key matches ignoring letter case (keys are ASCII);
//   - a repeated key keeps its last value;
//   - in strict mode a member no field takes is the
//     error `json: unknown field "NAME"`, at every depth;
//   - a value of the wrong type is `json: cannot unmarshal TYPE into Go struct
//     field RECORD.PATH of type GOTYPE` (RECORD the innermost record, PATH the
//     keys from the top, "number 1.5" for a number an integer field refuses);
//   - null leaves a text, number, boolean or record unchanged and empties a
//     list;
//   - decoding goes on after an error; finish() returns the first one in
//     document order, and the fields keep what was decoded.
// The optional `present` is set to true when the member holds a value other
// than null and to false when it holds null; an absent member leaves it
// alone, so a caller can tell an absent member from an explicit null.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/json.h"

namespace tw::json {

Expected<Value> parseDocument(std::string_view text);
// The same under `ctx`: a reader whose limit ends while it decodes gets the
// context's error. (A document within the readers' bounds decodes in a few
// milliseconds: decoding is linear in the text, also for objects of many
// members.)
Expected<Value> parseDocument(const Context& ctx, std::string_view text);
Expected<Value> parseFirstValue(std::string_view text, std::string_view* rest);

// The first value of a stream read piece by piece, for readers that stop
// once it is complete: feed() each piece as it arrives until it says the
// value is whole (or the text cannot become one), then finish() gives what
// parseFirstValue gives for the text fed so far. Bytes after the value are
// neither kept nor examined.
class FirstValueReader {
 public:
  FirstValueReader();
  ~FirstValueReader();
  FirstValueReader(const FirstValueReader&) = delete;
  FirstValueReader& operator=(const FirstValueReader&) = delete;

  // True once nothing more needs to be read.
  bool feed(std::string_view piece);
  Expected<Value> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// JSON white space only (blank, tab, carriage return, line feed), or empty.
bool onlyWhiteSpace(std::string_view text);

// How a type error names a JSON value: "null", "bool", "number",
// "string", "array" or "object".
std::string valueName(const Value& v);
// "json: cannot unmarshal KIND into Go value of type GOTYPE".
Error unmarshalTypeError(const Value& v, std::string_view goType);

enum class UnknownFields { Ignore, Reject };
inline constexpr UnknownFields Lenient = UnknownFields::Ignore;
inline constexpr UnknownFields Strict = UnknownFields::Reject;

class ObjectDecoder {
 public:
  // `recordType` is the record's type as the messages name it; a package
  // prefix such as "main.serviceConfig" is dropped where the record itself
  // is named ("Go struct field serviceConfig.listen").
  // The document must outlive the decoder.
  ObjectDecoder(const Value& document, std::string recordType, UnknownFields unknown);
  ObjectDecoder(Value&&, std::string, UnknownFields) = delete;
  ObjectDecoder(const ObjectDecoder&) = delete;
  ObjectDecoder& operator=(const ObjectDecoder&) = delete;

  ObjectDecoder& field(std::string key, std::string* target, bool* present = nullptr);
  ObjectDecoder& field(std::string key, bool* target, bool* present = nullptr);
  // Integers refuse fractions and exponents ("number 1.5", "number 1e2" is
  // written as its value); `int` also refuses what does not fit in it.
  ObjectDecoder& field(std::string key, int* target, bool* present = nullptr);
  ObjectDecoder& field(std::string key, std::int64_t* target, bool* present = nullptr);
  ObjectDecoder& field(std::string key, double* target, bool* present = nullptr);
  ObjectDecoder& field(std::string key, std::vector<std::string>* target, bool* present = nullptr);
  // The member's value as it stands, of any kind, null included (a raw
  // message); the pointer points into the document.
  ObjectDecoder& field(std::string key, const Value** target, bool* present = nullptr);

  // A nested record: `fields` registers its fields on the decoder it is
  // given, each time the member holds an object.
  ObjectDecoder& object(std::string key, std::string recordType, std::function<void(ObjectDecoder&)> fields,
                        bool* present = nullptr);

  // A list of records: the list takes the array's length, and `fields`
  // registers the fields of each element (existing elements are decoded
  // into, new ones start value-initialised).
  template <class T, class Fields>
  ObjectDecoder& objectList(std::string key, std::string recordType, std::vector<T>* target, Fields fields,
                            bool* present = nullptr) {
    return list(
        std::move(key), std::move(recordType), [target](size_t n) { target->resize(n); },
        [target, fields](ObjectDecoder& d, size_t i) { fields(d, (*target)[i]); }, present);
  }

  // Decodes the document; only on the decoder the caller built.
  Error finish();

 private:
  struct State;
  struct Field {
    std::string key;
    std::string folded;  // the key as a case-insensitive match compares it
    std::function<void(ObjectDecoder&, const Value&)> decode;
    bool* present;
  };

  ObjectDecoder(const Value& document, std::string recordType, std::shared_ptr<State> state);
  ObjectDecoder& add(std::string key, std::function<void(ObjectDecoder&, const Value&)> decode, bool* present);
  ObjectDecoder& list(std::string key, std::string recordType, std::function<void(size_t)> resize,
                      std::function<void(ObjectDecoder&, size_t)> fields, bool* present);
  const Field* match(const std::string& key) const;
  void decodeMembers();
  void decodeRecord(const Value& v, const std::string& recordType, const std::function<void(ObjectDecoder&)>& fields);
  void mismatch(const Value& v, std::string_view goType);
  void mismatchText(std::string valueText, std::string_view goType);

  const Value& document_;
  std::string recordType_;
  std::shared_ptr<State> state_;
  std::vector<Field> fields_;
  bool root_;
};

}  // namespace tw::json
