#include "app/tools/tool_plan.h"

#include <re2/re2.h>

#include <array>

#include "app/tools/adapters/cargo_command.h"
#include "app/frame/cli_failure.h"
#include "app/frame/error_codes.h"
#include "app/tools/adapters/git_command.h"
#include "app/tools/adapters/js_registry_config.h"
#include "app/tools/adapters/npx_command.h"
#include "app/tools/tool_gateway.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

namespace {

// The explanatory notes of the plan, one at most per plan.
constexpr std::string_view npxNote =
    "Native npx control is preserved for local help/version, missing targets, explicit or unrecognized npx "
    "options, custom registry/proxy/credentials or Git configuration. No download destination is changed.";
constexpr std::string_view npxSkillsNote =
    "Public npm package acquisition uses Tarnwick. Recognized skills add GitHub HTTPS sources use a process-local "
    "Git rewrite limited to the selected repository. GitHub API/raw/blob downloads, search/update requests, SSH, "
    "private/custom sources and other package network traffic retain native destinations. Credentials, explicit "
    "registries/proxies and custom Git configuration retain native control. Arguments, installation targets and "
    "native checksums remain unchanged.";
constexpr std::string_view cargoNativeNote =
    "Local operations or explicit/custom source, authentication and proxy configuration retain native Cargo "
    "control.";
constexpr std::string_view mavenNote =
    "Public Maven Central dependencies and plugins use temporary command-scoped settings; native checksum policy "
    "remains enabled. Offline operations retain only the same mirror identity for cached artifacts without "
    "starting a service or proxy. Existing custom configuration and deployment operations retain native Maven "
    "control.";
constexpr std::string_view composerNote =
    "Anonymous Packagist metadata, recognized public Huawei ZIP archives and immutable public GitHub "
    "archives/sources use command-scoped routing. A temporary first-party Composer plugin changes download URLs "
    "only; original manifests, lockfiles, cache policy and native checksums remain enabled. Private or unknown "
    "repositories, credentials, configuration, disabled plugins and explicit proxies retain native control; no "
    "user plugin authorization is expanded.";
constexpr std::string_view bundleNote =
    "Simple anonymous RubyGems Gemfiles use a command-scoped mirror for index and gem files. Gemfile.lock and "
    "native checksums remain unchanged. Private sources, custom configuration, dynamic Gemfiles and explicit "
    "proxies retain native control. --local remains native and requires no service.";
constexpr std::string_view condaNote =
    "Public defaults and allowlisted named channels use command-scoped aliases; platform, architecture and label "
    "paths remain native. User condarc/environment files and native checksums are unchanged. Private sources, "
    "tokens, explicit URLs/proxies and unknown configuration retain native control. Offline operations reuse the "
    "same cache URLs without a service or proxy. Installed environment records may retain the actual mirror URLs "
    "chosen by Conda.";
constexpr std::string_view dotnetNote =
    "Only public NuGet v3 restore metadata and flat-container package files use Tarnwick. Explicit/custom source, "
    "source mapping, credentials, plugins, imported project configuration and proxies retain native control. "
    "Lockfile, content hash and package signature verification remain native. Other dotnet operations run "
    "unchanged; use --no-restore after an explicit restore when building.";
constexpr std::string_view gradleNote =
    "Anonymous Maven Central, Plugin Portal and recognized standard public Wrapper downloads use command-scoped "
    "configuration. Original project files, Wrapper SHA256, dependency locks and verification stay native. A "
    "single-use daemon keeps the temporary proxy scoped to this command. Explicit daemon/init/proxy, "
    "authentication, composite builds and unrecognized installations/wrappers retain native control; offline "
    "builds reuse the same accelerated cache identities.";
constexpr std::string_view keptRegistryNote =
    "Existing registry or default-registry authentication configuration is preserved; the native tool chooses its "
    "destinations.";
constexpr std::string_view defaultRegistryNote =
    "Public default-registry downloads use Tarnwick; private scopes and explicit archive URLs retain native "
    "destinations.";
constexpr std::string_view browserNote =
    "Browser archives use Tarnwick. npm package acquisition, OS dependency installation, browser tests and custom "
    "download hosts keep their native destinations.";
constexpr std::string_view playwrightNativeNote =
    "Local operations or configured custom download hosts are preserved; the native Playwright CLI chooses its "
    "destinations.";

std::string cargoNote() {
  return format("Only the public %s sparse index and crate downloads use Tarnwick. Git dependencies and alternate "
                "registries retain native destinations; native checksum and lockfile rules remain enabled.",
                publicCrateRegistryName);
}

// The fixed note of a word whose routing is decided by its adapter's checks.
std::optional<std::string_view> familyNote(const std::string& tool) {
  if (tool == "mvn") return mavenNote;
  if (tool == "composer") return composerNote;
  if (tool == "bundle") return bundleNote;
  if (tool == "conda") return condaNote;
  if (tool == "dotnet") return dotnetNote;
  if (tool == "gradle" || tool == "gradlew") return gradleNote;
  return std::nullopt;
}

void setNote(toolExecutionPlan& plan, std::string note) { plan.Notes = {std::move(note)}; }

toolExecutionPlan startPlan(const toolProfile& row, const std::vector<std::string>& args) {
  toolExecutionPlan plan;
  plan.Policy = policyLocalPassthrough;
  plan.ServiceRequirement = serviceNever;
  plan.Stages = {std::string(stageExecute)};
  plan.Command.Name = row.Executable;
  plan.Command.Args = args;
  plan.RequiredCapabilities = row.RequiredCapabilities;
  plan.IntegrityVerification = row.IntegrityVerification;
  plan.MinimumVersion = row.MinimumVersion;
  plan.CheckVersion = row.CheckVersion;
  return plan;
}

// The host of a public origin, with every "." escaped for a regular
// expression inside JSON text (a backslash written as two).
std::string escapedOriginHost(std::string_view publicOrigin) {
  std::string_view host = publicOrigin.substr(publicOrigin.find("://") + 3);
  std::string out;
  for (char c : host) {
    if (c == '.') out += "\\\\";
    out += c;
  }
  return out;
}

}  // namespace

bool defaultToolNeedsGateway(const std::vector<std::string>& args) {
  return !args.empty() && !isToolHelpOrVersionWord(args.front());
}

bool toolCommandNeedsGatewayForTool(const std::string& tool, const std::vector<std::string>& args) {
  if (const toolProfile* row = findToolProfile(tool)) {
    if (row->NeedsGateway) return row->NeedsGateway(args);
  }
  return defaultToolNeedsGateway(args);
}

bool miseCommandNeedsGateway(const std::vector<std::string>& args) {
  if (args.empty() || args.front() == "settings") return false;
  return defaultToolNeedsGateway(args);
}

Expected<toolExecutionPlan> buildToolExecutionPlan(const std::string& tool, const std::vector<std::string>& args) {
  const toolProfile* row = findToolProfile(tool);
  if (!row) return newError(format("unsupported accelerated tool %q", tool));

  toolExecutionPlan plan = startPlan(*row, args);

  bool need = row->NeedsGateway ? row->NeedsGateway(args) : defaultToolNeedsGateway(args);

  // Notes and adjustments by word; each note replaces the previous one.
  if (tool == "npx" && !need) setNote(plan, std::string(npxNote));
  if (tool == "cargo") {
    // The gate asks the toolchain that the typed arguments select.
    plan.CheckVersion = [args](const Context& ctx) { return ensureSupportedCargoVersion(ctx, args); };
    setNote(plan, cargoNote());
    if (row->NeedsConfiguration && !row->NeedsConfiguration(args)) setNote(plan, std::string(cargoNativeNote));
  }
  if (auto note = familyNote(tool)) setNote(plan, std::string(*note));

  bool eligible = !row->NeedsConfiguration || row->NeedsConfiguration(args);
  if (!eligible) return plan;

  // pnpm, yarn and bun: the project's own registry configuration is kept, or
  // the default registry is routed.
  if ((tool == "pnpm" || tool == "yarn" || tool == "bun") && need) {
    bool preserved = preserveJSRegistryConfiguration(tool, args);
    setNote(plan, std::string(preserved ? keptRegistryNote : defaultRegistryNote));
    need = !preserved;
  }
  if (tool == "playwright") setNote(plan, std::string(need ? browserNote : playwrightNativeNote));

  if (row->SkipLocalConfiguration && !need) return plan;

  auto port = resolveToolGatewayPort();
  if (!port) {
    Error cause = port.error();
    return cliErrorWithAdvice(errorcode::serviceConfigurationError, cause.text(), cause, {},
                              "inspect the installed Tarnwick configuration and retry");
  }
  if (row->Environment) plan.Command.Environment = row->Environment(*port);
  if (row->ConfigureCommand) {
    if (Error err = row->ConfigureCommand(*port, plan.Command)) return err;
  }
  if (row->URLReplacements) plan.URLReplacements = row->URLReplacements(*port);
  if (tool == "npx") {
    setNote(plan, std::string(npxSkillsNote));
    // A recognised skills source got the repository's Git rewrite: the run
    // then also needs the GitHub route and a Git that reads it.
    auto count = plan.Command.Environment.find("GIT_CONFIG_COUNT");
    if (count != plan.Command.Environment.end() && !count->second.empty()) {
      const std::string repository = npxSkillsRepository(args);
      plan.RequiredCapabilities.push_back("route.git-github.v1");
      plan.MinimumVersion = "2.37.0";
      plan.CheckVersion = ensureSupportedGitVersion;
      if (!plan.URLReplacements) plan.URLReplacements.emplace();
      plan.URLReplacements->push_back({std::string(publicGitHubOrigin) + "/" + repository + ".git",
                                       toolGatewayURL(githubGatewayHost, *port, "/" + repository + ".git")});
    }
  }

  if (need) {
    plan.Policy = policyAcceleratedNetwork;
    plan.ServiceRequirement = serviceNetworkOperations;
    plan.Stages = {std::string(stageServiceHealth), std::string(stageServiceCapabilities),
                   std::string(stageExecute)};
    if (!plan.MinimumVersion.empty()) plan.Stages.insert(plan.Stages.begin(), std::string(stageToolVersion));
  }
  return plan;
}

std::string miseURLReplacementsForPort(const std::string& port) {
  struct member {
    std::string pattern;
    std::string value;
  };
  const member members[] = {
      {"^https://" + escapedOriginHost(publicNodejsOrigin) + "/dist/(.+)$",
       toolGatewayURL(nodejsGatewayHost, port, "/dist/$1")},
      {"^https://" + escapedOriginHost(publicNodeUnofficialBuildsOrigin) + "/download/release/(.+)$",
       toolGatewayURL(nodeUnofficialGatewayHost, port, "/$1")},
      {"^https://" + escapedOriginHost(publicGitHubOrigin) + "/(.+/.+/releases/download/.+)$",
       toolGatewayURL(githubReleaseGatewayHost, port, "/$1")},
      {"^https://" + escapedOriginHost(publicMiseVersionsOrigin) + "/tools/(.+)$",
       toolGatewayURL(miseVersionsGatewayHost, port, "/tools/$1")},
      {"^https://" + escapedOriginHost(publicMiseVersionsOrigin) + "/data/(.+)$",
       toolGatewayURL(miseVersionsGatewayHost, port, "/data/$1")},
      {"^https://" + escapedOriginHost(publicGitHubAPIOrigin) + "(?:/(.*))?$",
       toolGatewayURL(githubAPIGatewayHost, port, "/$1")},
      {"^https://" + escapedOriginHost(publicSigstoreTUFOrigin) + "(?:/(.*))?$",
       toolGatewayURL(sigstoreTUFGatewayHost, port, "/$1")},
  };
  std::string out = "{";
  for (const member& m : members) {
    if (out.size() > 1) out += ',';
    out += "\"regex:" + m.pattern + "\":\"" + m.value + "\"";
  }
  out += '}';
  return out;
}

Error ensureSupportedMiseVersion(const Context& ctx) {
  auto output = readMiseVersionOutput(ctx);
  if (!output) return errorf("cannot determine mise version: %w", output.error());

  const std::string text = trimSpace(*output);

  static const RE2 miseVersionPattern(R"((?:^|\s)(?:mise\s+)?v?(\d{4})\.(\d+)\.(\d+)(-[0-9A-Za-z.-]+)?(?:\s|$))");
  std::string year, month, patch, suffix;
  if (!RE2::PartialMatch(text, miseVersionPattern, &year, &month, &patch,
                         &suffix)) {
    return errorf("cannot determine mise version from %q", text);
  }
  const std::array<long long, 3> found = {versionNumber(year), versionNumber(month), versionNumber(patch)};
  const std::array<long long, 3> minimum = {2026, 4, 23};
  bool supported = found > minimum || (found == minimum && suffix.empty());
  if (supported) return Error();
  return errorf("mise %d.%d.%d%s is unsupported; tw-cli mise requires >= %s for automatic Node musl routing; "
                "upgrade mise before retrying",
                found[0], found[1], found[2], suffix, "2026.4.23");
}

namespace {

Expected<std::string> runMiseVersion(const Context& ctx) {
  return readToolVersionOutput(ctx, "mise", {"--version"}, {{"MISE_OFFLINE", "1"}});
}

}  // namespace

std::function<Expected<std::string>(const Context&)> readMiseVersionOutput = runMiseVersion;
std::function<Error(const Context&)> checkMiseVersionForTool = ensureSupportedMiseVersion;
std::function<Error(const Context&)> checkMiseVersionForDoctor = ensureSupportedMiseVersion;

}  // namespace tw
