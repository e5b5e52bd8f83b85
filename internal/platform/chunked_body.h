// The chunked transfer coding of a response body, decoded from the bytes
// as they arrive (libcurl hands them over raw: curl_request.h).
//
// The framing is read as RFC 9112 writes it, and what the common clients
// refuse is refused:
//   chunk       = chunk-size *( BWS ";" BWS name [ BWS "=" BWS value ] ) OWS CRLF
//                 chunk-data CRLF
//   chunk-size  = 1 to 16 hexadecimal digits, within 63 bits
//   last-chunk  = a size of 0, then trailer fields and an empty line
// Names and unquoted values are tokens, quoted values quoted strings; every
// line ends with CR LF. Signs, blanks inside or before a size, "0x", a bare
// LF, anything but CR LF after the data and a trailer line that is no field
// (or holds a CR before its end) fail. As Go's client does, the bytes of framing beyond 16 per chunk and
// twice the chunk's data are counted, and more than 16 KiB of them fail: a
// peer cannot send extensions without end. The trailer fields are held to
// the budget the caller gives (what is left of the head's), and each
// trailer line to what libcurl, which follows the chunks as well, holds of
// one (4095 bytes with its line end), with the same message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tw::http {

class ChunkedBody {
 public:
  // `trailerBudget` bytes of trailer fields (their line ends included) are
  // taken; one more fails with `overBudget`.
  ChunkedBody(std::size_t trailerBudget, Error overBudget)
      : trailerBudget_(trailerBudget), overBudget_(std::move(overBudget)) {}

  // Decodes `raw`, handing its data to `out` in one call, whatever the
  // number of chunks it holds (none when it holds no data); the framing's
  // first failure, or the error of `out`, ends the body (later calls give
  // it again), and the data before such a failure still goes to `out`
  // first. Bytes after the body's end are not looked at. The work is
  // linear in `raw`, and nothing is allocated per chunk: data split by
  // framing is gathered in a buffer that keeps its room.
  Error feed(std::string_view raw, const std::function<Error(std::string_view)>& out);

  // The last chunk and the empty line after the trailers have arrived.
  bool complete() const { return state_ == State::done; }
  // The trailers passed their budget.
  bool overBudget() const { return state_ == State::failed && failure_ == overBudget_; }

 private:
  enum class State { size, data, dataCR, dataLF, trailer, done, failed };
  template <class Data>
  Error decode(std::string_view raw, Data&& data);
  bool takePlainSizeLine(std::string_view& raw);
  Error takeLine(std::string_view& raw);
  Error startChunk(std::uint64_t size, std::size_t lineBytes);
  Error takeSizeLine(std::string_view line);
  Error takeTrailerLine(std::string_view line);
  Error fail(Error err);

  State state_ = State::size;
  std::string line_;          // a line that began in an earlier delivery, up to its LF
  std::string gathered_;      // the data of one delivery that framing split
  std::uint64_t left_ = 0;    // data bytes of the current chunk still to come
  std::int64_t excess_ = 0;   // framing bytes beyond what the data pays for
  bool trailerFieldSeen_ = false;
  std::size_t trailerBudget_;
  std::size_t trailerBytes_ = 0;
  Error overBudget_;
  Error failure_;
};

}  // namespace tw::http
