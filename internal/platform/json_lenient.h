// Lenient decoding of JSON objects into records, with the rules of Go's
// encoding/json for a struct: members the record does not name are ignored,
// a missing or null member leaves the field as it is, a member name matches
// a field exactly or else without regard to letter case (the last matching
// member wins), and a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tw::json {

// The member that decodes into the field `name`, or nullptr.
const Value* lenientField(const Value& object, std::string_view name);

// Checks that a document can decode into a record called `typeName`: an
// object or null.
Error expectObject(const Value& document, std::string_view typeName);

// Decode one field of `object` (an object or null) into *out.
Error decodeStringField(const Value& object, std::string_view name, std::string* out);
Error decodeIntField(const Value& object, std::string_view name, std::int64_t* out);
Error decodeBoolField(const Value& object, std::string_view name, bool* out);
Error decodeStringListField(const Value& object, std::string_view name, std::vector<std::string>* out);

}  // namespace tw::json
