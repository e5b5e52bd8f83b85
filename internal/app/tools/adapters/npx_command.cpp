/*
 * Decides whether an npx run goes through the gateway and prepares the run for it. npxProfile
 * joins the parts: npxNeedsGateway tests the arguments first, then the environment, the JS
 * registry configuration and the Git configuration. configureNpxCommand acts only on a recognised
 * `skills add` of a GitHub repository; it reuses the git adapter's settings and narrows their URL
 * rewrite to that one repository. extendNpxSkillsPlan runs on the configured command and adds the
 * GitHub route and Git version gate only when Git settings were written.
 */
#include "app/tools/adapters/npx_command.h"

#include <re2/re2.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app/tools/adapters/git_command.h"
#include "app/tools/adapters/js_package_command.h"
#include "app/tools/adapters/js_registry_config.h"
#include "app/tools/adapters/php_ruby_command.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

namespace {

// owner/repo of a skills source written as an HTTPS address of the public
// GitHub host; empty when the address is anything else.
std::string repositoryFromGitHubURL(const std::string& source) {
  auto parsed = net::parseURL(source);
  if (!parsed) return "";
  // Anything beyond the host and a plain path (user info, query, a bare "?", fragment or raw path)
  // rejects the address.
  if (parsed->host != net::originHost(publicGitHubOrigin) || parsed->user || !parsed->rawQuery.empty() ||
      parsed->forceQuery || !parsed->fragment.empty() || !parsed->rawPath.empty()) {
    return "";
  }
  std::vector<std::string> segments = split(trimLeft(trimRight(parsed->path, "/"), "/"), "/");
  if (segments.size() == 2 || (segments.size() >= 4 && segments[2] == "tree")) {
    return segments[0] + "/" + segments[1];
  }
  return "";
}

}  // namespace

int npxPackageIndex(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // For {"--", "cowsay"} this gives 1; a lone "--" gives -1.
    if (arg == "--") return i + 1 < args.size() ? static_cast<int>(i + 1) : -1;
    // An empty argument also counts as the package position.
    if (arg.empty() || !hasPrefix(arg, "-")) return static_cast<int>(i);
    // For {"-y", "cowsay"} the result is 1; {"--package=x", "cowsay"} gives -1 because the first
    // option is not one of these.
    if (arg == "-y" || arg == "--yes" || arg == "--no" || hasPrefix(arg, "--yes=")) continue;
    return -1;
  }
  return -1;
}

bool npxNeedsGateway(const std::vector<std::string>& args) {
  if (npxPackageIndex(args) < 0) return false;
  if (phpRubyProxyOrCredentials()) return false;
  if (preserveJSRegistryConfiguration("npx", args)) return false;
  return !npxHasCustomGitConfiguration();
}

bool npxHasCustomGitConfiguration() {
  for (const std::string& entry : proc::environment()) {
    std::string_view text(entry);
    size_t eq = text.find('=');
    // A variable whose value is empty never forces native Git.
    if (eq == std::string_view::npos || eq + 1 == text.size()) continue;
    std::string name = toLower(text.substr(0, eq));
    if (!hasPrefix(name, "npm_config_")) continue;
    // The match is a substring of the lowercased name, so "NPM_CONFIG__AUTHTOKEN" counts through
    // "auth".
    for (std::string_view word : {"auth", "token", "password", "proxy"}) {
      if (contains(name, word)) return true;
    }
  }
  for (const char* name : {"GIT_CONFIG_COUNT", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_PARAMETERS",
                           "GIT_ASKPASS", "SSH_ASKPASS", "GITHUB_TOKEN", "GH_TOKEN", "NODE_OPTIONS",
                           "npm_config_globalconfig", "NPM_CONFIG_GLOBALCONFIG"}) {
    if (!proc::getenvOrEmpty(name).empty()) return true;
  }

  // Whether any of these files is custom is left to hasCustomGitConfigFiles. A missing home or XDG
  // directory only shortens the list.
  std::vector<std::string> paths;
  if (auto home = fs::homeDir(); home && !home->empty()) {
    paths.push_back(fs::joinPath(*home, ".gitconfig"));
    paths.push_back(fs::joinPath(*home, ".config/git/config"));
  }
  if (std::string xdg = proc::getenvOrEmpty("XDG_CONFIG_HOME"); !xdg.empty()) paths.push_back(fs::joinPath(xdg, "git/config"));
  paths.push_back(systemGitConfigPath);
  char cwd[PATH_MAX];
  // When getcwd fails, the repository's own config is simply not checked.
  if (::getcwd(cwd, sizeof cwd)) paths.push_back(fs::joinPath(cwd, ".git/config"));
  return hasCustomGitConfigFiles(paths);
}

std::string npxSkillsRepository(const std::vector<std::string>& args) {
  const int index = npxPackageIndex(args);
  // A package, "add" and a source are needed, so index + 2 must be inside the arguments.
  if (index < 0 || static_cast<size_t>(index) + 2 >= args.size()) return "";
  const size_t i = static_cast<size_t>(index);
  const std::string& package = args[i];
  if (package != "skills" && !hasPrefix(package, "skills@")) return "";
  if (args[i + 1] != "add") return "";

  std::string source = args[i + 2];
  if (hasPrefix(source, "https://")) {
    source = repositoryFromGitHubURL(source);
    if (source.empty()) return "";
  }
  source = trimSuffix(source, ".git");
  static const RE2 npxGitHubRepository(R"(^[A-Za-z0-9-]+/[A-Za-z0-9_.-]+$)");
  // The pattern allows dots in the repository part, so "acme/." and "acme/.." are rejected
  // separately.
  if (!RE2::FullMatch(source, npxGitHubRepository) || hasSuffix(source, "/.") || hasSuffix(source, "/..")) {
    return "";
  }
  return source;
}

Error configureNpxCommand(const std::string& port, toolCommand& command) {
  const std::string repository = npxSkillsRepository(command.Args);
  // Without a skills repository the command is left unchanged, and this is not an error.
  if (repository.empty()) return Error();
  if (Error err = configureGitCommand(port, command)) return err;

  // Only the first GIT_CONFIG_KEY_n whose value ends in ".insteadOf" is rewritten.
  // GIT_CONFIG_VALUE_n, with the same n, is set to match it, so only this repository's public
  // clone URL maps to the gateway.
  for (auto& [key, value] : command.Environment) {
    if (!hasPrefix(key, "GIT_CONFIG_KEY_") || !hasSuffix(value, ".insteadOf")) continue;
    const std::string number = key.substr(std::string_view("GIT_CONFIG_KEY_").size());
    value = "url." + toolGatewayURL(githubGatewayHost, port, "/" + repository + ".git") + ".insteadOf";
    command.Environment["GIT_CONFIG_VALUE_" + number] = std::string(publicGitHubOrigin) + "/" + repository + ".git";
    break;
  }
  command.GatewayURLs = {toolGatewayURL(githubGatewayHost, port)};
  return Error();
}

constexpr std::string_view npxNote =
    "Native npx control is preserved for local help/version, missing targets, explicit or unrecognized npx "
    "options, custom registry/proxy/credentials or Git configuration. No download destination is changed.";
constexpr std::string_view npxSkillsNote =
    "Public npm package acquisition uses Tarnwick. Recognized skills add GitHub HTTPS sources use a process-local "
    "Git rewrite limited to the selected repository. GitHub API/raw/blob downloads, search/update requests, SSH, "
    "private/custom sources and other package network traffic retain native destinations. Credentials, explicit "
    "registries/proxies and custom Git configuration retain native control. Arguments, installation targets and "
    "native checksums remain unchanged.";

namespace {

// A recognised skills source got the repository's Git rewrite: the run then
// also needs the GitHub route and a Git that reads it.
void extendNpxSkillsPlan(const std::vector<std::string>& args, const std::string& port, toolExecutionPlan& plan) {
  auto count = plan.Command.Environment.find("GIT_CONFIG_COUNT");
  // Without a non-empty GIT_CONFIG_COUNT the plan stays as it is.
  if (count == plan.Command.Environment.end() || count->second.empty()) return;
  const std::string repository = npxSkillsRepository(args);
  plan.RequiredCapabilities.push_back("route.git-github.v1");
  plan.MinimumVersion = "2.37.0";
  plan.CheckVersion = ensureSupportedGitVersion;
  if (!plan.URLReplacements) plan.URLReplacements.emplace();
  plan.URLReplacements->push_back({std::string(publicGitHubOrigin) + "/" + repository + ".git",
                                   toolGatewayURL(githubGatewayHost, port, "/" + repository + ".git")});
}

}  // namespace

toolProfile npxProfile() {
  toolProfile p = npmCompatibleProfile("npx", {"npm_config_registry"});
  p.NeedsGateway = npxNeedsGateway;
  p.ConfigureCommand = configureNpxCommand;
  p.AdjustPlan = [](const std::vector<std::string>&, bool& need, toolExecutionPlan& plan) {
    // `need` chooses between the skills note and the native-control note.
    plan.Notes = {std::string(need ? npxSkillsNote : npxNote)};
  };
  p.ExtendPlan = extendNpxSkillsPlan;
  return p;
}

}  // namespace tw
