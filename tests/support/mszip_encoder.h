// A small MSZIP encoder for tests: zlib raw deflate over chunks of at most
// 32 KiB, each compressed with the last 32 KiB of the input before it as its
// preset dictionary, behind the 24-byte header with its check byte.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::testing {

inline void appendLE(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Sets the check byte of a buffer's header (its seventh byte) to the low
// byte of the CRC-32 of the header's other 23 bytes.
inline void stampMSZIPCheck(std::string& buffer) {
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(buffer.data()), 6);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data() + 7), 17);
  buffer[6] = static_cast<char>(crc & 0xFF);
}

// The header: signature, check byte, algorithm 2, the total output size and
// the first chunk's.
inline std::string mszipHeader(uint64_t total, uint64_t firstChunk) {
  std::string out("\x0A\x51\xE5\xC0\x18\x00", 6);
  out.push_back('\0');
  out.push_back('\x02');
  appendLE(out, total, 8);
  appendLE(out, firstChunk, 8);
  stampMSZIPCheck(out);
  return out;
}

// One chunk's raw deflate stream; with `finalBlock` false the stream is only
// flushed, so it ends without a final block.
inline std::string deflateChunk(std::string_view input, std::string_view dictionary, bool finalBlock = true) {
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
  deflate(&s, finalBlock ? Z_FINISH : Z_SYNC_FLUSH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

struct mszipChunk {
  std::string plain;
  bool finalBlock = true;
  std::string trailing = {};  // bytes after the deflate stream, inside the chunk
};

// A buffer of the given chunks in order; `declared` overrides the header's
// total size, which is otherwise the sum of the chunks.
inline std::string encodeMSZIPChunks(const std::vector<mszipChunk>& chunks, int64_t declared = -1) {
  std::string all;
  for (const mszipChunk& c : chunks) all += c.plain;
  std::string out = mszipHeader(declared >= 0 ? uint64_t(declared) : all.size(),
                                chunks.empty() ? 0 : chunks.front().plain.size());
  size_t before = 0;
  for (const mszipChunk& c : chunks) {
    size_t history = std::min(before, size_t(32 * 1024));
    const std::string body =
        deflateChunk(c.plain, std::string_view(all).substr(before - history, history), c.finalBlock) + c.trailing;
    appendLE(out, body.size() + 2, 4);
    out += "CK";
    out += body;
    before += c.plain.size();
  }
  return out;
}

// The MSZIP buffer of `plain` in chunks of `chunkSize`; `declared` overrides
// the header's total size.
inline std::string encodeMSZIP(std::string_view plain, int64_t declared = -1, size_t chunkSize = 32 * 1024) {
  std::vector<mszipChunk> chunks;
  for (size_t pos = 0; pos < plain.size(); pos += chunkSize) {
    chunks.push_back({std::string(plain.substr(pos, chunkSize))});
  }
  return encodeMSZIPChunks(chunks, declared);
}

}  // namespace tw::testing
