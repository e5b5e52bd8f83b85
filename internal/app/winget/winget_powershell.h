// How the WinGet workflows hand their embedded scripts to Windows PowerShell.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The scripts, embedded from winget_catalog_lookup.ps1 and
// winget_source_refresh.ps1 by the build.
extern const std::string_view wingetCatalogLookupScript;
extern const std::string_view wingetSourceRefreshScript;

// The value that follows "-EncodedCommand": the script as UTF-16 code units
// in little-endian order, then standard padded Base64. Invalid UTF-8 bytes
// become U+FFFD each.
std::string wingetEncodedPowerShell(std::string_view script);

}  // namespace tw
