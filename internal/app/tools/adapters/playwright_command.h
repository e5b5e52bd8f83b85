// The playwright adapter: "playwright install" fetches browser archives
// from the Playwright gateway host through PLAYWRIGHT_DOWNLOAD_HOST, unless
// the user configured a download host of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_profiles.h"

namespace tw {

// The Playwright browser download host.
inline constexpr std::string_view publicPlaywrightDownloadOrigin = "https://playwright.azureedge.net";

// True for "install" as the first argument without "-h", "--help", "--list"
// or "--dry-run" after it, while no download host is configured (the
// variables themselves and their npm configuration forms).
bool playwrightCommandNeedsGateway(const std::vector<std::string>& args);

// The playwright row of the profile table.
toolProfile playwrightProfile();

}  // namespace tw
