#include "platform/chunked_body.h"

#include <algorithm>

namespace tw::http {
namespace {

// A chunk-size line, extensions and line end included, is at most this long
// (Go's client holds its chunk lines to the same).
constexpr std::size_t chunkLineLimit = 4096;
// Framing bytes beyond what the data pays for (Go's rule).
constexpr std::int64_t chunkExcessLimit = 16 * 1024;

bool chunkTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int chunkHexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool chunkBlank(char c) { return c == ' ' || c == '\t'; }

void skipChunkBlanks(std::string_view& s) {
  while (!s.empty() && chunkBlank(s.front())) s.remove_prefix(1);
}

// A token at the start of `s`, taken off it; false when there is none.
bool takeChunkToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && chunkTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  s.remove_prefix(n);
  return n > 0;
}

// A quoted string at the start of `s`, taken off it.
bool takeChunkQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 && c != '\t') return false;
      if (c == 0x7f) return false;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return false;
}

// The extensions after a chunk size and the blanks after them, from the
// first ";".
bool validChunkExtensions(std::string_view s) {
  for (;;) {
    skipChunkBlanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skipChunkBlanks(s);
    if (!takeChunkToken(s)) return false;
    std::string_view rest = s;
    skipChunkBlanks(rest);
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    skipChunkBlanks(rest);
    if (!takeChunkToken(rest) && !takeChunkQuoted(rest)) return false;
    s = rest;
  }
}

Error invalidChunkLength() { return newError("invalid byte in chunk length"); }
Error malformedChunks() { return newError("malformed chunked encoding"); }

}  // namespace

Error ChunkedBody::fail(Error err) {
  state_ = State::failed;
  failure_ = err;
  return err;
}

Error ChunkedBody::takeSizeLine() {
  std::string_view line = line_;
  if (line.size() < 2 || line[line.size() - 2] != '\r') return fail(malformedChunks());
  line.remove_suffix(2);
  excess_ += static_cast<std::int64_t>(line.size()) + 2;
  size_t digits = 0;
  std::uint64_t size = 0;
  for (; digits < line.size(); ++digits) {
    int v = chunkHexValue(static_cast<unsigned char>(line[digits]));
    if (v < 0) break;
    if (digits == 16) return fail(newError("http chunk length too large"));
    size = size * 16 + static_cast<unsigned>(v);
  }
  if (digits == 0) return fail(line.empty() ? newError("empty hex number for chunk length") : invalidChunkLength());
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return fail(newError("http chunk length too large"));
  std::string_view rest = line.substr(digits);
  skipChunkBlanks(rest);
  if (!rest.empty() && rest.front() != ';') return fail(invalidChunkLength());
  if (!validChunkExtensions(rest)) return fail(newError("invalid chunk extension"));
  std::uint64_t paid = 16 + 2 * std::min<std::uint64_t>(size, INT64_MAX / 4);
  excess_ = paid >= static_cast<std::uint64_t>(excess_) ? 0 : excess_ - static_cast<std::int64_t>(paid);
  if (excess_ > chunkExcessLimit) return fail(newError("chunked encoding contains too much non-data"));
  line_.clear();
  left_ = size;
  state_ = size == 0 ? State::trailer : State::data;
  return Error();
}

Error ChunkedBody::takeTrailerLine() {
  std::string_view line = line_;
  if (line.size() < 2 || line[line.size() - 2] != '\r') return fail(malformedChunks());
  line.remove_suffix(2);
  if (line.empty()) {
    state_ = State::done;
  } else if (chunkBlank(line.front())) {
    // A folded line continues the field before it.
    if (!trailerFieldSeen_) return fail(newError("malformed trailer field in response"));
  } else {
    std::string_view name = line.substr(0, line.find(':'));
    if (name.size() == line.size() || !takeChunkToken(name) || !name.empty())
      return fail(newError("malformed trailer field in response"));
    trailerFieldSeen_ = true;
  }
  line_.clear();
  return Error();
}

Error ChunkedBody::feed(std::string_view raw, const std::function<Error(std::string_view)>& out) {
  while (!raw.empty()) {
    switch (state_) {
      case State::failed:
        return failure_;
      case State::done:
        return Error();
      case State::data: {
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(left_, raw.size()));
        left_ -= n;
        if (left_ == 0) state_ = State::dataCR;
        if (Error err = out(raw.substr(0, n))) return fail(err);
        raw.remove_prefix(n);
        break;
      }
      case State::dataCR:
      case State::dataLF: {
        char want = state_ == State::dataCR ? '\r' : '\n';
        if (raw.front() != want) return fail(malformedChunks());
        raw.remove_prefix(1);
        state_ = state_ == State::dataCR ? State::dataLF : State::size;
        break;
      }
      case State::size:
      case State::trailer: {
        size_t lf = raw.find('\n');
        size_t take = lf == std::string_view::npos ? raw.size() : lf + 1;
        if (state_ == State::size) {
          if (line_.size() + take > chunkLineLimit) return fail(newError("chunk size line too long"));
        } else {
          trailerBytes_ += take;
          if (trailerBytes_ > trailerBudget_) return fail(overBudget_);
        }
        line_.append(raw.substr(0, take));
        raw.remove_prefix(take);
        if (lf == std::string_view::npos) break;
        if (Error err = state_ == State::size ? takeSizeLine() : takeTrailerLine()) return err;
        break;
      }
    }
  }
  return state_ == State::failed ? failure_ : Error();
}

}  // namespace tw::http
