#include "platform/pattern.h"

#include <re2/re2.h>

namespace tw {

// Never freed: its users read it until the process ends.
const re2::RE2& processPattern(const char* pattern) { return *new re2::RE2(pattern); }

bool fullMatch(const re2::RE2& pattern, std::string_view text) { return re2::RE2::FullMatch(text, pattern); }

}  // namespace tw
