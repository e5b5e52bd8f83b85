/*
 * Builds the fixed table that planning reads, one row per tool word. Each row builder here starts
 * from baseProfile and then attaches the row's hooks: the gateway-need rule, the override
 * variables, the URL-replacement pairs and the version gate. The hooks that take a port receive
 * the gateway port only when a plan is made. The rows of other families come from their adapters'
 * builders. toolProfiles builds the map once in a function-local static, so every lookup sees the
 * same rows. The relay-variable and capability lists are folded from those rows once, on their
 * first call.
 */
#include "app/tools/tool_profiles.h"

#include <algorithm>

#include "app/service/service_capabilities.h"
#include "app/tools/brew_local_routing.h"
#include "app/tools/adapters/cargo_command.h"
#include "app/tools/adapters/conda_command.h"
#include "app/tools/adapters/dotnet_command.h"
#include "app/tools/adapters/git_command.h"
#include "app/tools/adapters/gradle_command.h"
#include "app/tools/adapters/js_package_command.h"
#include "app/tools/adapters/maven_command.h"
#include "app/tools/adapters/npx_command.h"
#include "app/tools/adapters/php_ruby_command.h"
#include "app/tools/adapters/playwright_command.h"
#include "app/tools/adapters/rustup_command.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"

namespace tw {

namespace {

// The fixed part of a row owned here; the capability list and the hooks
// follow in the row's builder.
toolProfile baseProfile(std::string executable, bool skipLocalConfiguration, std::string minimumVersion,
                        std::vector<std::string> capabilities) {
  // Every row built here starts with integrity "tool_default"; only the mise row overrides it,
  // with "sha256_preserved".
  toolProfile p;
  p.Executable = std::move(executable);
  p.SkipLocalConfiguration = skipLocalConfiguration;
  p.IntegrityVerification = "tool_default";
  // An empty minimumVersion, as for npm, go, pip and uv, means the row has no version gate.
  p.MinimumVersion = std::move(minimumVersion);
  p.RequiredCapabilities = std::move(capabilities);
  return p;
}

// Wraps toolGatewayURL so the hooks stay short; with the default empty path it gives the gateway
// host's base URL for the port, as npm_config_registry and GOPROXY use.
std::string url(std::string_view host, const std::string& port, std::string_view path = "") {
  return toolGatewayURL(host, port, path);
}

// Plain concatenation with no separator added, so every path passed here begins with "/";
// placeholders such as "<owner>" stay literal text because the pairs are only displayed.
std::string origin(std::string_view publicOrigin, std::string_view path) {
  std::string out(publicOrigin);
  out += path;
  return out;
}

// git skips local configuration and is routed by its own need rule and ConfigureCommand rather
// than by override variables; its doctor probe is "fetch" instead of the default "install".
toolProfile gitProfile() {
  toolProfile p = baseProfile("git", true, "2.37.0", {"route.git-github.v1"});
  p.NeedsGateway = gitCommandNeedsGateway;
  p.ConfigureCommand = configureGitCommand;
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {origin(publicGitHubOrigin, "/<owner>/<repo>"), url(githubGatewayHost, port, "/<owner>/<repo>")},
    };
  };
  p.CheckVersion = ensureSupportedGitVersion;
  p.DoctorArguments = {"fetch"};
  return p;
}

// npm is routed by one override variable that points at the gateway host's base URL. The same
// variable is listed for the relay, so the relay pins the address it carries.
toolProfile npmProfile() {
  toolProfile p = baseProfile("npm", false, "", {"download-gateway.v1", "route.npm.v1"});
  p.Environment = [](const std::string& port) {
    return std::map<std::string, std::string>{{"npm_config_registry", url(npmGatewayHost, port)}};
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {origin(publicNpmRegistryOrigin, "/<path>"), url(npmGatewayHost, port, "/<path>")},
    };
  };
  p.RelayTargetVariables = {"npm_config_registry"};
  return p;
}

toolProfile goProfile() {
  toolProfile p = baseProfile("go", false, "", {"download-gateway.v1", "route.golang.v1"});
  p.Environment = [](const std::string& port) {
    // GOPROXY is a comma list, so the Go toolchain tries the gateway first and fetches directly
    // only when the gateway answers not found or gone.
    return std::map<std::string, std::string>{{"GOPROXY", url(goModuleGatewayHost, port) + ",direct"}};
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {"Go module proxy requests", url(goModuleGatewayHost, port, "/<path>")},
    };
  };
  p.RelayTargetVariables = {"GOPROXY"};
  return p;
}

// Shared by pip and uv. Both point their index variable at the gateway's "/simple/" path, so they
// explain the rewrite the same way.
std::vector<toolURLReplacement> pythonIndexReplacements(const std::string& port) {
  return {{"Python package index requests", url(pypiGatewayHost, port, "/simple/<path>")}};
}

toolProfile pipProfile() {
  toolProfile p = baseProfile("pip", false, "", {"download-gateway.v1", "route.pypi.v1"});
  p.Environment = [](const std::string& port) {
    return std::map<std::string, std::string>{{"PIP_INDEX_URL", url(pypiGatewayHost, port, "/simple/")}};
  };
  p.URLReplacements = pythonIndexReplacements;
  p.RelayTargetVariables = {"PIP_INDEX_URL"};
  return p;
}

toolProfile uvProfile() {
  toolProfile p = baseProfile("uv", false, "", {"download-gateway.v1", "route.pypi.v1"});
  p.Environment = [](const std::string& port) {
    return std::map<std::string, std::string>{{"UV_DEFAULT_INDEX", url(pypiGatewayHost, port, "/simple/")}};
  };
  p.URLReplacements = pythonIndexReplacements;
  // uv's older index variable is pinned as well as the one set here.
  p.RelayTargetVariables = {"UV_INDEX_URL", "UV_DEFAULT_INDEX"};
  return p;
}

// Needs three capabilities and brew 5.0.0 or newer. HOMEBREW_BOTTLE_DOMAIN is the only override
// here set to a public origin rather than to a gateway URL.
toolProfile brewProfile() {
  toolProfile p = baseProfile("brew", false, "5.0.0",
                              {"download-gateway.v1", "route.homebrew-api.v1", "route.homebrew-bottles.v1"});
  p.Environment = [](const std::string& port) {
    return std::map<std::string, std::string>{
        {"HOMEBREW_BOTTLE_DOMAIN", origin(publicGitHubContainerRegistryOrigin, "/v2/homebrew/core")},
        {"HOMEBREW_API_DOMAIN", url(homebrewAPIGatewayHost, port)},
        {"HOMEBREW_ARTIFACT_DOMAIN", url(homebrewBottlesGatewayHost, port)},
    };
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {"Homebrew API requests", url(homebrewAPIGatewayHost, port, "/<path>")},
        {"Homebrew official OCI bottles", url(homebrewBottlesGatewayHost, port, "/v2/homebrew/core/<path>")},
    };
  };
  p.CheckVersion = ensureSupportedBrewVersion;
  return p;
}

toolProfile miseProfile() {
  toolProfile p = baseProfile("mise", false, "2026.4.23",
                              {"download-gateway.v1", "download-response-status.v1", "route.go-sdk.v1",
                               "route.github-release.v1", "route.mise-versions.v1", "route.mise-desktop-metadata.v1",
                               "route.nodejs-org.v1", "alias.node-unofficial.v1"});
  p.IntegrityVerification = "sha256_preserved";
  p.NeedsGateway = miseCommandNeedsGateway;
  // MISE_URL_REPLACEMENTS carries the whole rewrite set to mise as the single JSON line built by
  // miseURLReplacementsForPort.
  p.Environment = [](const std::string& port) {
    return std::map<std::string, std::string>{
        {"MISE_GO_DOWNLOAD_MIRROR", url(goSDKGatewayHost, port)},
        {"MISE_URL_REPLACEMENTS", miseURLReplacementsForPort(port)},
    };
  };
  // Seven pairs. The last two map whole origins with no path pattern, so every path under them is
  // rewritten.
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {origin(publicNodejsOrigin, "/dist/<tail>"), url(nodejsGatewayHost, port, "/dist/<tail>")},
        {origin(publicNodeUnofficialBuildsOrigin, "/download/release/<tail>"),
         url(nodeUnofficialGatewayHost, port, "/<tail>")},
        {origin(publicGitHubOrigin, "/<owner>/<repo>/releases/download/<tail>"),
         url(githubReleaseGatewayHost, port, "/<owner>/<repo>/releases/download/<tail>")},
        {origin(publicMiseVersionsOrigin, "/tools/<tail>"), url(miseVersionsGatewayHost, port, "/tools/<tail>")},
        {origin(publicMiseVersionsOrigin, "/data/<tail>"), url(miseVersionsGatewayHost, port, "/data/<tail>")},
        {std::string(publicGitHubAPIOrigin), url(githubAPIGatewayHost, port)},
        {std::string(publicSigstoreTUFOrigin), url(sigstoreTUFGatewayHost, port)},
    };
  };
  // Each lambda reads the replaceable function value on every call instead of capturing it. A
  // replacement made after the static table was built therefore still takes effect.
  p.CheckVersion = [](const Context& ctx) { return checkMiseVersionForTool(ctx); };
  p.DoctorCheckVersion = [](const Context& ctx) { return checkMiseVersionForDoctor(ctx); };
  return p;
}

// Registers 21 rows. pnpm, yarn and bun share one builder and differ only in the word and the
// variable names passed to it; gradle and gradlew differ only in the flag passed to gradleProfile.
std::map<std::string, toolProfile> buildToolProfiles() {
  std::map<std::string, toolProfile> rows;
  rows.emplace("git", gitProfile());
  rows.emplace("npm", npmProfile());
  rows.emplace("npx", npxProfile());
  rows.emplace("pnpm", npmCompatibleProfile("pnpm", {"pnpm_config_registry", "npm_config_registry"}));
  rows.emplace("yarn", npmCompatibleProfile("yarn", {"YARN_NPM_REGISTRY_SERVER", "YARN_REGISTRY"}));
  rows.emplace("bun", npmCompatibleProfile("bun", {"BUN_CONFIG_REGISTRY"}));
  rows.emplace("rustup", rustupProfile());
  rows.emplace("playwright", playwrightProfile());
  rows.emplace("cargo", cargoProfile());
  rows.emplace("mvn", mavenProfile());
  rows.emplace("dotnet", dotnetProfile());
  rows.emplace("gradle", gradleProfile(false));
  rows.emplace("gradlew", gradleProfile(true));
  rows.emplace("conda", condaProfile());
  rows.emplace("composer", composerProfile());
  rows.emplace("bundle", bundleProfile());
  rows.emplace("go", goProfile());
  rows.emplace("pip", pipProfile());
  rows.emplace("uv", uvProfile());
  rows.emplace("brew", brewProfile());
  rows.emplace("mise", miseProfile());
  return rows;
}

}  // namespace

const std::map<std::string, toolProfile>& toolProfiles() {
  // A function-local static is initialised once, even under concurrent first calls, and lives
  // until exit. Returned references and the pointers from findToolProfile therefore stay valid.
  static const std::map<std::string, toolProfile> rows = buildToolProfiles();
  return rows;
}

const toolProfile* findToolProfile(const std::string& word) {
  const auto& rows = toolProfiles();
  // The match is exact and case-sensitive; any other word, including an empty one, gives nullptr.
  auto it = rows.find(word);
  return it == rows.end() ? nullptr : &it->second;
}

const std::vector<std::string>& toolRelayTargetVariables() {
  // Walks the rows in ascending key order and keeps each name at its first position. A name listed
  // by two rows appears once, and uv's two names keep their listed order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [word, row] : toolProfiles()) {
      for (const std::string& name : row.RelayTargetVariables) {
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
      }
    }
    return out;
  }();
  return names;
}

const std::vector<std::string>& toolRequiredCapabilities() {
  static const std::vector<std::string> names = [] {
    std::vector<std::vector<std::string>> lists;
    // Collects each row's list in key order and leaves deduplication and ordering to
    // allToolRequiredCapabilities; the result is computed once.
    for (const auto& [word, row] : toolProfiles()) lists.push_back(row.RequiredCapabilities);
    return allToolRequiredCapabilities(lists);
  }();
  return names;
}

}  // namespace tw
