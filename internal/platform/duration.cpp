// Durations read from and written as text (see parseDuration in flags.h).
#include <cstdint>

#include "platform/flags.h"

namespace tw {
namespace {

// The quoting of duration errors: every byte outside printable ASCII as \xNN.
std::string timeQuote(std::string_view s) {
  // Bytes below a blank or from 0x80 up are written as \x and two lowercase hex digits; quote and
  // backslash get a backslash.
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error invalidDuration(std::string_view orig) { return newError("time: invalid duration " + timeQuote(orig)); }

// 2^63 is the magnitude of the most negative int64, so sums may reach it; a positive result is
// held to 2^63 - 1 at the end.
constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;

// Consumes the leading [0-9]*; false on overflow.
bool leadingInt(std::string_view& s, std::uint64_t* x) {
  *x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Refuses before multiplying, so x*10 cannot wrap uint64; the second check catches the added
    // digit.
    if (*x > kLimit / 10) return false;
    *x = *x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (*x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading [0-9]* of a fraction; stops gaining precision on overflow.
void leadingFraction(std::string_view& s, std::uint64_t* x, double* scale) {
  *x = 0;
  *scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    // Once another digit would pass the limit, later digits are still consumed but ignored, so
    // excess precision is dropped rather than refused.
    if (*x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = *x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
}

// 0 marks an unknown unit; the caller turns it into the unknown-unit error.
std::uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // µs (micro sign) and μs (Greek mu)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

// Writes the fraction v/10^prec without trailing zeros (and without the
// point when it is zero) before `w` in buf; returns v/10^prec.
std::uint64_t fmtFrac(char* buf, int& w, std::uint64_t v, int prec) {
  // Digits are taken from the right; zeros are skipped until the first nonzero one, so 500000000
  // with prec 9 writes ".5" and returns the integer part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Expected<std::chrono::nanoseconds> parseDuration(const std::string& text) {
  const std::string_view orig = text;
  std::string_view s = text;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" (or "-0", "+0") is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalidDuration(orig);
  while (!s.empty()) {
    // Each component must begin with a digit or a point; "1h-2m" fails here at '-'.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(orig);
    size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, &v)) return invalidDuration(orig);
    bool pre = before != s.size();

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t len = s.size();
      leadingFraction(s, &f, &scale);
      post = len != s.size();
    }
    // A point with no digits on either side, as in ".s", is refused.
    if (!pre && !post) return invalidDuration(orig);

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // Reached when digits are followed by nothing, as in "1" or "1.5".
    if (i == 0) return newError("time: missing unit in duration " + timeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = unitValue(u);
    if (unit == 0) return newError("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));
    // Checks v*unit against the limit before multiplying so the product cannot wrap.
    if (v > kLimit / unit) return invalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // "1.5h": v 1, f 5, scale 10, unit 3600e9; 3600e9 + 5 * 360e9 = 5400e9 ns. The double
      // product is truncated.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalidDuration(orig);
    }
    d += v;
    if (d > kLimit) return invalidDuration(orig);
  }
  // d may be exactly 2^63 here; unsigned negation then casts to the most negative int64.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kLimit - 1) return invalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

std::string formatDuration(std::chrono::nanoseconds dur) {
  char buf[32];
  int w = sizeof buf;
  const std::int64_t d = dur.count();
  std::uint64_t u = static_cast<std::uint64_t>(d);
  const bool neg = d < 0;
  // Negating as unsigned keeps the magnitude of the most negative int64, which has no positive
  // int64.
  if (neg) u = 0 - u;

  if (u < 1000000000ULL) {
    // Below one second: the smallest fitting unit, as in "1.5ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // the micro sign, U+00B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    // 1h1m1.5s (3661.5e9 ns): fmtFrac writes ".5" and leaves 3661; 3661 % 60 is 1 second, 61
    // minutes become 1m and 1h.
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tw
