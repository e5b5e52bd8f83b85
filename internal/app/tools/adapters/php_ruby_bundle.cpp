// The bundle adapter: the routing test, the version gate, the mirror
// variables and the row.
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "app/tools/adapters/php_ruby_command.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_gateway.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

namespace {

// The only BUNDLE_ variables a routed run tolerates, whatever their value.
constexpr std::array<std::string_view, 10> bundleToleratedVariables = {
    "BUNDLE_JOBS",    "BUNDLE_PATH",    "BUNDLE_WITH",       "BUNDLE_RETRY",      "BUNDLE_FROZEN",
    "BUNDLE_VERSION", "BUNDLE_WITHOUT", "BUNDLE_CACHE_PATH", "BUNDLE_DEPLOYMENT", "BUNDLE_LOCKFILE_CHECKSUMS",
};

std::string rubygemsBase(const std::string& port) { return toolGatewayURL(rubygemsGatewayHost, port); }

bool bundleNativeArgument(const std::string& arg) {
  return isOneOf(arg, {"--local", "--help", "-h", "--gemfile"}) || hasPrefix(arg, "--gemfile=");
}

bool bundleEnvironmentBlocks() {
  for (const std::string& entry : proc::environment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!hasPrefix(name, "BUNDLE_")) continue;
    if (std::find(bundleToleratedVariables.begin(), bundleToleratedVariables.end(), name) ==
        bundleToleratedVariables.end()) {
      return true;
    }
  }
  return false;
}

// The Gemfile holds the public source line and plain gem lines only.
bool simpleGemfile() {
  auto data = readSmallToolFile("Gemfile");
  if (!data) return false;
  static const RE2 gemLine(R"re(^gem\s+['"][a-zA-Z0-9_-]+['"](?:\s*,\s*['"][a-zA-Z0-9.*~>=< ,_-]+['"])*\s*$)re");
  const std::string origin(publicRubyGemsOrigin);
  bool publicSource = false;
  for (const std::string& raw : split(*data, "\n")) {
    const std::string line = trimSpace(raw);
    if (line.empty() || hasPrefix(line, "#")) continue;
    if (line == "source '" + origin + "'" || line == "source \"" + origin + "\"") {
      publicSource = true;
      continue;
    }
    if (!RE2::FullMatch(line, gemLine)) return false;
  }
  return publicSource;
}

// No readable lock file, or one without Git or path sources whose remotes
// are the public RubyGems origin.
bool bundlePublicLock() {
  auto data = readSmallToolFile("Gemfile.lock");
  if (!data) return true;
  const std::string origin(publicRubyGemsOrigin);
  for (const std::string& line : split(*data, "\n")) {
    if (hasPrefix(line, "GIT") || hasPrefix(line, "PATH")) return false;
    if (!contains(line, "remote:")) continue;
    const std::string remote = trimSpace(line);
    if (remote != "remote: " + origin && remote != "remote: " + origin + "/") return false;
  }
  return true;
}

}  // namespace

std::string bundleMirrorVariable() {
  return "BUNDLE_MIRROR__" + replaceAll(toUpper(std::string(publicRubyGemsOrigin) + "/"), ".", "__");
}

std::string bundleMirrorFallbackVariable() { return bundleMirrorVariable() + "__FALLBACK_TIMEOUT"; }

bool bundleNeedsGateway(const std::vector<std::string>& args) {
  if (args.empty() || phpRubyProxyOrCredentials()) return false;
  if (!isOneOf(args[0], {"install", "update", "lock"})) return false;
  for (const std::string& arg : args) {
    if (bundleNativeArgument(arg)) return false;
  }
  if (bundleEnvironmentBlocks()) return false;
  auto home = fs::homeDir();
  if (!home || home->empty()) return false;
  if (fs::exists(fs::joinPath(*home, ".bundle/config")) || fs::exists(".bundle/config") ||
      fs::exists(fs::joinPath(*home, ".gem/credentials"))) {
    return false;
  }
  return simpleGemfile() && bundlePublicLock();
}

Error checkBundleVersion(const Context& ctx) {
  // The probe must read no project: BUNDLE_GEMFILE names a Gemfile that is
  // never created, in a private folder made for this probe alone (so no
  // other user can put a Gemfile, its lock or a .bundle/config there) and
  // removed with whatever Bundler left in it when the probe ends.
  auto folder = fs::makeTempDir("", "tw-cli-bundle-probe-");
  if (!folder) return folder.error();
  auto output = readToolVersionOutput(
      ctx, "bundle", {"--version"},
      {{"BUNDLE_VERSION", "system"}, {"BUNDLE_GEMFILE", fs::joinPath(folder->path(), "Gemfile")}});
  if (!output) return output.error();
  static const RE2 supported(R"(Bundler version 2\.(?:[6-9]|[1-9][0-9])\.)");
  if (!RE2::PartialMatch(*output, supported)) return newError("Bundler >=2.6 is required");
  return Error();
}

// The note of every Bundler plan.
constexpr std::string_view bundleNote =
    "Simple anonymous RubyGems Gemfiles use a command-scoped mirror for index and gem files. Gemfile.lock and "
    "native checksums remain unchanged. Private sources, custom configuration, dynamic Gemfiles and explicit "
    "proxies retain native control. --local remains native and requires no service.";

toolProfile bundleProfile() {
  toolProfile p;
  p.Executable = "bundle";
  p.RequiredCapabilities = {"download-gateway.v1", "route.rubygems.v1"};
  p.NeedsGateway = bundleNeedsGateway;
  p.SkipLocalConfiguration = true;
  p.ConfigureCommand = [](const std::string& port, toolCommand& command) -> Error {
    command.Environment[bundleMirrorVariable()] = rubygemsBase(port);
    command.Environment[bundleMirrorFallbackVariable()] = "0";
    command.GatewayURLs = {rubygemsBase(port)};
    return Error();
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {"Anonymous RubyGems index and gem archives", rubygemsBase(port) + "/<path>"},
    };
  };
  p.IntegrityVerification = "tool_default";
  p.MinimumVersion = "2.6.0";
  p.CheckVersion = checkBundleVersion;
  p.Note = bundleNote;
  return p;
}

}  // namespace tw
