/*
 * Converts text to booleans, integers and doubles, and doubles back to the shortest decimal text.
 * parseInt strips the sign, has parseUint read the magnitude under the same bit size, then narrows
 * it to the signed range. parseFloat checks the literal itself and rebuilds it without underscores
 * or a plus sign before strtod does the rounding. In both paths underscoreOK judges underscores
 * only after the digits are read. formatFloat lays out the shortest digits from std::to_chars in
 * fixed or exponent form.
 */
#include "platform/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tw {
namespace {

// Sets the 0x20 bit, which turns an ASCII capital into its small letter and leaves small letters
// and digits as they are; other bytes may change too, so every caller compares the result with a
// letter only.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexLetter(char c) { return lower(c) >= 'a' && lower(c) <= 'f'; }

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Traced: "1_000" passes; "_1", "1__0" and "1_" fail; "0x_1" passes because the prefix counts as
  // a digit.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHexLetter(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore fails, as in "1_.5" or "1_e5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && lower(s[n]) == prefix[n]) ++n;
  return n;
}

// "inf", "infinity" (signed) and "nan"; the whole text must be the word.
bool infOrNaN(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    nsign = 1;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  if (lower(s[0]) == 'i') {
    size_t n = commonPrefixLenIgnoreCase(s, "infinity");
    // Four to seven matching letters are "inf" plus part of "inity"; counting them as 3 makes
    // "infin" (size 5) fail the length test, while "inf" and "infinity" pass.
    if (n > 3 && n < 8) n = 3;
    if ((n == 3 || n == 8) && n == s.size()) {
      *out = sign * std::numeric_limits<double>::infinity();
      return true;
    }
  } else if (lower(s[0]) == 'n' && nsign == 0) {
    if (commonPrefixLenIgnoreCase(s, "nan") == 3 && s.size() == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  return false;
}

}  // namespace

bool parseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  *out = false;
  return false;
}

NumError parseUint(std::string_view s, int base, int bitSize, std::uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::Syntax;
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    // A lone "0" takes the octal branch and leaves no digits, giving 0; "0x" with nothing after is
    // too short for the hex branch, so its "x" is read as an octal digit and refused.
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return NumError::Syntax;
  }
  if (bitSize <= 0 || bitSize > 64) bitSize = 64;

  const std::uint64_t maxUint = std::numeric_limits<std::uint64_t>::max();
  // Any n at or above cutoff overflows when multiplied by base; for base 10 it is
  // 1844674407370955162, and ten times that passes 2^64-1.
  const std::uint64_t cutoff = maxUint / static_cast<std::uint64_t>(base) + 1;
  const std::uint64_t maxVal = bitSize == 64 ? maxUint : (std::uint64_t(1) << bitSize) - 1;

  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    // Underscores are skipped only in base 0; the whole text is judged afterwards.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return NumError::Syntax;
    }
    if (d >= base) return NumError::Syntax;
    // On overflow the rest of the text is not read: the result is Range, with *out at maxVal.
    if (n >= cutoff) {
      *out = maxVal;
      return NumError::Range;
    }
    n *= static_cast<std::uint64_t>(base);
    std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    // n1 < n catches wraparound of the addition, and n1 > maxVal catches the bit size: "256" with
    // bitSize 8 gives 250 + 6 = 256 > 255, so Range and 255.
    if (n1 < n || n1 > maxVal) {
      *out = maxVal;
      return NumError::Range;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return NumError::Syntax;
  *out = n;
  return NumError::None;
}

NumError parseInt(std::string_view s, int base, int bitSize, std::int64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::Syntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (bitSize <= 0 || bitSize > 64) bitSize = 64;
  std::uint64_t un = 0;
  NumError err = parseUint(s, base, bitSize, &un);
  // A Range error falls through with un at the unsigned limit; for any bitSize above 1, the checks
  // below replace it with the signed limit of the matching sign.
  if (err == NumError::Syntax) return err;
  // This is 2^(bitSize-1): for bitSize 8 it is 128, so positives stop at 127 while a negative may
  // reach 128 and give -128.
  const std::uint64_t cutoff = std::uint64_t(1) << (bitSize - 1);
  if (!neg && un >= cutoff) {
    *out = static_cast<std::int64_t>(cutoff - 1);
    return NumError::Range;
  }
  if (neg && un > cutoff) {
    *out = -static_cast<std::int64_t>(cutoff - 1) - 1;
    return NumError::Range;
  }
  *out = neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
  return NumError::None;
}

NumError parseFloat(std::string_view s, double* out) {
  *out = 0;
  if (infOrNaN(s, out)) return NumError::None;

  // An optional sign, digits with an optional fraction and exponent (or a
  // "0x" mantissa with a "p" exponent), "_" only between digits; `number`
  // collects the literal without
  // underscores and without a plus sign, in the form strtod reads.
  std::string number;
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') number += '-';
    ++i;
  }
  bool hex = false;
  // At least one character must follow "0x"; a bare "0x" reads as the digit 0 with "x" left over,
  // and the length check below refuses it.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    number += "0x";
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot stops the scan, and the leftover text then fails the length check below.
      if (sawdot) break;
      sawdot = true;
      number += c;
    } else if (isDigit(c) || (hex && isHexLetter(c))) {
      sawdigits = true;
      number += c;
    } else {
      break;
    }
  }
  // A sign or dot alone, such as "." or "-", has no digits and fails.
  if (!sawdigits) return NumError::Syntax;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    number += expChar;
    ++i;
    // The exponent needs a digit right after its optional sign, so "1e", "1e+" and "1e_5" fail.
    if (i >= s.size()) return NumError::Syntax;
    if (s[i] == '+' || s[i] == '-') number += s[i++];
    if (i >= s.size() || !isDigit(s[i])) return NumError::Syntax;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
      else number += s[i];
    }
  } else if (hex) {
    return NumError::Syntax;  // a hexadecimal mantissa needs its p exponent
  }
  // The check covers everything read, sign and exponent included: "1_000.5" passes and "1_.5" does
  // not.
  if (underscores && !underscoreOK(s.substr(0, i))) return NumError::Syntax;
  if (i != s.size()) return NumError::Syntax;

  // strtod rounds correctly and reads both forms; the program never changes
  // the "C" numeric locale, so the decimal point is ".".
  char* end = nullptr;
  double v = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return NumError::Syntax;
  *out = v;
  // On overflow strtod gives an infinity, which *out keeps while Range is returned.
  return std::isinf(v) ? NumError::Range : NumError::None;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // The sign bit is tested, not v < 0, so that -0.0 prints as "-0".
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0";

  // The shortest digits and the decimal exponent, from "d.ddde+XX".
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back exactly: 1234.5
  // becomes "1.2345e+03", giving digits "12345", exp10 3 and dp 4.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int nd = static_cast<int>(digits.size());
  const int dp = exp10 + 1;

  // Exponents below -4, or 6 and above, take exponent form with at least two exponent digits:
  // 1.5e-7 gives "1.5e-07" and 1e100 gives "1e+100".
  if (exp10 < -4 || exp10 >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int x = exp10 < 0 ? -exp10 : exp10;
    if (x < 10) out += '0';
    out += std::to_string(x);
    return out;
  }
  // dp digits go before the point, padded with zeros: 120000 has digits "12" and dp 6, giving
  // "120000" and no fraction.
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[i] : '0';
  } else {
    out += '0';
  }
  // For 0.00015, digits "15" and dp -3 give prec 5 and j from -3 to 1, so the fraction is "00015".
  int prec = nd - dp > 0 ? nd - dp : 0;
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = dp + i - 1;
      out += (j >= 0 && j < nd) ? digits[j] : '0';
    }
  }
  return out;
}

}  // namespace tw
