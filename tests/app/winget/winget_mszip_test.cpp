#include "app/winget/winget_mszip.h"

#include <gtest/gtest.h>

#include <random>

#include "support/mszip_encoder.h"

namespace tw {
namespace {

using testing::encodeMSZIP;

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

TEST(WingetMSZIPTest, RoundTripsAcrossChunks) {
  for (size_t size : {size_t(1), size_t(100), size_t(32 * 1024), size_t(200 * 1024 + 17)}) {
    std::string plain = sampleText(size);
    Expected<std::string> out = decompressWingetMSZIP(encodeMSZIP(plain), 4 << 20);
    ASSERT_TRUE(out) << size << ": " << out.error().text();
    EXPECT_EQ(*out, plain) << size;
  }
}

TEST(WingetMSZIPTest, RefusesMalformedBuffers) {
  std::string plain = sampleText(70 * 1024);
  std::string good = encodeMSZIP(plain);

  std::string badMagic = good;
  badMagic[1] = 'x';
  std::string badAlgorithm = good;
  badAlgorithm[7] = 3;
  std::string truncated = good.substr(0, good.size() - 10);
  std::string noSignature = good;
  noSignature[24 + 4] = 'X';
  std::string trailingLength = good + std::string("\x01\x00", 2);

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
      {"header only", good.substr(0, 24), 4 << 20, "invalid native MSZIP output size"},
  };
  for (const Case& c : cases) {
    Expected<std::string> out = decompressWingetMSZIP(c.data, c.maximum);
    ASSERT_FALSE(out) << c.name;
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

TEST(WingetMSZIPTest, ChunksNeedTheirPredecessorAsDictionary) {
  // The second chunk refers back into the first; alone, it cannot inflate.
  std::string plain = sampleText(64 * 1024);
  std::string first = plain.substr(0, 32 * 1024), second = plain.substr(32 * 1024);
  std::string stream = testing::deflateChunk(second, first);
  std::string out("\x0A\x51\xE5\xC0\x18\x00\x00\x02", 8);
  testing::appendLE(out, second.size(), 8);
  testing::appendLE(out, second.size(), 8);
  testing::appendLE(out, stream.size() + 2, 4);
  out += "CK" + stream;
  Expected<std::string> decoded = decompressWingetMSZIP(out, 4 << 20);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text().rfind("decode native MSZIP metadata: zlib inflate error", 0), 0u)
      << decoded.error().text();
}

}  // namespace
}  // namespace tw
