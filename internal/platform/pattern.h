// Whole-text matching with RE2 patterns that their owners compile once.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace tw {

// Whether `pattern` matches all of `text`.
bool fullMatch(const re2::RE2& pattern, std::string_view text);

}  // namespace tw
