/*
 * Decodes and encodes UTF-8 one code point at a time. utf8Decode is the single decoder: on any bad
 * input it reports failure with size 1 and U+FFFD. utf8RuneCount and utf8Prefix rely on that to
 * step over each bad byte as one rune, while utf8Valid stops at the first failure.
 */
#include "platform/utf8.h"

namespace tw {

// Refuses a lead byte of 0x80 to 0xBF or 0xF8 and above, a sequence cut short, a byte that is not
// a continuation, an overlong form, a value above 0x10FFFF and a surrogate; C0 80 decodes to 0,
// below the two-byte minimum 0x80, and is refused.
bool utf8Decode(std::string_view text, char32_t& rune, size_t& size) {
  size = 1;
  rune = 0xFFFD;
  if (text.empty()) return false;
  unsigned char b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    rune = b0;
    return true;
  }
  size_t need;
  char32_t min;
  char32_t r;
  if ((b0 & 0xE0) == 0xC0) {
    need = 2, min = 0x80, r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3, min = 0x800, r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4, min = 0x10000, r = b0 & 0x07;
  } else {
    return false;
  }
  if (text.size() < need) return false;
  for (size_t i = 1; i < need; ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return false;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  rune = r;
  size = need;
  return true;
}

// Picks the length from the value alone and does not check r.
void utf8Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t utf8RuneCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    char32_t r;
    size_t size;
    utf8Decode(text.substr(i), r, size);
    i += size;
  }
  return count;
}

std::string utf8Prefix(std::string_view text, size_t runes) {
  size_t i = 0;
  for (size_t n = 0; n < runes && i < text.size(); ++n) {
    char32_t r;
    size_t size;
    utf8Decode(text.substr(i), r, size);
    i += size;
  }
  return std::string(text.substr(0, i));
}

bool utf8Valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t size;
    if (!utf8Decode(text.substr(i), r, size)) return false;
    i += size;
  }
  return true;
}

}  // namespace tw
