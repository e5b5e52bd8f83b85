// Small UTF-8 helpers shared by quoting, JSON writing and text padding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// Decodes one rune at the start of `text`. Returns false for an invalid or
// truncated sequence, a surrogate half, an overlong form or a value beyond
// U+10FFFF (size is then 1).
bool utf8Decode(std::string_view text, char32_t& rune, size_t& size);

void utf8Append(std::string& out, char32_t rune);

size_t utf8RuneCount(std::string_view text);

// The first `runes` runes of `text`.
std::string utf8Prefix(std::string_view text, size_t runes);

// True when every byte sequence of `text` is valid UTF-8.
bool utf8Valid(std::string_view text);

}  // namespace tw
