/*
 * Text helpers for trimming, ASCII case mapping and comparison, splitting, joining, replacing and
 * Base64 encoding. Only trimSpace decodes UTF-8, running utf8Decode from both ends. Every other
 * function works byte by byte and knows only ASCII, so case mapping leaves bytes from 0x80 up
 * unchanged. The functions returning std::string build new strings, while trimASCIISpace returns a
 * view into its argument.
 */
#include "platform/strings.h"

#include "platform/utf8.h"

namespace tw {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

unsigned char lowerByte(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }
unsigned char upperByte(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

}  // namespace

namespace {

// Unicode's White_Space property: the ASCII controls U+0009-U+000D, the
// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The size of the space rune ending at `end`, or 0.
size_t trailingSpace(std::string_view s, size_t begin, size_t end) {
  // Windows of one to three bytes are tried because the spaces outside ASCII take two or three
  // bytes in UTF-8. The first window that decodes as a single rune filling it decides, and the
  // bound on end - begin keeps windows from reaching before begin.
  for (size_t size = 1; size <= 3 && size <= end - begin; ++size) {
    char32_t r;
    size_t got;
    if (utf8Decode(s.substr(end - size, size), r, got) && got == size) return isUnicodeSpace(r) ? size : 0;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    char32_t r;
    size_t size;
    // Stops at the first rune that is not a space, or at bytes that utf8Decode refuses.
    if (!utf8Decode(s.substr(b, e - b), r, size) || !isUnicodeSpace(r)) break;
    b += size;
  }
  while (e > b) {
    size_t size = trailingSpace(s, b, e);
    if (size == 0) break;
    e -= size;
  }
  return std::string(s.substr(b, e - b));
}

std::string_view trimASCIISpace(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size check comes first: with a longer suffix the subtraction would wrap, and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(lowerByte(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(upperByte(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerByte(static_cast<unsigned char>(a[i])) != lowerByte(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Traced on "  a  b ": the words are "a" and "b"; the trailing run leaves start equal to i, so
  // no empty word is added.
  while (i < s.size()) {
    while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty text with an empty separator gives no parts at all, not one empty part.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    // Traced with ",": "a,,b" gives "a", "", "b", and "a," gives "a", "".
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string trimPrefix(std::string_view s, std::string_view prefix) {
  return std::string(hasPrefix(s, prefix) ? s.substr(prefix.size()) : s);
}

std::string trimSuffix(std::string_view s, std::string_view suffix) {
  return std::string(hasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s);
}

std::string trimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.size();
  while (e > 0 && cutset.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(0, e));
}

std::string trimLeft(std::string_view s, std::string_view cutset) {
  size_t b = 0;
  while (b < s.size() && cutset.find(s[b]) != std::string_view::npos) ++b;
  return std::string(s.substr(b));
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (value == w) return true;
  return false;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without advancing, so the text comes back
  // unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search resumes after the match, so matches never overlap: "aaa" with "aa" replaced by
    // "b" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string base64Encode(std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read out as four 6-bit indices into the alphabet.
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes remain here. One byte gives two characters and "==", as "M" gives "TQ=="; two
  // bytes give three characters and "=".
  if (size_t rest = data.size() - i; rest > 0) {
    unsigned v = (unsigned char)data[i] << 16 | (rest == 2 ? (unsigned char)data[i + 1] << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tw
