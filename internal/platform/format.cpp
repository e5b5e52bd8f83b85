/*
 * Implements a printf-like formatter over FmtArg variants. formatArgs walks the format once,
 * reading flags, width and precision for each verb. It consumes one argument per verb and renders
 * it through plainText, quote, hex or formatFloat, and pad then applies the width. Misuse is
 * written into the output as "%!" markers rather than reported. errorfArgs scans the same format
 * to find the %w operand that becomes the cause. quote and terminalLine share appendEscaped, which
 * decodes UTF-8 and keeps only runes found printable in the range table.
 */
#include "platform/format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>

#include "platform/utf8.h"

namespace tw {
namespace {

// Writes exactly `digits` lower-case hex digits, most significant first, and drops higher bits.
// For example, 0x1F with one digit writes "f".
void appendHex(std::string& out, unsigned value, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += hex[(value >> (i * 4)) & 0xF];
}

struct RuneRange {
  char32_t lo, hi;
};

// Letters, marks, numbers, punctuation and symbols above ASCII.
constexpr RuneRange kPrintableRanges[] = {
#include "platform/unicode_printable_table.inc"
};

// Printable is the ASCII space plus the categories L, M, N, P and S; every
// other space, control, format character, surrogate, private-use or
// unassigned rune is escaped.
bool isPrintableRune(char32_t r) {
  // ASCII is answered directly: space through '~'.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The binary search needs the table sorted by lo, with ranges that do not overlap. upper_bound
  // finds the first range starting above r, so r is printable only if the range before it reaches
  // r.
  auto after = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), r,
                                [](char32_t rune, const RuneRange& range) { return rune < range.lo; });
  return after != std::begin(kPrintableRanges) && r <= std::prev(after)->hi;
}

std::string plainText(const FmtArg& arg) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      // Shortest round-trip form, so 0.1 prints as "0.1".
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, res.ptr);
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // A null Error prints as "<nil>".
    std::string operator()(const Error& e) const { return e ? e.text() : "<nil>"; }
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += list[i];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, arg.value());
}

// Width counts runes, not bytes, so "é" padded to 3 gets two spaces. Zero padding goes after a
// sign: "-5" at width 4 gives "-005".
std::string pad(std::string text, int width, bool left, bool zero) {
  size_t len = utf8RuneCount(text);
  if (width <= 0 || len >= static_cast<size_t>(width)) return text;
  size_t fill = static_cast<size_t>(width) - len;
  if (left) return text + std::string(fill, ' ');
  if (zero) {
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return text.substr(0, sign) + std::string(fill, '0') + text.substr(sign);
  }
  return std::string(fill, ' ') + text;
}

// Integer arguments are converted to double. Any other argument gives "%!f(...)" or "%!g(...)"
// with its plain text.
std::string formatFloat(const FmtArg& arg, char verb, int precision) {
  double d = 0;
  if (auto* p = std::get_if<double>(&arg.value())) d = *p;
  else if (auto* i = std::get_if<std::int64_t>(&arg.value())) d = static_cast<double>(*i);
  else if (auto* u = std::get_if<std::uint64_t>(&arg.value())) d = static_cast<double>(*u);
  else return "%!" + std::string(1, verb) + "(" + plainText(arg) + ")";
  char buf[512];
  if (verb == 'f') {
    // Without a precision, %f uses printf's default of 6 digits.
    std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, d);
    return buf;
  }
  if (precision >= 0) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    return buf;
  }
  // %g without a precision uses the shortest round-trip form rather than printf's six significant
  // digits.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Appends `text` escaped as quote() escapes it; with `forTerminal`, tabs,
// backslashes and double quotes stay as they are.
void appendEscaped(std::string& out, std::string_view text, bool forTerminal) {
  size_t i = 0;
  while (i < text.size()) {
    size_t size = 0;
    char32_t r = 0;
    bool valid = utf8Decode(text.substr(i), r, size);
    // An invalid sequence escapes only its first byte, and decoding resumes at the next byte.
    if (!valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    std::string_view raw = text.substr(i, size);
    i += size;
    if (forTerminal && (r == '\t' || r == '\\' || r == '"')) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (isPrintableRune(r)) {
      out += raw;
    } else if (r < 0x80) {
      out += "\\x";
      appendHex(out, static_cast<unsigned>(r), 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<unsigned>(r), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<unsigned>(r), 8);
    }
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, false);
  out += '"';
  return out;
}

std::string terminalLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  appendEscaped(out, line, true);
  return out;
}

void appendTerminalLine(std::string& out, std::string_view line) {
  appendEscaped(out, line, true);
  out += '\n';
}

std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A '%' at the very end of the format.
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false;
    // '+', ' ' and '#' are accepted but have no effect.
    for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0' || fmt[i] == '+' || fmt[i] == ' ' || fmt[i] == '#'); ++i) {
      if (fmt[i] == '-') left = true;
      if (fmt[i] == '0') zero = true;
    }
    int width = 0;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) width = width * 10 + (fmt[i] - '0');
    int precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      precision = 0;
      for (++i; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) precision = precision * 10 + (fmt[i] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // "%%" consumes no argument; any flags or width before it are ignored.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A missing argument gives, for example, "%!d(MISSING)", and the rest of the format is still
    // processed.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[next++];
    std::string piece;
    switch (verb) {
      case 'q':
        piece = quote(plainText(arg));
        break;
      case 'x': {
        if (auto* s = std::get_if<std::string>(&arg.value())) {
          // Each byte of a text as two hex digits: "hi" gives "6869".
          for (unsigned char ch : *s) appendHex(piece, ch, 2);
        } else if (auto* v = std::get_if<std::int64_t>(&arg.value())) {
          char buf[32];
          // A negative int64 prints as its two's-complement bits: -1 gives ffffffffffffffff.
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*v));
          piece = buf;
        } else if (auto* u = std::get_if<std::uint64_t>(&arg.value())) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*u));
          piece = buf;
        } else {
          piece = plainText(arg);
        }
        break;
      }
      case 'f':
      case 'g':
        piece = formatFloat(arg, verb, precision);
        break;
      case 's':
      case 'v':
      case 'w':
      case 'd':
      case 't':
        piece = plainText(arg);
        if (precision >= 0 && (verb == 's' || verb == 'v') && std::holds_alternative<std::string>(arg.value()))
          piece = utf8Prefix(piece, static_cast<size_t>(precision));
        break;
      default:
        piece = "%!" + std::string(1, verb) + "(" + plainText(arg) + ")";
        break;
    }
    // '0' is ignored together with '-', so left-aligned output is always padded with spaces on the
    // right.
    out += pad(std::move(piece), width, left, zero && !left);
  }
  // Unused arguments are listed. For example, format("x", 1, 2) gives "x%!(EXTRA 1, 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += plainText(args[k]);
    }
    out += ")";
  }
  return out;
}

// Counts verbs the way formatArgs consumes arguments, so argIndex is the operand of the current
// verb. Every non-%% verb advances it, including a %w that is not taken. The cause is the first %w
// operand holding a non-null Error; a %w whose operand is some other value leaves the next %w a
// chance.
Error errorfArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  Error cause;
  size_t argIndex = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    ++i;
    while (i < fmt.size() && std::string_view("-0+ #.0123456789").find(fmt[i]) != std::string_view::npos) ++i;
    if (i >= fmt.size()) break;
    if (fmt[i] == '%') continue;
    if (fmt[i] == 'w' && !cause && argIndex < args.size()) {
      if (auto* e = std::get_if<Error>(&args[argIndex].value())) cause = *e;
    }
    ++argIndex;
  }
  return makeWrappedError(formatArgs(fmt, args), cause);
}

}  // namespace tw
