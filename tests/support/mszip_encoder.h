// A small MSZIP encoder for tests: zlib raw deflate over chunks of at most
// 32 KiB, each compressed with the previous chunk as its preset dictionary.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::testing {

inline void appendLE(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One chunk's raw deflate stream.
inline std::string deflateChunk(std::string_view input, std::string_view dictionary) {
  z_stream s{};
  deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (!dictionary.empty()) {
    deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  }
  std::string out(deflateBound(&s, input.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.avail_in = static_cast<uInt>(input.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

// The MSZIP buffer of `plain`; `declared` overrides the header's total size.
inline std::string encodeMSZIP(std::string_view plain, int64_t declared = -1, size_t chunkSize = 32 * 1024) {
  std::string out("\x0A\x51\xE5\xC0\x18\x00", 6);
  out.push_back('\0');  // check byte
  out.push_back('\x02');
  appendLE(out, declared >= 0 ? uint64_t(declared) : plain.size(), 8);
  appendLE(out, std::min(plain.size(), chunkSize), 8);
  std::string_view previous;
  for (size_t pos = 0; pos < plain.size(); pos += chunkSize) {
    std::string_view piece = plain.substr(pos, chunkSize);
    std::string stream = deflateChunk(piece, previous);
    appendLE(out, stream.size() + 2, 4);
    out += "CK";
    out += stream;
    previous = piece;
  }
  return out;
}

}  // namespace tw::testing
