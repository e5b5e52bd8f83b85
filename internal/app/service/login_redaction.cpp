#include "app/service/login_redaction.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/strings.h"
#include "platform/utf8.h"

namespace tw {
namespace {

constexpr size_t noEnd = std::string_view::npos;
constexpr std::string_view redactedValue = "\"[redacted]\"";
// The escape levels read. Each level below the first needs at least twice
// the backslashes of the one above it, or a \u005c escape per backslash, so
// no answer of the service comes near; a text with escapes still left
// below the last level is not shown.
constexpr int tokenEscapeLevels = 16;
// The longest string literal that may spell the key "token": every letter
// written as a \u escape takes 32 bytes.
constexpr size_t tokenKeyLiteralLimit = 64;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One past the closing quote of the string literal that opens at
// text[start]; the end of the text when the literal is cut short.
size_t redactionLiteralEnd(std::string_view text, size_t start) {
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

// Whether the string literal that opens at text[start] spells "token" in
// any letter case, its escapes read ("\u0074oken" too); the end of the
// literal when it does, noEnd otherwise. Only a literal short enough to
// spell it is read, so trying every quote of a text costs a bounded step.
size_t tokenKeyEnd(std::string_view text, size_t start) {
  size_t stop = std::min(text.size(), start + tokenKeyLiteralLimit);
  for (size_t i = start + 1; i < stop; ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      auto key = json::parseDocument(text.substr(start, i + 1 - start));
      return key && key->isString() && equalFold(key->asString(), "token") ? i + 1 : noEnd;
    }
  }
  return noEnd;
}

// One past the value that begins at text[start]: a string literal, an
// object or array with everything nested in it, or a bare word (which ends
// at a delimiter, a blank or a quote); the end of the text when the value
// is cut short.
size_t redactionValueEnd(std::string_view text, size_t start) {
  if (text[start] == '"') return redactionLiteralEnd(text, start);
  if (text[start] == '{' || text[start] == '[') {
    size_t depth = 0;
    for (size_t i = start; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        i = redactionLiteralEnd(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  size_t i = start;
  while (i < text.size() && std::string_view(",}] \t\r\n\"").find(text[i]) == noEnd) ++i;
  return i;
}

struct Span {
  size_t begin, end;
};

// The values of the "token" members of `text`, read in the literal form of
// JSON (quoted key, colon, value) as far as the text goes.
std::vector<Span> tokenValueSpans(std::string_view text) {
  std::vector<Span> spans;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    size_t j = tokenKeyEnd(text, i);
    if (j != noEnd) {
      while (j < text.size() && isJSONSpace(text[j])) ++j;
    }
    if (j == noEnd || j == text.size() || text[j] != ':') {
      // Every quote is tried as the start of a key, so that a stray quote
      // earlier in the text cannot pair the key's quotes wrongly.
      ++i;
      continue;
    }
    ++j;
    while (j < text.size() && isJSONSpace(text[j])) ++j;
    size_t end = j < text.size() ? redactionValueEnd(text, j) : j;
    spans.push_back({j, end});
    // A string value is read on from its opening quote: its closing quote
    // may open the next key, or the value itself be the key of a member
    // that follows. Anything in an object or array value is replaced with
    // it, and a bare word holds no quote.
    i = j < text.size() && text[j] == '"' ? j : std::max(end, i + 1);
  }
  return spans;
}

unsigned hexDigit(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  return 16;
}

// The four hexadecimal digits of a \u escape at text[at], or -1.
long unicodeEscapeAt(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long value = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    unsigned d = hexDigit(text[k]);
    if (d > 15) return -1;
    value = value * 16 + long(d);
  }
  return value;
}

// `text` with one level of JSON string escapes taken off, as JSON reads
// them (a surrogate pair as one character, a lone surrogate as U+FFFD); a
// backslash before anything else stays. `origin` gives for each byte of
// `text`, and for its end, the offset in the answer it comes from; `outOrigin`
// gets the same for `out`. False when there was no escape to take off.
bool unescapeLevel(std::string_view text, const std::vector<size_t>& origin, std::string& out,
                   std::vector<size_t>& outOrigin) {
  out.clear();
  outOrigin.clear();
  bool changed = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t from = origin[i];
    size_t before = out.size();
    size_t used = 1;
    char c = text[i];
    char simple = 0;
    if (c == '\\' && i + 1 < text.size()) {
      switch (text[i + 1]) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        default: break;
      }
    }
    if (simple) {
      out += simple;
      used = 2;
    } else if (long unit = unicodeEscapeAt(text, i); unit >= 0) {
      char32_t rune = char32_t(unit);
      used = 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        long low = unicodeEscapeAt(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          rune = char32_t(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          used = 12;
        } else {
          rune = 0xFFFD;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        rune = 0xFFFD;
      }
      utf8Append(out, rune);
    } else {
      out += c;
    }
    changed = changed || used > 1;
    outOrigin.insert(outOrigin.end(), out.size() - before, from);
    i += used;
  }
  outOrigin.push_back(origin[text.size()]);
  return changed;
}

// `text` written `level` times into a JSON string.
std::string escapedToLevel(std::string_view text, int level) {
  std::string out(text);
  for (int k = 0; k < level; ++k) {
    std::string next;
    for (char c : out) {
      if (c == '"' || c == '\\') next += '\\';
      next += c;
    }
    out = std::move(next);
  }
  return out;
}

// The text path: the token values found at every escape level, each
// replaced where it stands in the answer.
std::string redactTokenText(std::string_view answer) {
  // Below the answer, quotes come only from escapes.
  if (answer.find_first_of("\"\\") == noEnd) return std::string(answer);
  struct Found {
    size_t begin, end;
    int level;
  };
  std::vector<Found> found;
  std::string level(answer), next;
  std::vector<size_t> origin(answer.size() + 1), nextOrigin;
  std::iota(origin.begin(), origin.end(), size_t{0});
  bool settled = false;
  for (int depth = 0; depth < tokenEscapeLevels && !settled; ++depth) {
    for (Span s : tokenValueSpans(level)) found.push_back({origin[s.begin], origin[s.end], depth});
    settled = !unescapeLevel(level, origin, next, nextOrigin);
    level.swap(next);
    origin.swap(nextOrigin);
  }
  if (!settled) return std::string(redactedValue);
  if (found.empty()) return std::string(answer);

  // Values found at several levels overlap; each stretch of overlapping
  // values is replaced once, escaped to the level of its first.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.begin < b.begin; });
  std::string out;
  size_t copied = 0;
  for (size_t k = 0; k < found.size();) {
    const Found& first = found[k];
    size_t end = first.end;
    for (++k; k < found.size() && found[k].begin < end; ++k) end = std::max(end, found[k].end);
    out.append(answer.substr(copied, first.begin - copied));
    out += escapedToLevel(redactedValue, first.level);
    copied = end;
  }
  out.append(answer.substr(copied));
  return out;
}

// The document path: "token" members replaced at any depth, and every text
// in the document (names too) read as the text path reads an answer. The
// values still to look into wait on a list, not on the thread's stack.
bool redactTokenDocument(json::Value& document) {
  bool changed = false;
  const auto redactString = [&changed](std::string& text) {
    std::string redacted = redactTokenText(text);
    if (redacted == text) return;
    text = std::move(redacted);
    changed = true;
  };
  std::vector<json::Value*> pending{&document};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->isObject()) {
      for (auto& [key, member] : v->members()) {
        if (equalFold(key, "token")) {
          member = json::Value("[redacted]");
          changed = true;
          continue;
        }
        redactString(key);
        pending.push_back(&member);
      }
    } else if (v->isArray()) {
      for (auto& item : v->items()) pending.push_back(&item);
    } else if (v->isString()) {
      std::string text = v->asString();
      redactString(text);
      if (text != v->asString()) *v = json::Value(std::move(text));
    }
  }
  return changed;
}

}  // namespace

std::string redactLoginTokens(std::string_view answer) {
  auto doc = json::parse(answer);
  if (!doc) return redactTokenText(answer);
  if (!redactTokenDocument(*doc)) return std::string(answer);
  return json::encode(*doc);
}

}  // namespace tw
