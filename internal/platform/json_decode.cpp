/*
 * Decodes a parsed JSON value into caller-owned records through registered per-field callbacks,
 * with Go-style error texts. A root ObjectDecoder registers fields, nested records and record
 * lists, then finish() walks the document's members in order and hands each one to its matching
 * field's callback. Each nested object gets a fresh decoder that shares the root's State, so the
 * first error, the unknown-field policy and the key path carry through every depth. An error never
 * stops the walk; only the first one saved is returned.
 */
#include "platform/json_decode.h"

#include <cassert>
#include <climits>
#include <cmath>
#include <utility>

#include "platform/format.h"

namespace tw::json {
namespace {

// The case-folded form of a key: ASCII letters in upper case, and the two runes
// that fold onto ASCII letters (U+017F long s to S, U+212A Kelvin sign to K).
std::string foldName(std::string_view key) {
  // Lowercase ASCII becomes upper case, and each multi-byte sequence collapses to one letter by
  // skipping its remaining bytes; other bytes are copied, so "Schema_Version" and "schema_version"
  // both fold to "SCHEMA_VERSION".
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (key.substr(i, 2) == "\xc5\xbf") {
      out += 'S';
      i += 1;
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'K';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The number as the error text shows it ("number 1.5").
std::string numberText(const Value& v) {
  // Integers print in decimal; a Double goes through the encoder, so 1.5 reads "1.5".
  if (v.kind() == Value::Kind::Int) return std::to_string(v.asInt());
  if (v.kind() == Value::Kind::Uint) return std::to_string(v.asUint());
  return encode(v);
}

// The integer a number holds when it is written without fraction or
// exponent and lies within [min, max].
bool integerIn(const Value& v, std::int64_t min, std::int64_t max, std::int64_t* out) {
  // Only Int and Uint can pass, so a Double is refused even when its value is whole.
  if (v.kind() == Value::Kind::Int) {
    *out = v.asInt();
    return *out >= min && *out <= max;
  }
  if (v.kind() == Value::Kind::Uint) {
    // A Uint is never negative, so only max needs checking; both callers pass a min below zero.
    // For example, 3000000000 exceeds INT_MAX (2147483647) and is refused.
    if (v.asUint() > static_cast<std::uint64_t>(max)) return false;
    *out = static_cast<std::int64_t>(v.asUint());
    return true;
  }
  return false;
}

// Drops everything up to the last dot, so "main.serviceConfig" gives "serviceConfig"; a name
// without a dot stays whole.
std::string_view structName(std::string_view recordType) {
  size_t dot = recordType.rfind('.');
  return dot == std::string_view::npos ? recordType : recordType.substr(dot + 1);
}

}  // namespace

std::string valueName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Double: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

Error unmarshalTypeError(const Value& v, std::string_view goType) {
  return errorf("json: cannot unmarshal %s into Go value of type %s", valueName(v), goType);
}

// The root and every nested decoder share one State. save() keeps only the first error in document
// order, and decodeMembers pushes and pops path around each field so a mismatch can name its
// position.
struct ObjectDecoder::State {
  UnknownFields unknown;
  Error first;
  std::vector<std::string> path;  // the keys of the fields being decoded, from the top

  void save(Error err) {
    if (!first) first = std::move(err);
  }
};

// The root owns a fresh State and is the only decoder whose finish() passes its assertion.
ObjectDecoder::ObjectDecoder(const Value& document, std::string recordType, UnknownFields unknown)
    : document_(document), recordType_(std::move(recordType)), state_(std::make_shared<State>()), root_(true) {
  state_->unknown = unknown;
}

ObjectDecoder::ObjectDecoder(const Value& document, std::string recordType, std::shared_ptr<State> state)
    : document_(document), recordType_(std::move(recordType)), state_(std::move(state)), root_(false) {}

ObjectDecoder& ObjectDecoder::add(std::string key, std::function<void(ObjectDecoder&, const Value&)> decode,
                                  bool* present) {
  // A field registered twice is caught only in assert-enabled builds. The fold is computed once
  // here, not once per member.
  for ([[maybe_unused]] const Field& f : fields_) assert(f.key != key && "field registered twice");
  std::string folded = foldName(key);
  fields_.push_back(Field{std::move(key), std::move(folded), std::move(decode), present});
  return *this;
}

void ObjectDecoder::mismatchText(std::string valueText, std::string_view goType) {
  // Keys are joined with dots after the innermost record's short name. For example, path
  // {"service","version"} in "serviceBuildIdentity" gives "serviceBuildIdentity.service.version".
  std::string fieldPath;
  for (const std::string& key : state_->path) {
    if (!fieldPath.empty()) fieldPath += '.';
    fieldPath += key;
  }
  state_->save(errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", valueText,
                      structName(recordType_), fieldPath, goType));
}

void ObjectDecoder::mismatch(const Value& v, std::string_view goType) { mismatchText(valueName(v), goType); }

ObjectDecoder& ObjectDecoder::field(std::string key, std::string* target, bool* present) {
  return add(std::move(key), [target](ObjectDecoder& d, const Value& v) {
    // Null leaves the target as it was, and so does a mismatch.
    if (v.isString()) *target = v.asString();
    else if (!v.isNull()) d.mismatch(v, "string");
  }, present);
}

ObjectDecoder& ObjectDecoder::field(std::string key, bool* target, bool* present) {
  return add(std::move(key), [target](ObjectDecoder& d, const Value& v) {
    if (v.isBool()) *target = v.asBool();
    else if (!v.isNull()) d.mismatch(v, "bool");
  }, present);
}

ObjectDecoder& ObjectDecoder::field(std::string key, int* target, bool* present) {
  return add(std::move(key), [target](ObjectDecoder& d, const Value& v) {
    std::int64_t n = 0;
    if (v.isNumber()) {
      // For example, 1.5 or 3000000000 fail integerIn, the error reads "number 1.5" or "number
      // 3000000000", and the target stays unchanged.
      if (integerIn(v, INT_MIN, INT_MAX, &n)) *target = static_cast<int>(n);
      else d.mismatchText("number " + numberText(v), "int");
    } else if (!v.isNull()) {
      d.mismatch(v, "int");
    }
  }, present);
}

ObjectDecoder& ObjectDecoder::field(std::string key, std::int64_t* target, bool* present) {
  return add(std::move(key), [target](ObjectDecoder& d, const Value& v) {
    std::int64_t n = 0;
    if (v.isNumber()) {
      if (integerIn(v, INT64_MIN, INT64_MAX, &n)) *target = n;
      else d.mismatchText("number " + numberText(v), "int64");
    } else if (!v.isNull()) {
      d.mismatch(v, "int64");
    }
  }, present);
}

ObjectDecoder& ObjectDecoder::field(std::string key, double* target, bool* present) {
  return add(std::move(key), [target](ObjectDecoder& d, const Value& v) {
    if (v.isNumber()) *target = v.asDouble();
    else if (!v.isNull()) d.mismatch(v, "float64");
  }, present);
}

ObjectDecoder& ObjectDecoder::field(std::string key, std::vector<std::string>* target, bool* present) {
  return add(std::move(key), [target](ObjectDecoder& d, const Value& v) {
    if (v.isNull()) {
      target->clear();
    } else if (!v.isArray()) {
      d.mismatch(v, "[]string");
    } else {
      // The list takes the array's length first and keeps its existing entries up to that length.
      // A null item leaves its entry alone, and a wrong-typed item records a mismatch while the
      // loop goes on.
      target->resize(v.items().size());
      for (size_t i = 0; i < v.items().size(); ++i) {
        const Value& item = v.items()[i];
        if (item.isString()) (*target)[i] = item.asString();
        else if (!item.isNull()) d.mismatch(item, "string");
      }
    }
  }, present);
}

ObjectDecoder& ObjectDecoder::field(std::string key, const Value** target, bool* present) {
  // Null is stored too. The pointer refers into the document, so it must not outlive it.
  return add(std::move(key), [target](ObjectDecoder&, const Value& v) { *target = &v; }, present);
}

void ObjectDecoder::decodeRecord(const Value& v, const std::string& recordType,
                                 const std::function<void(ObjectDecoder&)>& fields) {
  if (v.isNull()) return;
  if (!v.isObject()) {
    mismatch(v, recordType);
    return;
  }
  // fields registers on the new decoder, which then runs decodeMembers directly, because finish()
  // is reserved for the root.
  ObjectDecoder nested(v, recordType, state_);
  fields(nested);
  nested.decodeMembers();
}

ObjectDecoder& ObjectDecoder::object(std::string key, std::string recordType,
                                     std::function<void(ObjectDecoder&)> fields, bool* present) {
  return add(std::move(key), [recordType = std::move(recordType), fields = std::move(fields)](
                                 ObjectDecoder& d, const Value& v) { d.decodeRecord(v, recordType, fields); },
             present);
}

ObjectDecoder& ObjectDecoder::list(std::string key, std::string recordType, std::function<void(size_t)> resize,
                                   std::function<void(ObjectDecoder&, size_t)> fields, bool* present) {
  return add(std::move(key), [recordType = std::move(recordType), resize = std::move(resize),
                              fields = std::move(fields)](ObjectDecoder& d, const Value& v) {
    if (v.isNull()) {
      resize(0);
      return;
    }
    if (!v.isArray()) {
      d.mismatch(v, "[]" + recordType);
      return;
    }
    // The target is resized before any element is decoded, so the fields callback can index
    // element i.
    resize(v.items().size());
    for (size_t i = 0; i < v.items().size(); ++i) {
      d.decodeRecord(v.items()[i], recordType, [&](ObjectDecoder& element) { fields(element, i); });
    }
  }, present);
}

const ObjectDecoder::Field* ObjectDecoder::match(const std::string& key) const {
  // An exact key wins over a case-insensitive match, even one registered earlier. For example,
  // with fields "id" then "ID", member "ID" goes to the second field and "Id" to the first.
  for (const Field& f : fields_)
    if (f.key == key) return &f;
  const std::string folded = foldName(key);
  for (const Field& f : fields_)
    if (f.folded == folded) return &f;
  return nullptr;
}

void ObjectDecoder::decodeMembers() {
  // Two different keys that match the same field both decode in order, so the later one wins.
  for (const auto& [key, value] : document_.members()) {
    const Field* f = match(key);
    if (!f) {
      if (state_->unknown == UnknownFields::Reject) state_->save(errorf("json: unknown field %q", key));
      continue;
    }
    // present is set before decoding, so it reads true even when the value then fails its type
    // check.
    if (f->present) *f->present = !value.isNull();
    state_->path.push_back(f->key);
    f->decode(*this, value);
    state_->path.pop_back();
  }
}

Error ObjectDecoder::finish() {
  assert(root_ && "finish() belongs to the decoder the caller built");
  // A null document decodes nothing and is no error. Any other non-object is named with the full
  // recordType, package prefix included.
  if (document_.isObject()) {
    decodeMembers();
  } else if (!document_.isNull()) {
    state_->save(errorf("json: cannot unmarshal %s into Go value of type %s", valueName(document_), recordType_));
  }
  return state_->first;
}

}  // namespace tw::json
