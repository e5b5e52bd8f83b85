#include "app/frame/command_table.h"

#include <algorithm>

#include "app/frame/command_handlers.h"
#include "app/service/login.h"
#include "app/service/service_routers.h"
#include "app/service/status.h"
#include "app/tools/tool_profiles.h"
#include "platform/format.h"

namespace tw {

namespace {

const char* const acceleratedGroup = "Accelerated workflows";
const char* const managementGroup = "Management";

commandFlag fixedFlag(std::string name, std::string type, std::string def, std::string description,
                      std::vector<std::string> choices = {}) {
  return commandFlag{std::move(name), std::move(description), std::move(def), std::move(type), std::move(choices)};
}

const std::vector<std::string> installModes = {"auto", "native", "docker"};

// The capture mode returns before the upgrade would need its capabilities.
Error harvestServiceUpgrade(const std::vector<std::string>& args) { return runCLIServiceUpgrade(args, {}); }

commandRow scoopPayloadRow(const std::string& op) {
  return {.Name = "scoop " + op,
          .Handler = runScoopWord,
          .Type = "workflow",
          .ServiceRequirement = std::string(serviceConditional),
          .Traits = {.MutatesSystem = true, .SupportsJSON = true, .SupportsExplain = true},
          .Group = acceleratedGroup,
          .Usage = "scoop " + op +
                   " [--architecture ARCH] [--policy required|auto|none] [--receipt ABSOLUTE_JSON] BUCKET/APP",
          .Description = format("Plan, prefetch, verify, then hand off scoop %s to native Scoop", op) +
                         ". Every manifest and payload is independently receipted.",
          .Examples = {{"tw-cli", "--json", "scoop", op, "--policy", "required", "main/jq"}},
          .Flags = std::vector<commandFlag>{
              fixedFlag("architecture", "string", "64bit", "Scoop architecture", {"64bit", "32bit", "arm64"}),
              fixedFlag("json", "boolean", "false", "print machine-readable receipt"),
              fixedFlag("policy", "string", "auto", "acceleration policy", {"required", "auto", "none"}),
              fixedFlag("receipt", "string", "", "absolute new receipt JSON")},
          .JSONFromOwnFlag = true};
}

commandRow serviceControlRow(const std::string& name) {
  return {.Name = name,
          .Handler = runServiceWord,
          .Type = "management",
          .ServiceRequirement = std::string(serviceOptional),
          .Traits = {.MutatesSystem = true},
          .Group = managementGroup,
          .ShownInTextHelp = false,
          .Usage = name,
          .Description = "Manage the Tarnwick service using " + name + ".",
          .JSONFromOwnFlag = true};
}

// The rows that are not tool rows, in catalog order; the deprecated
// "installer" router, which has no catalog row, last.
std::vector<commandRow> listedCommandRows() {
  std::vector<commandRow> rows;
  rows.push_back(
      {.Name = "scoop bootstrap",
       .Handler = runScoopWord,
       .Type = "workflow",
       .ServiceRequirement = std::string(serviceNetworkOperations),
       .Traits = {.SupportsJSON = true, .SupportsExplain = true},
       .Group = acceleratedGroup,
       .Usage = "scoop bootstrap --plan ABSOLUTE_JSON --staging NEW_ABSOLUTE_DIR --receipt NEW_ABSOLUTE_JSON "
                "--require-accelerated",
       .Description = "Download pinned Scoop Core/Main commit archives through admin_proxy only, verify size/SHA256, "
                      "and write an independent bootstrap receipt.",
       .Examples = {{"tw-cli", "--explain", "--json", "scoop", "bootstrap", "--plan", "C:\\bundle\\bootstrap-plan.json",
                     "--staging", "C:\\work\\scoop-bootstrap"}},
       .Flags = std::vector<commandFlag>{
           fixedFlag("admin-url", "string", "", "temporary Tarnwick loopback admin URL"),
           fixedFlag("json", "boolean", "false", "print machine-readable output"),
           fixedFlag("plan", "string", "", "absolute scoop-bootstrap-plan-v1 JSON"),
           fixedFlag("receipt", "string", "", "absolute new bootstrap receipt JSON"),
           fixedFlag("require-accelerated", "boolean", "false", "reject every non-admin-proxy route"),
           fixedFlag("staging", "string", "", "absolute new private staging directory")},
       .JSONFromOwnFlag = true});
  for (const char* op : {"install", "download", "update"}) rows.push_back(scoopPayloadRow(op));
  rows.push_back({.Name = "scoop bucket update",
                  .Handler = runScoopWord,
                  .Type = "workflow",
                  .ServiceRequirement = std::string(serviceConditional),
                  .Traits = {.MutatesSystem = true, .SupportsJSON = true},
                  .Group = acceleratedGroup,
                  .Usage = "scoop bucket update [--policy required|auto|none] BUCKET",
                  .Description = "Fast-forward one Git-backed Scoop bucket with a process-local GitHub URL rewrite; "
                                 "global Git config, credentials and remote URL are not changed.",
                  .Examples = {{"tw-cli", "--json", "scoop", "bucket", "update", "--policy", "required", "extras"}},
                  .Flags = std::vector<commandFlag>{
                      fixedFlag("json", "boolean", "false", "print machine-readable receipt"),
                      fixedFlag("policy", "string", "auto", "acceleration policy", {"required", "auto", "none"})},
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "runtime exec",
                  .Handler = runRuntimeWord,
                  .Type = "workflow",
                  .ServiceRequirement = std::string(serviceNever),
                  .Traits = {.SupportsJSON = true},
                  .Group = acceleratedGroup,
                  .Usage = "runtime exec --service-binary ABSOLUTE_EXE --identity ABSOLUTE_JSON [--require-capability "
                           "NAME]... -- COMMAND...",
                  .Description = "Run one child command with a hash- and identity-verified temporary Tarnwick process, "
                                 "then terminate the process tree and remove its private runtime directory.",
                  .Examples = {{"tw-cli", "--json", "runtime", "exec", "--service-binary", "C:\\bundle\\tarnwick.exe",
                                "--identity", "C:\\bundle\\identity.json", "--", "child.exe"}},
                  .Flags = std::vector<commandFlag>{
                      fixedFlag("identity", "string", "", "absolute expected identity JSON"),
                      fixedFlag("json", "boolean", "false", "print a machine-readable runtime receipt"),
                      fixedFlag("require-capability", "string", "", "required service capability (repeatable)"),
                      fixedFlag("service-binary", "string", "", "absolute verified tarnwick executable")},
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "winget",
                  .Handler = runWingetWord,
                  .Type = "workflow",
                  .Passthrough = true,
                  .ServiceRequirement = std::string(serviceConditional),
                  .Traits = {.SupportsExplain = true},
                  .Group = acceleratedGroup,
                  .Usage = "winget download|install --id ID --exact --version VERSION --architecture ARCH [options] | "
                           "winget <native query arguments...> | winget exec -- PROGRAM ARGS...",
                  .Description = "Use native WinGet metadata, then prepare pinned downloads/installs through tw-cli "
                                 "auto download and official SHA256 verification",
                  .Examples = {{"tw-cli", "--explain", "--json", "winget", "install", "--id", "Git.Git", "--exact",
                                "--version", "2.47.1", "--architecture", "x64"}}});
  rows.push_back({.Name = "docker",
                  .Handler = runDockerWord,
                  .Type = std::string(passthroughCommandType),
                  .Passthrough = true,
                  .ServiceRequirement = std::string(serviceNetworkOperations),
                  .Traits = {.SupportsExplain = true},
                  .Group = acceleratedGroup,
                  .Usage = "docker <docker arguments...>",
                  .Description = "Wrap Docker pulls and Compose workflows. --explain is an offline plan; it never runs "
                                 "Docker or starts services.",
                  .Examples = {{"tw-cli", "--explain", "--json", "docker", "pull", "nginx"}}});
  rows.push_back({.Name = "download",
                  .Handler = runDownloadWord,
                  .Type = "workflow",
                  .ServiceRequirement = std::string(serviceConditional),
                  .Traits = {.SupportsJSON = true},
                  .Group = acceleratedGroup,
                  .Usage = "download [options] URL",
                  .Description = "Download a URL using direct, accelerated or automatic selection. Options below come "
                                 "from the actual download parser.",
                  .Examples = {{"tw-cli", "download", "https://example.com/file.tar.gz"}},
                  .Flags = downloadEngineFlags{},
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "status",
                  .Handler = runStatusWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceOptional),
                  .Traits = {.SupportsJSON = true},
                  .Group = managementGroup,
                  .Usage = "status [--json]",
                  .Description = "Read service health/status without changing state.",
                  .Flags = harvestedFlags{runCLIStatus},
                  .JSONFromOwnFlag = true});
  rows.push_back(
      {.Name = "doctor",
       .Handler = runDoctorWord,
       .Type = "management",
       .ServiceRequirement = std::string(serviceOptional),
       .Traits = {.SupportsJSON = true},
       .Group = managementGroup,
       .Usage = "doctor [<tool> [--json] | --fix]",
       .Description = "Read-only readiness diagnosis. doctor [tool] --json emits checks and a single recovery action. "
                      "--fix explicitly enables repair and cannot be combined with --json; execute the reported "
                      "service action for AI recovery.",
       .Examples = {{"tw-cli", "doctor", "git", "--json"}},
       .Flags = harvestedFlags{runCLIDoctor},
       .JSONFromOwnFlag = true,
       .Targets = commandTargets{
           .documented = documentedDoctorTarget,
           .usageSuffix = " [--json]",
           .descriptionFormat = "Read-only readiness checks for %s; never installs, starts, upgrades or executes "
                                "the target tool operation.",
           .flags = {fixedFlag("json", "boolean", "false", "print machine-readable readiness checks")}}});
  rows.push_back({.Name = "service install",
                  .Handler = runServiceWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceNever),
                  .Traits = {.Interactive = true, .MutatesSystem = true, .SupportsYes = true},
                  .Group = managementGroup,
                  .Usage = "service install --mode auto|native|docker",
                  .Description = "Install Tarnwick using auto, native or docker mode. Use --yes in unattended "
                                 "execution.",
                  .Examples = {{"tw-cli", "service", "install", "--mode", "auto", "--yes"}},
                  .Flags = harvestedFlags{runCLIServiceInstall, {{"mode", installModes}}},
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "service upgrade",
                  .Handler = runServiceWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceOptional),
                  .Traits = {.Interactive = true, .MutatesSystem = true, .SupportsYes = true},
                  .Group = managementGroup,
                  .Usage = "service upgrade [--yes] [--version-url URL]",
                  .Description = "Upgrade an existing deployment while preserving its configuration; use --yes in "
                                 "unattended execution.",
                  .Examples = {{"tw-cli", "service", "upgrade", "--yes"}},
                  .Flags = harvestedFlags{harvestServiceUpgrade},
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "service uninstall",
                  .Handler = runServiceWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceNever),
                  .Traits = {.Interactive = true, .MutatesSystem = true, .SupportsYes = true},
                  .Group = managementGroup,
                  .Usage = "service uninstall [--purge-data]",
                  .Description = "Uninstall Tarnwick; --purge-data also removes cached data and Docker volumes.",
                  .Examples = {{"tw-cli", "service", "uninstall", "--yes"}},
                  .Flags = harvestedFlags{runCLIServiceUninstall},
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "service status",
                  .Handler = runServiceWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceOptional),
                  .Group = managementGroup,
                  .Usage = "service status|start|stop|restart",
                  .Description = "Read service health/status without changing state.",
                  .JSONFromOwnFlag = true});
  for (const char* name : {"service start", "service stop", "service restart"}) rows.push_back(serviceControlRow(name));
  rows.push_back({.Name = "cache clean",
                  .Handler = runCacheWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceOptional),
                  .Traits = {.Interactive = true, .MutatesSystem = true},
                  .Group = managementGroup,
                  .Usage = "cache clean",
                  .Description = "Delete cached download data. This is a mutation and does not support Explain.",
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "auth status",
                  .Handler = runAuthWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceOptional),
                  .Group = managementGroup,
                  .Usage = "auth status|login|logout",
                  .Description = "Read current authentication status.",
                  .Flags = harvestedFlags{runCLIAuthStatus},
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "auth login",
                  .Handler = runAuthWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceOptional),
                  .Traits = {.Interactive = true},
                  .Group = managementGroup,
                  .ShownInTextHelp = false,
                  .Usage = "auth login",
                  .Description = "Authenticate interactively using QR login.",
                  .Flags = harvestedFlags{runCLIAuthLogin},
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "auth logout",
                  .Handler = runAuthWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceOptional),
                  .Traits = {.MutatesSystem = true},
                  .Group = managementGroup,
                  .ShownInTextHelp = false,
                  .Usage = "auth logout",
                  .Description = "Remove the stored authentication session.",
                  .Flags = harvestedFlags{runCLIAuthLogout},
                  .JSONFromOwnFlag = true});
  rows.push_back({.Name = "admin",
                  .Handler = runAdminWord,
                  .Type = "management",
                  .ServiceRequirement = std::string(serviceOptional),
                  .Group = managementGroup,
                  .Usage = "admin",
                  .Description = "Open the Tarnwick management UI after checking readiness."});
  rows.push_back({.Name = "version",
                  .Handler = runVersionWord,
                  .Type = "information",
                  .ServiceRequirement = std::string(serviceNever),
                  .Group = managementGroup,
                  .Usage = "version",
                  .Description = "Print the tw-cli version and build identity.",
                  .Aliases = {"--version", "-v"}});
  rows.push_back({.Name = "installer",
                  .Handler = runInstallerWord,
                  .Flags = harvestedFlags{runCLIInstallerMenu},
                  .JSONFromOwnFlag = true,
                  .InCatalog = false});
  rows.push_back({.Name = "installer install",
                  .Handler = runInstallerWord,
                  .Flags = harvestedFlags{runCLIInstallerInstall, {{"mode", installModes}}},
                  .JSONFromOwnFlag = true,
                  .InCatalog = false});
  rows.push_back({.Name = "installer uninstall",
                  .Handler = runInstallerWord,
                  .Flags = harvestedFlags{runCLIInstallerUninstall},
                  .JSONFromOwnFlag = true,
                  .InCatalog = false});
  return rows;
}

// The row of a tool word: the shape every tool row shares, with the
// profile's own catalog texts.
commandRow toolCommandRow(const std::string& word, const toolProfile& profile) {
  const toolCatalogEntry& entry = profile.Catalog;
  std::string description =
      "Run " + word + " with process-local acceleration configuration; native arguments and exit status are preserved.";
  if (!profile.MinimumVersion.empty())
    description += " Network acceleration requires " + word + " >= " + profile.MinimumVersion + ".";
  if (!entry.DescriptionNote.empty()) description += " " + entry.DescriptionNote;
  return {.Name = word,
          .Handler = runToolWord,
          .Type = std::string(passthroughCommandType),
          .Passthrough = true,
          .ServiceRequirement = std::string(serviceNetworkOperations),
          .Traits = {.SupportsExplain = true},
          .Group = acceleratedGroup,
          .Usage = word + " <" + (entry.ArgumentWord.empty() ? word : entry.ArgumentWord) + " arguments...>",
          .Description = std::move(description),
          .Examples = entry.Examples};
}

// The listed rows with every tool row inserted at its catalog position.
std::vector<commandRow> buildCommandTable() {
  std::vector<std::pair<int, commandRow>> tools;
  for (const auto& [word, profile] : toolProfiles())
    tools.emplace_back(profile.Catalog.Position, toolCommandRow(word, profile));
  std::sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<commandRow> rows = listedCommandRows();
  for (auto& [position, row] : tools) {
    size_t at = std::min(rows.size(), static_cast<size_t>(std::max(position, 1) - 1));
    rows.insert(rows.begin() + static_cast<long>(at), std::move(row));
  }
  return rows;
}

std::string firstWordOf(const std::string& name) { return name.substr(0, name.find(' ')); }

bool rowOfWord(const commandRow& row, const std::string& word) {
  return firstWordOf(row.Name) == word || std::find(row.Aliases.begin(), row.Aliases.end(), word) != row.Aliases.end();
}

}  // namespace

std::vector<commandRow>& commandTable() {
  static std::vector<commandRow> rows = buildCommandTable();
  return rows;
}

const commandRow* firstCommandRow(const std::string& word) {
  for (const commandRow& row : commandTable())
    if (rowOfWord(row, word)) return &row;
  return nullptr;
}

bool anyCommandRow(const std::string& word, bool (*test)(const commandRow& row)) {
  for (const commandRow& row : commandTable())
    if (rowOfWord(row, word) && test(row)) return true;
  return false;
}

const commandRow* findCommandRow(const std::string& name) {
  for (const commandRow& row : commandTable())
    if (row.Name == name) return &row;
  return nullptr;
}

const commandTargets* findCommandTargets(const std::string& word) {
  for (const commandRow& row : commandTable())
    if (rowOfWord(row, word) && row.Targets) return &*row.Targets;
  return nullptr;
}

}  // namespace tw
