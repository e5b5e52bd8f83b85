// The composer adapter: the routing test, the version gate, the
// configuration step and the row.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "app/tools/adapters/git_command.h"
#include "app/tools/adapters/php_ruby_command.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_config_files.h"
#include "app/tools/tool_gateway.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

namespace {

// Present with any value, also empty, these keep composer native.
constexpr std::array<std::string_view, 12> composerBlockingVariables = {
    "COMPOSER_HOME",     "COMPOSER_AUTH",     "COMPOSER",          "COMPOSER_REPO_PACKAGIST",
    "COMPOSER_DISABLE_NETWORK", "GIT_CONFIG_COUNT", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
    "GIT_CONFIG_PARAMETERS",    "GIT_ASKPASS",      "GITHUB_TOKEN",      "GH_TOKEN",
};

// The only other COMPOSER_ variables a routed run tolerates.
constexpr std::array<std::string_view, 9> composerToleratedVariables = {
    "COMPOSER_CACHE_DIR",       "COMPOSER_DEBUG_EVENTS",    "COMPOSER_MEMORY_LIMIT",
    "COMPOSER_ROOT_VERSION",    "COMPOSER_NO_INTERACTION",  "COMPOSER_ALLOW_SUPERUSER",
    "COMPOSER_PROCESS_TIMEOUT", "COMPOSER_MAX_PARALLEL_HTTP", "COMPOSER_MAX_PARALLEL_PROCESSES",
};

std::string gatewayBase(std::string_view host, const std::string& port) { return toolGatewayURL(host, port); }

// The regular-expression form of a public origin.
std::string originPattern(std::string_view publicOrigin) { return RE2::QuoteMeta(std::string(publicOrigin)); }

// Three alternatives, which publicComposerURL matches against the whole URL. The first is a
// repository under publicGitHubOrigin, with an optional ".git". The second is an API zipball at a
// 40 to 64 hex-digit commit, and the third is a codeload "zip" or "legacy.zip" archive at such a
// commit. Names allow only letters, digits, "_", "." and "-", so a query, a fragment or an extra
// path segment fails. Example: codeload ".../a/b/zip/" followed by 40 hex digits matches, but the
// same URL with a branch name does not. The pattern is compiled once, on first use.
const RE2& composerPublicURL() {
  static const RE2 pattern = [] {
    const std::string name = "[A-Za-z0-9_.-]+";
    const std::string commit = "[0-9A-Fa-f]{40,64}";
    return originPattern(publicGitHubOrigin) + "/" + name + "/" + name + "(?:\\.git)?|" +
           originPattern(publicGitHubAPIOrigin) + "/repos/" + name + "/" + name + "/zipball/" + commit + "|" +
           originPattern(publicGitHubCodeloadOrigin) + "/" + name + "/" + name + "/(?:legacy\\.zip|zip)/" + commit;
  }();
  return pattern;
}

// Exactly four segments follow "/repository/php/", and the last ends in ".zip". Each segment must
// start with a non-dot character. Example: ".../repository/php/v/p/1.0/a.zip" matches, but
// ".../repository/php/v/p/a.zip" has only three segments and does not.
const RE2& composerHuaweiURL() {
  static const RE2 pattern = [] {
    const std::string segment = "[A-Za-z0-9_-][A-Za-z0-9_.-]*";
    return originPattern(publicHuaweiMirrorOrigin) + "/repository/php/(?:" + segment + "/){3}" + segment +
           "\\.zip";
  }();
  return pattern;
}

// getenv returns non-null for a variable set to the empty string, so an empty value still counts
// as present.
bool present(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

// Two passes. The first checks whether any listed blocking variable is present. The second looks
// at every COMPOSER_ name in the environment and blocks on any that is not tolerated. An entry
// without "=" is taken whole as its name.
bool composerEnvironmentBlocks() {
  for (std::string_view name : composerBlockingVariables) {
    if (present(name)) return true;
  }
  for (const std::string& entry : proc::environment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!hasPrefix(name, "COMPOSER_")) continue;
    if (std::find(composerToleratedVariables.begin(), composerToleratedVariables.end(), name) ==
        composerToleratedVariables.end()) {
      return true;
    }
  }
  return false;
}

// Checks for config.json or auth.json under ~/.composer, ~/.config/composer and, when set,
// $XDG_CONFIG_HOME/composer. Last of all it checks for auth.json in the current directory, where
// composer.json is also read. Only existence is tested; no contents are read.
bool userConfigurationFound(const std::string& home) {
  std::vector<std::string> dirs = {fs::joinPath(home, ".composer"), fs::joinPath(home, ".config/composer")};
  if (std::string xdg = proc::getenvOrEmpty("XDG_CONFIG_HOME"); !xdg.empty()) dirs.push_back(fs::joinPath(xdg, "composer"));
  for (const std::string& dir : dirs) {
    if (fs::exists(fs::joinPath(dir, "config.json")) || fs::exists(fs::joinPath(dir, "auth.json"))) return true;
  }
  return fs::exists("auth.json");
}

// A Composer home of the user's that holds anything Composer would load.
bool composerHomeInUse(const std::string& home) {
  // This check covers more locations than userConfigurationFound: it adds APPDATA, the home's own
  // composer.json and installed packages. Any file that toolPathAbsent does not report as absent
  // counts as in use.
  std::vector<std::string> homes = {fs::joinPath(home, ".composer"), fs::joinPath(home, ".config/composer")};
  if (std::string xdg = proc::getenvOrEmpty("XDG_CONFIG_HOME"); !xdg.empty()) homes.push_back(fs::joinPath(xdg, "composer"));
  if (std::string appData = proc::getenvOrEmpty("APPDATA"); !appData.empty()) homes.push_back(fs::joinPath(appData, "Composer"));
  for (const std::string& dir : homes) {
    for (const char* file : {"composer.json", "config.json", "auth.json", "vendor/composer/installed.json"}) {
      if (!toolPathAbsent(fs::joinPath(dir, file))) return true;
    }
  }
  return false;
}

// Collects the user, XDG and system Git configuration paths; hasCustomGitConfigFiles makes the
// decision.
bool customGitConfiguration(const std::string& home) {
  std::vector<std::string> paths = {fs::joinPath(home, ".gitconfig"), fs::joinPath(home, ".config/git/config")};
  if (std::string xdg = proc::getenvOrEmpty("XDG_CONFIG_HOME"); !xdg.empty()) paths.push_back(fs::joinPath(xdg, "git/config"));
  paths.push_back(systemGitConfigPath);
  return hasCustomGitConfigFiles(paths);
}

// The project manifest names no repository, configuration or extra section.
bool plainManifest() {
  auto data = readSmallToolFile("composer.json");
  // A missing, unreadable, oversized or non-object composer.json keeps composer native. Routing
  // therefore needs a readable manifest.
  if (!data) return false;
  auto doc = json::parseDocument(*data);
  if (!doc || !doc->isObject()) return false;
  for (const char* key : {"repositories", "config", "extra"}) {
    // Only the key's presence is tested, so even an empty "repositories" array blocks routing.
    if (doc->find(key)) return false;
  }
  return true;
}

// Holds only the fields the lock check reads. A package without dist or source keeps an empty URL,
// which publicComposerURL accepts.
struct composerLockedPackage {
  std::string Type;
  struct {
    std::string URL;
  } Dist, Source;
};

void lockedPackageFields(json::ObjectDecoder& d, composerLockedPackage& p) {
  d.field("type", &p.Type);
  d.object("dist", "composerPackageSource", [&p](json::ObjectDecoder& s) { s.field("url", &p.Dist.URL); });
  d.object("source", "composerPackageSource", [&p](json::ObjectDecoder& s) { s.field("url", &p.Source.URL); });
}

// No lock file, or one whose every package is no plugin and comes from
// public addresses.
bool composerPublicLock() {
  // An absent lock passes. A lock that exists but cannot be read within smallToolFileLimit fails.
  if (toolPathAbsent("composer.lock")) return true;
  auto data = readSmallToolFile("composer.lock");
  if (!data) return false;
  auto doc = json::parseDocument(*data);
  if (!doc || !doc->isObject()) return false;
  std::vector<composerLockedPackage> packages, devPackages;
  json::ObjectDecoder d(*doc, "composerLock", json::Lenient);
  d.objectList("packages", "composerLockedPackage", &packages, lockedPackageFields);
  d.objectList("packages-dev", "composerLockedPackage", &devPackages, lockedPackageFields);
  // Any error reported by the decoder rejects the lock as a whole.
  if (d.finish()) return false;
  packages.insert(packages.end(), devPackages.begin(), devPackages.end());
  for (const composerLockedPackage& p : packages) {
    // Development packages are held to the same rule. Both URLs must pass, and a single
    // composer-plugin package anywhere keeps composer native.
    if (p.Type == "composer-plugin" || !publicComposerURL(p.Dist.URL) || !publicComposerURL(p.Source.URL)) {
      return false;
    }
  }
  return true;
}

// The prefix tests are broad: any argument starting with "-d" blocks, as does any argument
// containing "://". That includes a package argument of require. Example: "require vendor/pkg"
// passes, but "--working-dir=x" blocks.
bool composerNativeArgument(const std::string& arg) {
  return isOneOf(arg, {"--no-plugins", "--help", "-h", "--dry-run"}) || hasPrefix(arg, "-d") ||
         hasPrefix(arg, "--working-dir") || contains(arg, "://");
}

}  // namespace

bool publicComposerURL(std::string_view url) {
  // An empty URL is accepted, which covers a lock entry missing its dist or source.
  if (url.empty()) return true;
  return RE2::FullMatch(url, composerPublicURL()) || RE2::FullMatch(url, composerHuaweiURL());
}

bool composerNeedsGateway(const std::vector<std::string>& args) {
  // Every test must pass, and the first failure keeps composer native. The order is: proxy and
  // credentials, the subcommand, each argument including the subcommand, the environment, the home
  // directory (a missing or empty home blocks), user and Git configuration, and finally the
  // project's manifest and lock.
  if (args.empty() || phpRubyProxyOrCredentials()) return false;
  if (!isOneOf(args[0], {"install", "update", "require"})) return false;
  for (const std::string& arg : args) {
    if (composerNativeArgument(arg)) return false;
  }
  if (composerEnvironmentBlocks()) return false;
  auto home = fs::homeDir();
  if (!home || home->empty()) return false;
  if (userConfigurationFound(*home) || composerHomeInUse(*home) || customGitConfiguration(*home)) return false;
  return plainManifest() && composerPublicLock();
}

Error checkComposerVersion(const Context& ctx) {
  // "--no-plugins" makes Composer skip loading plugins while it reports its version.
  auto output = readToolVersionOutput(ctx, "composer", {"--no-plugins", "--version"});
  if (!output) return output.error();
  // A partial match inside the output. Example: "Composer version 2.7.1" and "Composer 2.10.0"
  // pass, while "Composer version 2.1.3" and "Composer 3.0.0" fail.
  static const RE2 supported(R"(Composer(?: version)? 2\.(?:[2-9]|[1-9][0-9])\.)");
  if (!RE2::PartialMatch(*output, supported)) return newError("Composer >=2.2 is required");
  // The Git version gate runs only after Composer passes, and its error is returned as is.
  return ensureSupportedGitVersion(ctx);
}

// The note of every composer plan.
constexpr std::string_view composerNote =
    "Anonymous Packagist metadata, recognized public Huawei ZIP archives and immutable public GitHub "
    "archives/sources use command-scoped routing. A temporary first-party Composer plugin changes download URLs "
    "only; original manifests, lockfiles, cache policy and native checksums remain enabled. Private or unknown "
    "repositories, credentials, configuration, disabled plugins and explicit proxies retain native control; no "
    "user plugin authorization is expanded.";

toolProfile composerProfile() {
  toolProfile p;
  p.Executable = "composer";
  p.RequiredCapabilities = {"download-gateway.v1",      "route.packagist-huawei.v1", "route.packagist.v1",
                            "route.packagist-metadata.v1", "route.codeload-github.v1", "route.git-github.v1"};
  p.NeedsGateway = composerNeedsGateway;
  p.SkipLocalConfiguration = true;
  p.ConfigureCommand = [](const std::string& port, toolCommand& command) -> Error {
    // prepareComposerRuntime reads these by position.
    command.GatewayURLs = {gatewayBase(packagistGatewayHost, port), gatewayBase(codeloadGatewayHost, port),
                           gatewayBase(githubGatewayHost, port), gatewayBase(packagistHuaweiGatewayHost, port)};
    // The Git adapter's configuration runs after the URL list is set, and its error becomes this
    // step's error.
    return configureGitCommand(port, command);
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {"Public Huawei Composer ZIP archives",
         gatewayBase(packagistHuaweiGatewayHost, port) + "/<vendor>/<package>/<version>/<archive>.zip"},
        {"Public Packagist metadata", gatewayBase(packagistGatewayHost, port) + "/<path>"},
        {"Public GitHub commit archives", gatewayBase(codeloadGatewayHost, port) + "/<owner>/<repo>/<archive>/<commit>"},
        {"Public GitHub source repositories", gatewayBase(githubGatewayHost, port) + "/<owner>/<repo>"},
    };
  };
  p.IntegrityVerification = "tool_default";
  p.MinimumVersion = "2.2.0";
  p.CheckVersion = checkComposerVersion;
  p.Note = composerNote;
  return p;
}

}  // namespace tw
