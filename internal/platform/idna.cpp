#include "platform/idna.h"

#include <cstdint>

#include "platform/utf8.h"

namespace tw::idna {
namespace {

// RFC 3492, section 5.
constexpr std::uint64_t punyBase = 36, punyTMin = 1, punyTMax = 26, punySkew = 38, punyDamp = 700;
constexpr std::uint64_t punyInitialBias = 72;
constexpr char32_t punyInitialN = 0x80;

char punycodeDigit(std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::uint64_t adaptBias(std::uint64_t delta, std::uint64_t points, bool first) {
  delta = first ? delta / punyDamp : delta / 2;
  delta += delta / points;
  std::uint64_t k = 0;
  while (delta > ((punyBase - punyTMin) * punyTMax) / 2) {
    delta /= punyBase - punyTMin;
    k += punyBase;
  }
  return k + (punyBase - punyTMin + 1) * delta / (delta + punySkew);
}

bool isLabelSeparator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

void appendLabel(std::string& out, const std::u32string& label) {
  bool ascii = true;
  for (char32_t c : label) ascii = ascii && c < punyInitialN;
  if (!ascii) {
    out += "xn--" + punycode(label);
    return;
  }
  for (char32_t c : label) out += static_cast<char>(c);
}

}  // namespace

std::string punycode(std::u32string_view label) {
  std::string out;
  std::uint64_t basic = 0;
  for (char32_t c : label) {
    if (c < punyInitialN) {
      out += static_cast<char>(c);
      ++basic;
    }
  }
  if (basic > 0) out += '-';
  std::uint64_t handled = basic, delta = 0, bias = punyInitialBias;
  char32_t n = punyInitialN;
  while (handled < label.size()) {
    char32_t next = U'\U0010FFFF';
    for (char32_t c : label)
      if (c >= n && c < next) next = c;
    delta += std::uint64_t(next - n) * (handled + 1);
    n = next;
    for (char32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint64_t k = punyBase;; k += punyBase) {
        std::uint64_t t = k <= bias ? punyTMin : k >= bias + punyTMax ? punyTMax : k - bias;
        if (q < t) break;
        out += punycodeDigit(t + (q - t) % (punyBase - t));
        q = (q - t) / (punyBase - t);
      }
      out += punycodeDigit(q);
      bias = adaptBias(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> toASCII(std::string_view name) {
  if (name.size() > maxNameBytes) return std::nullopt;
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(name);

  std::string out;
  std::u32string label;
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    size_t size;
    if (!utf8Decode(name.substr(i), c, size)) return std::nullopt;
    i += size;
    if (isLabelSeparator(c)) {
      appendLabel(out, label);
      out += '.';
      label.clear();
      continue;
    }
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    label += c;
  }
  appendLabel(out, label);
  return out;
}

}  // namespace tw::idna
