// The syntax check of JSON text: a state machine fed one byte at a time that
// finds where the first value ends and words each syntax error by the byte
// that broke it, what was expected there and where ("invalid character 'x'
// looking for beginning of value at offset 4"). Building the value is left
// to the builder of json_parse.cpp, which gets only text this check has
// passed.
#include <vector>

#include "platform/format.h"
#include "platform/json_build.h"
#include "platform/json_decode.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"

namespace tw::json {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte as it appears in a syntax error: in single quotes, escaped as
// quote() escapes it, with a single quote written \' and a double quote bare.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  utf8Append(rune, c);
  std::string q = quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Scanner {
 public:
  enum Op { Continue, EndObject, EndArray, End, Fail };

  Op step(unsigned char c);
  // After the last byte: whether the input held exactly one complete value.
  bool eof();

  bool nested() const { return !stack_.empty(); }
  const std::string& error() const { return error_; }

 private:
  enum class S {
    BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, InStringEscU, Neg, One, Zero, Dot, Dot0, E, ESign, E0, Literal, Error,
  };
  // What the innermost open container expects next.
  enum Expect : char { ObjectKey, ObjectValue, ArrayValue };

  Op fail(unsigned char c, std::string_view context) {
    state_ = S::Error;
    if (error_.empty())
      error_ = format("invalid character %s %s at offset %d", quoteChar(c), context, offset_ - 1);
    return Fail;
  }
  Op push(unsigned char c, Expect e, S next) {
    stack_.push_back(e);
    state_ = next;
    if (stack_.size() > maxNestingDepth) return fail(c, "exceeded max depth");
    return Continue;
  }
  void pop() {
    stack_.pop_back();
    state_ = S::EndValue;
    if (stack_.empty()) {
      state_ = S::EndTop;
      endTop_ = true;
    }
  }

  S state_ = S::BeginValue;
  std::vector<Expect> stack_;
  bool endTop_ = false;
  std::string error_;
  // How many bytes were stepped: the offset of the next one.
  size_t offset_ = 0;
  // The literal being read (true, false, null) and how much of it is seen.
  std::string_view literal_;
  size_t literalPos_ = 0;
  int hexLeft_ = 0;
};

Scanner::Op Scanner::step(unsigned char c) {
  ++offset_;
  for (;;) {
    switch (state_) {
      case S::BeginValueOrEmpty:
        if (isSpace(c)) return Continue;
        state_ = c == ']' ? S::EndValue : S::BeginValue;
        continue;
      case S::BeginValue:
        if (isSpace(c)) return Continue;
        switch (c) {
          case '{': return push(c, ObjectKey, S::BeginStringOrEmpty);
          case '[': return push(c, ArrayValue, S::BeginValueOrEmpty);
          case '"': state_ = S::InString; return Continue;
          case '-': state_ = S::Neg; return Continue;
          case '0': state_ = S::Zero; return Continue;
          case 't': literal_ = "true"; break;
          case 'f': literal_ = "false"; break;
          case 'n': literal_ = "null"; break;
          default:
            if (c >= '1' && c <= '9') {
              state_ = S::One;
              return Continue;
            }
            return fail(c, "looking for beginning of value");
        }
        state_ = S::Literal;
        literalPos_ = 1;
        return Continue;
      case S::BeginStringOrEmpty:
        if (isSpace(c)) return Continue;
        if (c == '}') {
          stack_.back() = ObjectValue;
          state_ = S::EndValue;
          continue;
        }
        state_ = S::BeginString;
        continue;
      case S::BeginString:
        if (isSpace(c)) return Continue;
        if (c == '"') {
          state_ = S::InString;
          return Continue;
        }
        return fail(c, "looking for beginning of object key string");
      case S::EndValue:
        if (stack_.empty()) {
          state_ = S::EndTop;
          endTop_ = true;
          continue;
        }
        if (isSpace(c)) return Continue;
        switch (stack_.back()) {
          case ObjectKey:
            if (c == ':') {
              stack_.back() = ObjectValue;
              state_ = S::BeginValue;
              return Continue;
            }
            return fail(c, "after object key");
          case ObjectValue:
            if (c == ',') {
              stack_.back() = ObjectKey;
              state_ = S::BeginString;
              return Continue;
            }
            if (c == '}') {
              pop();
              return EndObject;
            }
            return fail(c, "after object key:value pair");
          case ArrayValue:
            if (c == ',') {
              state_ = S::BeginValue;
              return Continue;
            }
            if (c == ']') {
              pop();
              return EndArray;
            }
            return fail(c, "after array element");
        }
        return Continue;
      case S::EndTop:
        // The value is complete; a byte other than white space after it is
        // reported as such.
        if (!isSpace(c)) fail(c, "after top-level value");
        return End;
      case S::InString:
        if (c == '"') {
          state_ = S::EndValue;
          return Continue;
        }
        if (c == '\\') {
          state_ = S::InStringEsc;
          return Continue;
        }
        if (c < 0x20) return fail(c, "in string literal");
        return Continue;
      case S::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = S::InString;
            return Continue;
          case 'u':
            state_ = S::InStringEscU;
            hexLeft_ = 4;
            return Continue;
          default:
            return fail(c, "in string escape code");
        }
      case S::InStringEscU:
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) state_ = S::InString;
        return Continue;
      case S::Neg:
        if (c == '0') {
          state_ = S::Zero;
          return Continue;
        }
        if (c >= '1' && c <= '9') {
          state_ = S::One;
          return Continue;
        }
        return fail(c, "in numeric literal");
      case S::One:
        if (isDigit(c)) return Continue;
        state_ = S::Zero;
        continue;
      case S::Zero:
        if (c == '.') {
          state_ = S::Dot;
          return Continue;
        }
        if (c == 'e' || c == 'E') {
          state_ = S::E;
          return Continue;
        }
        state_ = S::EndValue;
        continue;
      case S::Dot:
        if (isDigit(c)) {
          state_ = S::Dot0;
          return Continue;
        }
        return fail(c, "after decimal point in numeric literal");
      case S::Dot0:
        if (isDigit(c)) return Continue;
        if (c == 'e' || c == 'E') {
          state_ = S::E;
          return Continue;
        }
        state_ = S::EndValue;
        continue;
      case S::E:
        if (c == '+' || c == '-') {
          state_ = S::ESign;
          return Continue;
        }
        state_ = S::ESign;
        continue;
      case S::ESign:
        if (isDigit(c)) {
          state_ = S::E0;
          return Continue;
        }
        return fail(c, "in exponent of numeric literal");
      case S::E0:
        if (isDigit(c)) return Continue;
        state_ = S::EndValue;
        continue;
      case S::Literal: {
        char want = literal_[literalPos_];
        if (c != static_cast<unsigned char>(want)) {
          return fail(c, format("in literal %s (expecting %s)", literal_, quoteChar(want)));
        }
        if (++literalPos_ == literal_.size()) state_ = S::EndValue;
        return Continue;
      }
      case S::Error:
        return Fail;
    }
  }
}

bool Scanner::eof() {
  if (state_ == S::Error) return false;
  if (endTop_) return true;
  step(' ');
  if (endTop_ && state_ != S::Error) return true;
  if (error_.empty()) error_ = "unexpected end of JSON input";
  return false;
}

}  // namespace

bool onlyWhiteSpace(std::string_view text) {
  for (char c : text)
    if (!isSpace(static_cast<unsigned char>(c))) return false;
  return true;
}

namespace {

// The syntax check of the whole text, then the build; with `ctx`, both stop
// at the context's end.
Expected<Value> parseWholeDocument(std::string_view text, const Context* ctx) {
  Scanner scanner;
  constexpr size_t stride = 1 << 16;
  for (size_t at = 0; at < text.size(); at += stride) {
    if (ctx && ctx->done()) return ctx->err();
    for (char c : text.substr(at, stride)) {
      if (scanner.step(static_cast<unsigned char>(c)) == Scanner::Fail) return newError(scanner.error());
    }
  }
  if (!scanner.eof()) return newError(scanner.error());
  return buildCheckedValue(text, ctx);
}

}  // namespace

Expected<Value> parseDocument(std::string_view text) { return parseWholeDocument(text, nullptr); }

Expected<Value> parseDocument(const Context& ctx, std::string_view text) { return parseWholeDocument(text, &ctx); }

Expected<Value> parse(std::string_view text) {
  // Files that Windows tools write (Scoop's manifests under Windows
  // PowerShell 5.1 among them) may begin with a UTF-8 byte-order mark.
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  return parseDocument(text);
}

Expected<Value> parseFirstValue(std::string_view text, std::string_view* rest) {
  Scanner scanner;
  size_t end = std::string_view::npos;
  for (size_t i = 0; i < text.size() && end == std::string_view::npos; ++i) {
    switch (scanner.step(static_cast<unsigned char>(text[i]))) {
      case Scanner::End: end = i; break;  // the byte after the value
      case Scanner::EndObject:
      case Scanner::EndArray:
        if (!scanner.nested()) end = i + 1;
        break;
      case Scanner::Fail: return newError(scanner.error());
      case Scanner::Continue: break;
    }
  }
  if (end == std::string_view::npos) {
    if (scanner.step(' ') != Scanner::End) return newError(onlyWhiteSpace(text) ? "EOF" : "unexpected EOF");
    end = text.size();
  }
  if (rest) *rest = text.substr(end);
  return buildCheckedValue(text.substr(0, end));
}

struct FirstValueReader::State {
  Scanner scanner;
  std::string text;
  bool done = false;
};

FirstValueReader::FirstValueReader() : state_(std::make_unique<State>()) {}

FirstValueReader::~FirstValueReader() = default;

bool FirstValueReader::feed(std::string_view piece) {
  State& s = *state_;
  for (size_t i = 0; i < piece.size() && !s.done; ++i) {
    // The byte that ends the value is kept: after a number or a literal it
    // is the one after the value, which parseFirstValue needs to see.
    s.text += piece[i];
    switch (s.scanner.step(static_cast<unsigned char>(piece[i]))) {
      case Scanner::End:
      case Scanner::Fail: s.done = true; break;
      case Scanner::EndObject:
      case Scanner::EndArray: s.done = !s.scanner.nested(); break;
      case Scanner::Continue: break;
    }
  }
  return s.done;
}

Expected<Value> FirstValueReader::finish() { return parseFirstValue(state_->text, nullptr); }

}  // namespace tw::json
