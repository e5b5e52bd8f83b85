// Expansion of the MSZIP buffers in which the WinGet source publishes its
// version data. The Windows build uses the system's cabinet decompressor;
// other builds inflate the "CK" chunks with zlib (winget_mszip_posix.cpp).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tw {

// The first six bytes of every such buffer.
inline constexpr unsigned char wingetMSZIPSignature[6] = {0x0A, 0x51, 0xE5, 0xC0, 0x18, 0x00};

// Whether `data` begins with the signature: bytes without it are no MSZIP
// buffer at all, whatever else is wrong with them.
inline bool hasWingetMSZIPSignature(std::string_view data) {
  return data.size() >= sizeof wingetMSZIPSignature &&
         std::memcmp(data.data(), wingetMSZIPSignature, sizeof wingetMSZIPSignature) == 0;
}

// Expands an MSZIP buffer whose declared output holds 1 to `maximum` bytes
// and whose chunks expand to exactly that many. The declared size is checked
// against `maximum` before anything is allocated. The caller never passes
// empty input.
Expected<std::string> decompressWingetMSZIP(std::string_view data, size_t maximum);

}  // namespace tw
