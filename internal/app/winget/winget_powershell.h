// How the WinGet workflows hand their embedded scripts to Windows PowerShell.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The value that follows "-EncodedCommand": the script as UTF-16 code units
// in little-endian order, then standard padded Base64. Invalid UTF-8 bytes
// become U+FFFD each.
std::string wingetEncodedPowerShell(std::string_view script);

}  // namespace tw
