/*
 * Decides when "playwright install" is routed and builds the playwright profile. A routed run gets
 * PLAYWRIGHT_DOWNLOAD_HOST pointed at the gateway host, and the plan note says which case applies.
 * customDownloadHost is checked before the arguments, so a host the user set always keeps the
 * command native.
 */
#include "app/tools/adapters/playwright_command.h"

#include <array>
#include <cstdlib>

#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "platform/strings.h"

namespace tw {

namespace {

// An empty value counts as unset here. The composer adapter's presence test is different: there an
// empty variable still blocks.
bool nonEmpty(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  return value && *value;
}

// Any download host of the user's, set directly or as npm configuration.
bool customDownloadHost() {
  static constexpr std::array<const char*, 4> names = {
      "PLAYWRIGHT_DOWNLOAD_HOST", "PLAYWRIGHT_CHROMIUM_DOWNLOAD_HOST", "PLAYWRIGHT_FIREFOX_DOWNLOAD_HOST",
      "PLAYWRIGHT_WEBKIT_DOWNLOAD_HOST"};
  for (const char* name : names) {
    // Each name is also checked in two npm forms. For example, PLAYWRIGHT_DOWNLOAD_HOST is also
    // looked up as npm_config_playwright_download_host and
    // npm_package_config_playwright_download_host.
    std::string lower = toLower(name);
    if (nonEmpty(name) || nonEmpty("npm_config_" + lower) || nonEmpty("npm_package_config_" + lower)) return true;
  }
  return false;
}

}  // namespace

bool playwrightCommandNeedsGateway(const std::vector<std::string>& args) {
  if (customDownloadHost()) return false;
  if (args.empty() || args.front() != "install") return false;
  // Every argument after "install" is scanned, not only leading ones. Browser names such as
  // "chromium" pass, and any one of the four listed flags keeps the run native.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "--list" || a == "--dry-run") return false;
  }
  return true;
}

constexpr std::string_view browserNote =
    "Browser archives use Tarnwick. npm package acquisition, OS dependency installation, browser tests and custom "
    "download hosts keep their native destinations.";
constexpr std::string_view playwrightNativeNote =
    "Local operations or configured custom download hosts are preserved; the native Playwright CLI chooses its "
    "destinations.";

toolProfile playwrightProfile() {
  toolProfile p;
  p.Executable = "playwright";
  p.RequiredCapabilities = {"download-gateway.v1", "route.playwright.v1"};
  p.NeedsGateway = playwrightCommandNeedsGateway;
  p.SkipLocalConfiguration = true;
  p.Environment = [](const std::string& port) {
    return std::map<std::string, std::string>{{"PLAYWRIGHT_DOWNLOAD_HOST", toolGatewayURL(playwrightGatewayHost, port)}};
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {std::string(publicPlaywrightDownloadOrigin) + "/<path>", toolGatewayURL(playwrightGatewayHost, port, "/<path>")},
    };
  };
  p.IntegrityVerification = "tool_default";
  // The plan's notes are replaced, not extended, with exactly one note chosen by the routing
  // decision.
  p.AdjustPlan = [](const std::vector<std::string>&, bool& need, toolExecutionPlan& plan) {
    plan.Notes = {std::string(need ? browserNote : playwrightNativeNote)};
  };
  p.RelayTargetVariables = {"PLAYWRIGHT_DOWNLOAD_HOST"};
  return p;
}

}  // namespace tw
