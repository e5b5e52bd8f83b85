// Whole-text matching with RE2 patterns that their owners compile once.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace tw {

// A pattern compiled for the rest of the process: the owner keeps it in a
// function-local static, so it is compiled on first use, once.
const re2::RE2& processPattern(const char* pattern);

// Whether `pattern` matches all of `text`.
bool fullMatch(const re2::RE2& pattern, std::string_view text);

}  // namespace tw
