// Expansion of the MSZIP buffers in which the WinGet source publishes its
// version data. The Windows build uses the system's cabinet decompressor;
// other builds inflate the "CK" chunks with zlib (winget_mszip_posix.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tw {

// Expands an MSZIP buffer whose declared output holds 1 to `maximum` bytes.
// The declared size is checked against `maximum` before anything is
// allocated. The caller never passes empty input.
Expected<std::string> decompressWingetMSZIP(std::string_view data, size_t maximum);

}  // namespace tw
