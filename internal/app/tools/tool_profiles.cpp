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
  toolProfile p;
  p.Executable = std::move(executable);
  p.SkipLocalConfiguration = skipLocalConfiguration;
  p.IntegrityVerification = "tool_default";
  p.MinimumVersion = std::move(minimumVersion);
  p.RequiredCapabilities = std::move(capabilities);
  return p;
}

std::string url(std::string_view host, const std::string& port, std::string_view path = "") {
  return toolGatewayURL(host, port, path);
}

std::string origin(std::string_view publicOrigin, std::string_view path) {
  std::string out(publicOrigin);
  out += path;
  return out;
}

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
  p.Environment = [](const std::string& port) {
    return std::map<std::string, std::string>{
        {"MISE_GO_DOWNLOAD_MIRROR", url(goSDKGatewayHost, port)},
        {"MISE_URL_REPLACEMENTS", miseURLReplacementsForPort(port)},
    };
  };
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
  p.CheckVersion = [](const Context& ctx) { return checkMiseVersionForTool(ctx); };
  p.DoctorCheckVersion = [](const Context& ctx) { return checkMiseVersionForDoctor(ctx); };
  return p;
}

// A row with its place and texts in the command catalog.
void addToolRow(std::map<std::string, toolProfile>& rows, const std::string& word, toolProfile profile,
                toolCatalogEntry catalog) {
  profile.Catalog = std::move(catalog);
  rows.emplace(word, std::move(profile));
}

std::map<std::string, toolProfile> buildToolProfiles() {
  const std::string repo = "https://github.com/owner/repo.git";
  std::map<std::string, toolProfile> rows;
  addToolRow(rows, "git", gitProfile(),
             {.Position = 30,
              .Examples = {{"tw-cli", "git", "clone", "--depth", "1", repo},
                           {"tw-cli", "--explain", "--json", "git", "clone", repo}},
              .DescriptionNote =
                  "Accelerates public GitHub HTTPS reads; writes and explicit other URLs pass through."});
  addToolRow(rows, "npm", npmProfile(), {.Position = 17, .Examples = {{"tw-cli", "npm", "install", "react"}}});
  addToolRow(rows, "npx", npxProfile(),
             {.Position = 18,
              .Examples = {{"tw-cli", "npx", "skills", "add",
                            "https://github.com/zephlane/yulo-skills/tree/main/skills/yulo-software", "-y", "-g"}}});
  addToolRow(rows, "pnpm", npmCompatibleProfile("pnpm", {"pnpm_config_registry", "npm_config_registry"}),
             {.Position = 19});
  addToolRow(rows, "yarn", npmCompatibleProfile("yarn", {"YARN_NPM_REGISTRY_SERVER", "YARN_REGISTRY"}),
             {.Position = 20});
  addToolRow(rows, "bun", npmCompatibleProfile("bun", {"BUN_CONFIG_REGISTRY"}), {.Position = 21});
  addToolRow(rows, "rustup", rustupProfile(), {.Position = 22});
  addToolRow(rows, "playwright", playwrightProfile(), {.Position = 23});
  addToolRow(rows, "cargo", cargoProfile(), {.Position = 24});
  addToolRow(rows, "mvn", mavenProfile(), {.Position = 7, .ArgumentWord = "maven"});
  addToolRow(rows, "dotnet", dotnetProfile(), {.Position = 6});
  addToolRow(rows, "gradle", gradleProfile(false), {.Position = 1});
  addToolRow(rows, "gradlew", gradleProfile(true), {.Position = 5, .ArgumentWord = "project wrapper"});
  addToolRow(rows, "conda", condaProfile(), {.Position = 2});
  addToolRow(rows, "composer", composerProfile(), {.Position = 3});
  addToolRow(rows, "bundle", bundleProfile(), {.Position = 4, .ArgumentWord = "bundler"});
  addToolRow(rows, "go", goProfile(), {.Position = 25, .Examples = {{"tw-cli", "go", "mod", "download"}}});
  addToolRow(rows, "pip", pipProfile(), {.Position = 26, .Examples = {{"tw-cli", "pip", "install", "httpx"}}});
  addToolRow(rows, "uv", uvProfile(), {.Position = 27, .Examples = {{"tw-cli", "uv", "sync"}}});
  addToolRow(rows, "brew", brewProfile(), {.Position = 28, .Examples = {{"tw-cli", "brew", "install", "jq"}}});
  addToolRow(rows, "mise", miseProfile(), {.Position = 29, .Examples = {{"tw-cli", "mise", "install", "node@24"}}});
  return rows;
}

}  // namespace

const std::map<std::string, toolProfile>& toolProfiles() {
  static const std::map<std::string, toolProfile> rows = buildToolProfiles();
  return rows;
}

const toolProfile* findToolProfile(const std::string& word) {
  const auto& rows = toolProfiles();
  auto it = rows.find(word);
  return it == rows.end() ? nullptr : &it->second;
}

const std::vector<std::string>& toolRelayTargetVariables() {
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
    for (const auto& [word, row] : toolProfiles()) lists.push_back(row.RequiredCapabilities);
    return allToolRequiredCapabilities(lists);
  }();
  return names;
}

}  // namespace tw
