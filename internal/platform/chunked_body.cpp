#include "platform/chunked_body.h"

#include <algorithm>
#include <cstring>

#include "platform/http.h"

namespace tw::http {
namespace {

// A chunk-size line, extensions and line end included, is at most this long
// (Go's client holds its chunk lines to the same).
constexpr std::size_t chunkLineLimit = 4096;
// Framing bytes beyond what the data pays for (Go's rule).
constexpr std::int64_t chunkExcessLimit = 16 * 1024;
// A trailer line, its line end included, is at most this long: libcurl,
// which follows the chunks as well, holds each one with the CR LF and the
// NUL it adds in a buffer of 4 KiB, and fails a longer one as out of
// memory.
constexpr std::size_t trailerLineLimit = 4096 - 1;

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
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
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

// `line` is the whole line, its LF included.
Error ChunkedBody::takeSizeLine(std::string_view line) {
  if (line.size() < 2 || line[line.size() - 2] != '\r') return fail(malformedChunks());
  line.remove_suffix(2);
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
  if (!rest.empty()) {
    skipChunkBlanks(rest);
    if (!rest.empty() && rest.front() != ';') return fail(invalidChunkLength());
    if (!validChunkExtensions(rest)) return fail(newError("invalid chunk extension"));
  }
  return startChunk(size, line.size() + 2);
}

// A chunk of `size` bytes whose size line took `lineBytes`: its framing is
// counted against what its data pays for.
Error ChunkedBody::startChunk(std::uint64_t size, std::size_t lineBytes) {
  excess_ += static_cast<std::int64_t>(lineBytes);
  std::uint64_t paid = 16 + 2 * std::min<std::uint64_t>(size, INT64_MAX / 4);
  excess_ = paid >= static_cast<std::uint64_t>(excess_) ? 0 : excess_ - static_cast<std::int64_t>(paid);
  if (excess_ > chunkExcessLimit) return fail(newError("chunked encoding contains too much non-data"));
  left_ = size;
  state_ = size == 0 ? State::trailer : State::data;
  return Error();
}

// The common size line, digits and CR LF alone, whole at the start of `raw`:
// taken off it. False for anything else, which takeLine judges.
bool ChunkedBody::takePlainSizeLine(std::string_view& raw) {
  if (!line_.empty()) return false;
  size_t digits = 0;
  std::uint64_t size = 0;
  // Fewer than 16 digits cannot pass 63 bits.
  for (int v; digits < 15 && digits < raw.size() && (v = chunkHexValue(static_cast<unsigned char>(raw[digits]))) >= 0;
       ++digits)
    size = size * 16 + static_cast<unsigned>(v);
  if (digits == 0 || digits + 2 > raw.size() || raw[digits] != '\r' || raw[digits + 1] != '\n') return false;
  raw.remove_prefix(digits + 2);
  (void)startChunk(size, digits + 2);
  return true;
}

Error ChunkedBody::takeTrailerLine(std::string_view line) {
  if (line.size() < 2 || line[line.size() - 2] != '\r') return fail(malformedChunks());
  line.remove_suffix(2);
  // libcurl, which follows the chunks too, ends a trailer line at any CR
  // and refuses what follows one in its own words.
  if (line.find('\r') != std::string_view::npos) return fail(newError("malformed trailer field in response"));
  if (line.empty()) {
    state_ = State::done;
  } else if (chunkBlank(line.front())) {
    // A folded line continues the field before it.
    if (!trailerFieldSeen_) return fail(newError("malformed trailer field in response"));
  } else {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
      return fail(newError("malformed trailer field in response"));
    trailerFieldSeen_ = true;
  }
  return Error();
}

// A line of framing at the start of `raw` (or the rest of the one begun in
// line_), taken off `raw`: judged when its LF is there, straight from the
// delivery when all of it is, else kept in line_ for the next delivery.
Error ChunkedBody::takeLine(std::string_view& raw) {
  const bool size = state_ == State::size;
  size_t lf = raw.find('\n');
  size_t take = lf == std::string_view::npos ? raw.size() : lf + 1;
  if (size) {
    if (line_.size() + take > chunkLineLimit) return fail(newError("chunk size line too long"));
  } else {
    trailerBytes_ += take;
    // A line longer than libcurl holds is refused here, before libcurl
    // sees it, as trailers past their budget are.
    if (trailerBytes_ > trailerBudget_ || line_.size() + take > trailerLineLimit) return fail(overBudget_);
  }
  std::string_view line = raw.substr(0, take);
  raw.remove_prefix(take);
  if (lf == std::string_view::npos) {
    line_.append(line);
    return Error();
  }
  if (!line_.empty()) {
    line_.append(line);
    line = line_;
  }
  Error err = size ? takeSizeLine(line) : takeTrailerLine(line);
  line_.clear();
  return err;
}

namespace {

// The data of one delivery, handed on as one piece: the first piece is kept
// as a view of the delivery, and only when a second one follows are the
// pieces copied into `buffer`, which has room for the whole delivery (the
// data is never longer than the framing that carries it) and keeps it from
// one delivery to the next.
class gatheredData {
 public:
  gatheredData(std::string& buffer, std::size_t most) : buffer_(buffer), most_(most) {}
  void add(std::string_view piece) {
    if (!copied_) {
      if (first_.empty()) {
        first_ = piece;
        return;
      }
      if (buffer_.size() < most_) buffer_.resize(most_);
      std::memcpy(buffer_.data(), first_.data(), first_.size());
      length_ = first_.size();
      copied_ = true;
    }
    std::memcpy(buffer_.data() + length_, piece.data(), piece.size());
    length_ += piece.size();
  }
  std::string_view data() const { return copied_ ? std::string_view(buffer_.data(), length_) : first_; }

 private:
  std::string& buffer_;
  const std::size_t most_;
  std::string_view first_;
  std::size_t length_ = 0;
  bool copied_ = false;
};

}  // namespace

template <class Data>
Error ChunkedBody::decode(std::string_view raw, Data&& data) {
  while (!raw.empty()) {
    switch (state_) {
      case State::failed:
        return failure_;
      case State::done:
        return Error();
      case State::data: {
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(left_, raw.size()));
        left_ -= n;
        data(raw.substr(0, n));
        raw.remove_prefix(n);
        if (left_ == 0) state_ = State::dataCR;
        break;
      }
      case State::dataCR:
        // The line end after the data, usually whole in this delivery.
        if (raw.front() != '\r') return fail(malformedChunks());
        if (raw.size() >= 2) {
          if (raw[1] != '\n') return fail(malformedChunks());
          raw.remove_prefix(2);
          state_ = State::size;
          break;
        }
        raw.remove_prefix(1);
        state_ = State::dataLF;
        break;
      case State::dataLF:
        if (raw.front() != '\n') return fail(malformedChunks());
        raw.remove_prefix(1);
        state_ = State::size;
        break;
      case State::size:
        if (takePlainSizeLine(raw)) break;
        if (Error err = takeLine(raw)) return err;
        break;
      case State::trailer:
        if (Error err = takeLine(raw)) return err;
        break;
    }
  }
  return state_ == State::failed ? failure_ : Error();
}

Error ChunkedBody::feed(std::string_view raw, const std::function<Error(std::string_view)>& out) {
  gatheredData gathered(gathered_, raw.size());
  Error framing = decode(raw, [&](std::string_view piece) { gathered.add(piece); });
  // What came before a failure of the framing goes out too, as it would
  // have in a delivery of its own.
  if (std::string_view data = gathered.data(); !data.empty()) {
    if (Error err = out(data)) return fail(err);
  }
  return framing;
}

}  // namespace tw::http
