// The official WinGet community source: where it lives, how WinGet names it
// when it is registered, and the check of its registration.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The WinGet content-delivery host. The community source lives below it at
// "/cache"; the catalog and the source package are fetched from it.
inline constexpr std::string_view wingetCDNHost = "cdn.winget.microsoft.com";
// "https://cdn.winget.microsoft.com/cache", as `winget source export` reports it.
std::string wingetOfficialSourceURL();
// The same address ending in "/": the base of the source's relative paths.
std::string wingetSourceBaseAddress();

// The registered community source as WinGet names it.
inline constexpr std::string_view wingetOfficialSourceName = "winget";
inline constexpr std::string_view wingetOfficialSourceType = "Microsoft.PreIndexed.Package";
inline constexpr std::string_view wingetOfficialSourceIdentity = "Microsoft.Winget.Source_8wekyb3d8bbwe";

// Whether the output of `winget source export --name winget` describes the
// trusted official community source.
bool wingetSourceTrusted(std::string_view data);

}  // namespace tw
