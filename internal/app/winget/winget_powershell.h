// How the WinGet workflows hand their embedded scripts to Windows PowerShell:
// as an encoded command, every value in the environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace tw {

class wingetCaptureRunner;

// The scripts, embedded from winget_catalog_lookup.ps1 and
// winget_source_refresh.ps1 by the build.
extern const std::string_view wingetCatalogLookupScript;
extern const std::string_view wingetSourceRefreshScript;

// The value that follows "-EncodedCommand": the script as UTF-16 code units
// in little-endian order, then standard padded Base64. Invalid UTF-8 bytes
// become U+FFFD each.
std::string wingetEncodedPowerShell(std::string_view script);

// Captures `powershell.exe -NoLogo -NoProfile -NonInteractive
// -EncodedCommand SCRIPT` with the overrides `environment`.
Error captureWingetScript(const Context& ctx, wingetCaptureRunner& runner, std::string_view script,
                          std::map<std::string, std::string> environment, std::string* out, std::string* err);

}  // namespace tw
