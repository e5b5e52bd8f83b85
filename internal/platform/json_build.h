// The value builder behind the JSON readers (json_parse.cpp), for text that
// has passed the syntax check of json_scan.cpp.
#pragma once

#include <string_view>

#include "platform/context.h"
#include "platform/json.h"

namespace tw::json {

// Builds the one value `text` holds. Strings read as Go reads them: each
// byte of invalid UTF-8 and each \u escape of an unpaired surrogate half
// becomes U+FFFD. A number beyond the range of a double is an error. With
// `ctx`, the context's end stops the build with its error.
Expected<Value> buildCheckedValue(std::string_view text, const Context* ctx = nullptr);

}  // namespace tw::json
