#include "app/winget/winget_mszip.h"

#include <gtest/gtest.h>

#include <random>

#include "support/mszip_encoder.h"

namespace tw {
namespace {

using testing::encodeMSZIP;
using testing::encodeMSZIPChunks;
using testing::mszipChunk;

// Text that compresses well but repeats across chunk borders, so a chunk
// inflated without its predecessor's dictionary fails or differs.
std::string sampleText(size_t size) {
  std::string text;
  std::mt19937 rng(7);
  while (text.size() < size) {
    text += "- v: 1." + std::to_string(rng() % 50) + "\n  rP: manifests/a/Acme/Tool/1.0/x.yaml\n";
  }
  text.resize(size);
  return text;
}

// Bytes that do not compress on their own: a chunk that repeats them can
// only refer back to them.
std::string noiseBytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 rng(seed);
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

std::string mszipFromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Made by the Windows Compression API (MSZIP, buffer mode) from "Hello,
// world!", 64,678 zero bytes and "This is some test data": two chunks, the
// second of which decodes only with the first one's output as its history.
const char kWindowsBuffer[] =
    "0a51e5c01800c102c9fc000000000000008000000000000043000000434bedc1310d00200c0030a4c03f2108816fc9121eec2384b673"
    "6756f45b27d76800000000000000000000000000000000000000000000000000000000000000f0a70748000000434bedc2c10900210c00"
    "b0553a940b080ae7437cb4fbe3ad212404000000000000000000000000000000000000000000000000000000000000785afb56c63fcf9e"
    "51332b46af7e01";

std::string windowsPlain() { return "Hello, world!" + std::string(64678, '\0') + "This is some test data"; }

TEST(WingetMSZIPTest, RoundTripsAcrossChunks) {
  for (size_t size : {size_t(1), size_t(100), size_t(32 * 1024), size_t(200 * 1024 + 17)}) {
    std::string plain = sampleText(size);
    Expected<std::string> out = decompressWingetMSZIP(encodeMSZIP(plain), 4 << 20);
    ASSERT_TRUE(out) << size << ": " << out.error().text();
    EXPECT_EQ(*out, plain) << size;
  }
}

TEST(WingetMSZIPTest, ReadsTheWindowsBufferAndChecksItsHeader) {
  const std::string real = mszipFromHex(kWindowsBuffer);
  ASSERT_EQ(real.size(), 171u);
  Expected<std::string> out = decompressWingetMSZIP(real, 4 << 20);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, windowsPlain());
  // The test encoder writes the same header, check byte 0xC1 included.
  EXPECT_EQ(encodeMSZIP(windowsPlain()).substr(0, 24), real.substr(0, 24));

  // Any header byte changed without its check byte, or the check byte itself.
  for (size_t at : {size_t(6), size_t(8), size_t(9), size_t(16), size_t(23)}) {
    std::string damaged = real;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    Expected<std::string> refused = decompressWingetMSZIP(damaged, 4 << 20);
    ASSERT_FALSE(refused) << at;
    EXPECT_EQ(refused.error().text(), "query native MSZIP output size: buffer header fails its check byte") << at;
  }
}

TEST(WingetMSZIPTest, RefusesMalformedBuffers) {
  std::string plain = sampleText(70 * 1024);
  std::string good = encodeMSZIP(plain);

  std::string badMagic = good;
  badMagic[1] = 'x';
  std::string badAlgorithm = good;
  badAlgorithm[7] = 3;
  testing::stampMSZIPCheck(badAlgorithm);
  std::string truncated = good.substr(0, good.size() - 10);
  std::string noSignature = good;
  noSignature[24 + 4] = 'X';
  std::string trailingLength = good + std::string("\x01\x00", 2);

  // 193,890 bytes declared, in six chunks of which only five are there.
  std::string total = sampleText(193890);
  std::vector<mszipChunk> fiveOfSix;
  for (size_t pos = 0; pos < 5 * 32768; pos += 32768) fiveOfSix.push_back({total.substr(pos, 32768)});
  std::string shortTotal = encodeMSZIPChunks(fiveOfSix, int64_t(total.size()));

  struct Case {
    const char* name;
    std::string data;
    size_t maximum;
    std::string message;
  };
  const Case cases[] = {
      {"short header", good.substr(0, 23), 4 << 20, "query native MSZIP output size: buffer is shorter than its header"},
      {"bad magic", badMagic, 4 << 20, "query native MSZIP output size: buffer has no MSZIP signature"},
      {"bad algorithm", badAlgorithm, 4 << 20, "query native MSZIP output size: buffer is not MSZIP compressed"},
      {"declared above the bound", good, plain.size() - 1, "native MSZIP expansion exceeds reviewed bound"},
      {"declared zero", encodeMSZIP(plain, 0), 4 << 20, "native MSZIP expansion exceeds reviewed bound"},
      // The bound is checked before allocating: an absurd size fails at once.
      {"declared huge", encodeMSZIP(plain, int64_t(1) << 62), 4 << 20, "native MSZIP expansion exceeds reviewed bound"},
      {"truncated chunk", truncated, 4 << 20, "decode native MSZIP metadata: chunk is truncated"},
      {"chunk without CK", noSignature, 4 << 20, "decode native MSZIP metadata: chunk has no CK signature"},
      {"dangling length", trailingLength, 4 << 20, "decode native MSZIP metadata: chunk length is truncated"},
      {"more output than declared", encodeMSZIP(plain, plain.size() - 5), 4 << 20,
       "decode native MSZIP metadata: chunk expands beyond its output limit"},
      {"a chunk past the declared size", encodeMSZIPChunks({{plain.substr(0, 100)}, {"x"}}, 100), 4 << 20,
       "decode native MSZIP metadata: chunks expand beyond the declared size"},
      {"header only", good.substr(0, 24), 4 << 20, "invalid native MSZIP output size"},
      {"chunks stop before the declared size", shortTotal, 4 << 20, "invalid native MSZIP output size"},
      {"one byte short of the declared size", encodeMSZIP(plain, plain.size() + 1), 4 << 20,
       "invalid native MSZIP output size"},
      // A deflate stream that breaks off is truncated however much it gave.
      {"a full chunk without its final block", encodeMSZIPChunks({{plain.substr(0, 32768), false}}), 4 << 20,
       "decode native MSZIP metadata: chunk deflate stream is truncated"},
      {"a full middle chunk without its final block",
       encodeMSZIPChunks({{plain.substr(0, 32768), false}, {plain.substr(32768, 100)}}), 4 << 20,
       "decode native MSZIP metadata: chunk deflate stream is truncated"},
      {"a short last chunk without its final block",
       encodeMSZIPChunks({{plain.substr(0, 32768)}, {plain.substr(32768, 100), false}}), 4 << 20,
       "decode native MSZIP metadata: chunk deflate stream is truncated"},
      // The chunks still expand to every declared byte: only the bytes after
      // the first chunk's final block are wrong.
      {"data after a chunk's final block",
       encodeMSZIPChunks({{plain.substr(0, 32768), true, std::string("\0", 1)}, {plain.substr(32768, 100)}}), 4 << 20,
       "decode native MSZIP metadata: chunk holds data after its deflate stream"},
  };
  for (const Case& c : cases) {
    Expected<std::string> out = decompressWingetMSZIP(c.data, c.maximum);
    ASSERT_FALSE(out) << c.name << ": " << out->size() << " bytes";
    EXPECT_EQ(out.error().text(), c.message) << c.name;
  }
}

TEST(WingetMSZIPTest, ChunkOutputIsLimitedTo32KiB) {
  // One chunk holding 40 KiB of output breaks the chunk rule.
  std::string plain = sampleText(40 * 1024);
  Expected<std::string> out = decompressWingetMSZIP(encodeMSZIP(plain, -1, 40 * 1024), 4 << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "decode native MSZIP metadata: chunk expands beyond its output limit");
}

TEST(WingetMSZIPTest, HistoryIsTheLast32KiBOfAllOutput) {
  // The last chunk repeats the second half of the first, which lies behind
  // a chunk that gives nothing or little: it refers back past its direct
  // predecessor.
  const std::string first = noiseBytes(32768, 1);
  const std::string repeat = first.substr(16384);
  struct Case {
    const char* name;
    std::vector<mszipChunk> chunks;
  };
  const Case cases[] = {
      {"an empty middle chunk", {{first}, {""}, {repeat}}},
      {"a short middle chunk", {{first}, {noiseBytes(100, 2)}, {repeat}}},
      {"two short chunks", {{first.substr(0, 20000)}, {first.substr(20000)}, {repeat}}},
  };
  for (const Case& c : cases) {
    std::string plain;
    for (const mszipChunk& chunk : c.chunks) plain += chunk.plain;
    std::string buffer = encodeMSZIPChunks(c.chunks);
    // The repeat is stored as references, not as the bytes again.
    EXPECT_LT(buffer.size(), plain.size() - 15000) << c.name;
    Expected<std::string> out = decompressWingetMSZIP(buffer, 4 << 20);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(*out, plain) << c.name;
  }

  // Without the history before it, the chunk cannot inflate.
  std::string second = mszipFromHex(kWindowsBuffer).substr(24 + 4 + 67);
  std::string alone = testing::mszipHeader(31945, 31945) + second;
  Expected<std::string> decoded = decompressWingetMSZIP(alone, 4 << 20);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(),
            "decode native MSZIP metadata: zlib inflate error -3: invalid distance too far back");
}

}  // namespace
}  // namespace tw
