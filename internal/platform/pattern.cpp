#include "platform/pattern.h"

#include <re2/re2.h>

namespace tw {

bool fullMatch(const re2::RE2& pattern, std::string_view text) { return re2::RE2::FullMatch(text, pattern); }

}  // namespace tw
