/*
 * Reads single fields out of a parsed JSON object one call at a time; each call returns its own
 * error instead of collecting them. Every decoder finds its member through lenientField, so a
 * missing member, a null member and a non-object document all leave out untouched.
 */
#include "platform/json_lenient.h"

#include <limits>

#include "platform/format.h"
#include "platform/strings.h"

namespace tw::json {
namespace {

const char* kindName(const Value& v) {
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

Error typeError(const Value& v, std::string_view field, std::string_view want) {
  return errorf("json: cannot unmarshal %s into field %s of type %s", kindName(v), std::string(field),
                std::string(want));
}

}  // namespace

// Scans all members and keeps the last one equal to name ignoring case. Unlike
// ObjectDecoder::match, an exact match gets no priority.
const Value* lenientField(const Value& object, std::string_view name) {
  if (!object.isObject()) return nullptr;
  const Value* found = nullptr;
  for (const auto& member : object.members()) {
    if (equalFold(member.first, name)) found = &member.second;
  }
  return found;
}

// Null passes, because a null document leaves the record as it was.
Error expectObject(const Value& document, std::string_view typeName) {
  if (document.isObject() || document.isNull()) return Error();
  return errorf("json: cannot unmarshal %s into value of type %s", kindName(document), std::string(typeName));
}

Error decodeStringField(const Value& object, std::string_view name, std::string* out) {
  const Value* v = lenientField(object, name);
  if (!v || v->isNull()) return Error();
  if (!v->isString()) return typeError(*v, name, "string");
  *out = v->asString();
  return Error();
}

Error decodeIntField(const Value& object, std::string_view name, std::int64_t* out) {
  const Value* v = lenientField(object, name);
  if (!v || v->isNull()) return Error();
  // Only an Int, or a Uint that fits int64, is accepted; a Double is refused even when its value
  // is whole.
  if (v->kind() == Value::Kind::Int) {
    *out = v->asInt();
    return Error();
  }
  if (v->kind() == Value::Kind::Uint && v->asUint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    *out = static_cast<std::int64_t>(v->asUint());
    return Error();
  }
  // Go refuses fractions, exponents and numbers that overflow for an int.
  return typeError(*v, name, "int");
}

Error decodeBoolField(const Value& object, std::string_view name, bool* out) {
  const Value* v = lenientField(object, name);
  if (!v || v->isNull()) return Error();
  if (!v->isBool()) return typeError(*v, name, "bool");
  *out = v->asBool();
  return Error();
}

Error decodeStringListField(const Value& object, std::string_view name, std::vector<std::string>* out) {
  const Value* v = lenientField(object, name);
  if (!v) return Error();
  if (v->isNull()) {
    out->clear();  // Go sets a slice to nil for null
    return Error();
  }
  if (!v->isArray()) return typeError(*v, name, "[]string");
  // Items collect in a local list, so *out is replaced only when every item passes. A null item
  // becomes an empty string, and the first wrong-typed item ends the call.
  std::vector<std::string> list;
  for (const Value& item : v->items()) {
    if (item.isNull()) {
      list.emplace_back();
      continue;
    }
    if (!item.isString()) return typeError(item, name, "string");
    list.push_back(item.asString());
  }
  *out = std::move(list);
  return Error();
}

}  // namespace tw::json
