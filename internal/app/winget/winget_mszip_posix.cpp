// MSZIP buffer expansion on zlib.
//
// The buffer begins with a 24-byte header: the six signature bytes, a check
// byte, the algorithm byte (2 for MSZIP), the total output size and the
// first chunk's output size, both little-endian 64-bit integers. The check
// byte is the low byte of the CRC-32 of the header's other 23 bytes (the
// signature, then the 17 bytes after the check byte). Chunks follow, each a
// little-endian 32-bit length counting what follows it, the bytes "CK" and a
// raw deflate stream, ending in its final block, of at most 32 KiB of
// output. The deflate history runs across chunks: each is inflated with the
// last 32 KiB of everything expanded before it as its preset dictionary. The
// chunks together expand to exactly the total output size.
#include "app/winget/winget_mszip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "platform/format.h"

namespace tw {
namespace {

constexpr size_t kHeaderSize = 24;
constexpr size_t kCheckByte = 6;
constexpr unsigned char kAlgorithmMSZIP = 2;
constexpr size_t kChunkOutputLimit = 32 * 1024;
// The deflate window: how far back a chunk may refer.
constexpr size_t kHistory = 32 * 1024;

uint64_t readLE(std::string_view data, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint64_t(static_cast<unsigned char>(data[offset + i])) << (8 * i);
  }
  return value;
}

unsigned char headerCheck(std::string_view header) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(kCheckByte));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(header.data() + kCheckByte + 1),
              static_cast<uInt>(kHeaderSize - kCheckByte - 1));
  return static_cast<unsigned char>(crc & 0xFF);
}

// One raw-inflate stream, released on every way out.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }

  Error init() {
    int rc = inflateInit2(&stream_, -MAX_WBITS);
    if (rc != Z_OK) return newError(format("zlib inflateInit2 error %d", rc));
    ready_ = true;
    return Error();
  }

  // Inflates one chunk's deflate stream into out[0, capacity) with `dictionary`
  // preset; gives the number of bytes written.
  Expected<size_t> chunk(std::string_view input, std::string_view dictionary, char* out, size_t capacity) {
    inflateReset(&stream_);
    if (!dictionary.empty()) {
      int rc = inflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(dictionary.data()),
                                    static_cast<uInt>(dictionary.size()));
      if (rc != Z_OK) return newError(format("zlib dictionary error %d", rc));
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(capacity);
    int rc = inflate(&stream_, Z_FINISH);
    size_t written = capacity - stream_.avail_out;
    if (rc == Z_BUF_ERROR && stream_.avail_out == 0) {
      // The output is full and the stream has not ended: one more byte of
      // room tells a stream that goes on from one that breaks off here.
      unsigned char spare = 0;
      stream_.next_out = &spare;
      stream_.avail_out = 1;
      rc = inflate(&stream_, Z_FINISH);
      if (stream_.avail_out == 0) return newError("chunk expands beyond its output limit");
    }
    if (rc == Z_STREAM_END) {
      if (stream_.avail_in != 0) return newError("chunk holds data after its deflate stream");
      return written;
    }
    if (rc == Z_BUF_ERROR || rc == Z_OK) return newError("chunk deflate stream is truncated");
    return newError(format("zlib inflate error %d%s%s", rc, stream_.msg ? ": " : "",
                           stream_.msg ? stream_.msg : ""));
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Reads the header; gives the declared output size.
Expected<uint64_t> declaredSize(std::string_view data) {
  if (data.size() < kHeaderSize) return newError("buffer is shorter than its header");
  if (!hasWingetMSZIPSignature(data)) return newError("buffer has no MSZIP signature");
  if (static_cast<unsigned char>(data[kCheckByte]) != headerCheck(data.substr(0, kHeaderSize))) {
    return newError("buffer header fails its check byte");
  }
  if (static_cast<unsigned char>(data[7]) != kAlgorithmMSZIP) return newError("buffer is not MSZIP compressed");
  return readLE(data, 8, 8);
}

// Inflates every chunk into `out`; gives the number of bytes written.
Expected<size_t> inflateChunks(Inflater& inflater, std::string_view data, std::string& out) {
  size_t pos = kHeaderSize;
  size_t written = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return newError("chunk length is truncated");
    uint64_t length = readLE(data, pos, 4);
    pos += 4;
    if (length > data.size() - pos) return newError("chunk is truncated");
    if (length < 2 || data.compare(pos, 2, "CK") != 0) return newError("chunk has no CK signature");
    std::string_view stream = data.substr(pos + 2, length - 2);
    pos += length;
    size_t capacity = std::min(kChunkOutputLimit, out.size() - written);
    if (capacity == 0) return newError("chunks expand beyond the declared size");
    size_t history = std::min(written, kHistory);
    std::string_view dictionary(out.data() + written - history, history);
    Expected<size_t> n = inflater.chunk(stream, dictionary, out.data() + written, capacity);
    if (!n) return n.error();
    written += *n;
  }
  return written;
}

}  // namespace

Expected<std::string> decompressWingetMSZIP(std::string_view data, size_t maximum) {
  Expected<uint64_t> size = declaredSize(data);
  if (!size) return errorf("query native MSZIP output size: %v", size.error());
  if (*size == 0 || *size > maximum) return newError("native MSZIP expansion exceeds reviewed bound");
  Inflater inflater;
  if (Error err = inflater.init()) return errorf("create native MSZIP decoder: %w", err);
  std::string out(static_cast<size_t>(*size), '\0');
  Expected<size_t> written = inflateChunks(inflater, data, out);
  if (!written) return errorf("decode native MSZIP metadata: %w", written.error());
  // Chunks that stop short of the declared size leave a buffer that was cut.
  if (*written != out.size()) return newError("invalid native MSZIP output size");
  return out;
}

}  // namespace tw
