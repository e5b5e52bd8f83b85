// JSON parsing on nlohmann-json's SAX interface, kept to this one file.
// The library's own error texts quote the input they stopped at, so none of
// them leaves this file: the syntax check before it words every syntax error,
// and what the library refuses beyond that gets a text of our own.
#include <nlohmann/json.hpp>

#include <new>
#include <unordered_map>

#include "platform/format.h"
#include "platform/json_build.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"

namespace tw::json {
namespace {

class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(const Context* ctx) : ctx_(ctx) {}

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t i) override { return put(Value(static_cast<long long>(i))); }
  bool number_unsigned(number_unsigned_t u) override { return put(Value(static_cast<unsigned long long>(u))); }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(static_cast<double>(d))); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return running();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception& ex) override {
    // 406: a number beyond the range of a double. The token is the number
    // just read; only its length is used, to say where it began.
    if (ex.id == 406) {
      size_t start = position >= lastToken.size() ? position - lastToken.size() : 0;
      error_ = format("json: cannot unmarshal number at offset %d into Go value of type float64", start);
    } else {
      error_ = format("invalid JSON at offset %d", position);
    }
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  // The context's end, when it stopped the build.
  const Error& stopped() const { return stopped_; }

 private:
  // An open container. An object's members are found by key through
  // `index` once it has more than a few, so a repeated key is judged in
  // constant time and building stays linear in the number of members.
  struct Frame {
    Value value;
    std::string key;
    std::unordered_map<std::string, size_t> index;
  };
  static constexpr size_t linearMembers = 16;

  bool open(Value container) {
    if (stack_.size() >= maxNestingDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  // The context is asked once every so many members and items.
  bool running() {
    if (!ctx_ || ++events_ % 4096 != 0) return true;
    stopped_ = ctx_->err();
    return !stopped_;
  }

  bool put(Value v) {
    if (!running()) return false;
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.isArray()) {
      top.value.push(std::move(v));
    } else {
      putMember(top, std::move(v));
    }
    return true;
  }

  // A repeated key keeps its first place and its last value.
  static void putMember(Frame& top, Value v) {
    std::vector<Value::Member>& members = top.value.members();
    if (top.index.empty() && members.size() < linearMembers) {
      for (auto& m : members) {
        if (m.first == top.key) {
          m.second = std::move(v);
          return;
        }
      }
      members.emplace_back(std::move(top.key), std::move(v));
      if (members.size() == linearMembers) {
        for (size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
      }
      return;
    }
    auto [at, added] = top.index.try_emplace(top.key, members.size());
    if (!added) {
      members[at->second].second = std::move(v);
      return;
    }
    members.emplace_back(std::move(top.key), std::move(v));
  }

  bool close() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  const Context* ctx_;
  size_t events_ = 0;
  Error stopped_;
  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

bool jsonHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The four hexadecimal digits at `text[i]`, or -1.
int jsonHexQuad(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = text[k];
    if (!jsonHexDigit(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool jsonHighSurrogate(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool jsonLowSurrogate(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

// The text with what Go reads as U+FFFD written as U+FFFD, so that the
// library, which refuses both, reads the same strings: each byte of invalid
// UTF-8 (after the syntax check these stand inside strings only) and each
// \u escape of a surrogate half without its partner. False when nothing
// needed changing; `out` is written only from the first change on, so a text
// that needs none is not copied.
bool replaceAsGoReads(std::string_view text, std::string& out) {
  bool changed = false;
  bool inString = false;
  // Up to `i` the text stands as it is; `out` holds it from the first change.
  auto keep = [&](size_t i, size_t n) {
    if (changed) out.append(text.substr(i, n));
  };
  auto replace = [&](size_t i, std::string_view with) {
    if (!changed) {
      out.reserve(text.size() + 16);
      out.assign(text.substr(0, i));
      changed = true;
    }
    out.append(with);
  };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t rune;
      size_t size;
      if (utf8Decode(text.substr(i), rune, size)) {
        keep(i, size);
      } else {
        replace(i, "\xef\xbf\xbd");
      }
      i += size;
      continue;
    }
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\' && i + 1 < text.size()) {
      int v = text[i + 1] == 'u' ? jsonHexQuad(text, i + 2) : -1;
      const bool paired = v >= 0 && jsonHighSurrogate(v) && i + 8 <= text.size() &&
                          text.substr(i + 6, 2) == "\\u" && jsonLowSurrogate(jsonHexQuad(text, i + 8));
      if (paired) {
        keep(i, 12);
        i += 12;
        continue;
      }
      if (v >= 0 && (jsonHighSurrogate(v) || jsonLowSurrogate(v))) {
        replace(i, "\\ufffd");
        i += 6;
        continue;
      }
      keep(i, 2);
      i += 2;
      continue;
    }
    keep(i, 1);
    ++i;
  }
  return changed;
}

}  // namespace

Expected<Value> buildCheckedValue(std::string_view text, const Context* ctx) {
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // accept whatever follows it. The syntax check refuses a raw NUL wherever
  // it stands; this holds the bound should anything call past it.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return errorf("invalid character '\\x00' at offset %d", nul);
  }
  std::string replaced;
  if (replaceAsGoReads(text, replaced)) text = replaced;
  Builder builder(ctx);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::bad_alloc&) {
    return newError("invalid JSON: out of memory");
  } catch (const std::exception&) {
    return newError("invalid JSON");
  }
  if (!ok) {
    if (builder.stopped()) return builder.stopped();
    std::string detail = builder.error();
    if (detail.empty()) detail = "unexpected end of JSON input";
    return newError(detail);
  }
  return builder.take();
}

}  // namespace tw::json
