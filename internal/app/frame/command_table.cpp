/*
 * Defines the command table: one constant row per command name, giving its handler, help metadata,
 * flag source, group and optional aliases or targets. Helper functions build the rows that share a
 * shape: tool wrappers, the payload rows under "scoop" and the service control rows. The lookup
 * functions scan commandTable() in row order. The first row whose first word or alias matches
 * wins, so row order decides which row a bare first word finds. Row order is also the order of the
 * catalog, the JSON help and the grouped text help.
 */
#include "app/frame/command_table.h"

#include "app/frame/command_handlers.h"
#include "app/service/login.h"
#include "app/service/service_routers.h"
#include "app/service/status.h"

namespace tw {

namespace {

// The text usage list starts a new heading whenever the group changes. All accelerated rows
// therefore come before the management rows in the table, and the installer rows after them are
// out of the catalog.
constexpr std::string_view acceleratedGroup = "Accelerated workflows";
constexpr std::string_view managementGroup = "Management";

// The capture mode returns before the upgrade would need its capabilities.
Error harvestServiceUpgrade(const std::vector<std::string>& args) { return runCLIServiceUpgrade(args, {}); }

// The row of a tool word: the shape every tool row shares.
constexpr commandRow toolRow(std::string_view word, std::string_view usage, std::string_view examples = {},
                             std::string_view lastSentence = {}) {
  // Every tool row is a pass-through row run by runToolWord that needs the service for network
  // operations and supports only --explain among the traits. Its Tool mark makes the catalog build
  // the description from the shared tool sentence, the profile's minimum version and lastSentence.
  // Empty examples turn into "tw-cli <word>". Being of the pass-through type, only "<word> --help"
  // or another two-word help form asks for tw-cli's own help.
  return {.Name = word,
          .Handler = runToolWord,
          .Type = passthroughCommandType,
          .Passthrough = true,
          .ServiceRequirement = serviceNetworkOperations,
          .Traits = {.SupportsExplain = true},
          .Group = acceleratedGroup,
          .Usage = usage,
          .Description = lastSentence,
          .Examples = examples,
          .Tool = true};
}

// The entries read name, type, default and description, then an optional blank-separated list of
// choices. Fixed tables reach help exactly as written, without sorting, so they are kept in name
// order by hand like the harvested ones.
constexpr commandFlagRow scoopBootstrapFlags[] = {
    {"admin-url", "string", "", "temporary Tarnwick loopback admin URL"},
    {"json", "boolean", "false", "print machine-readable output"},
    {"plan", "string", "", "absolute scoop-bootstrap-plan-v1 JSON"},
    {"receipt", "string", "", "absolute new bootstrap receipt JSON"},
    {"require-accelerated", "boolean", "false", "reject every non-admin-proxy route"},
    {"staging", "string", "", "absolute new private staging directory"},
};

// Shared by the install, download and update rows through scoopPayloadRow. "64bit 32bit arm64" and
// "required auto none" each become a list of three choice values.
constexpr commandFlagRow scoopPayloadFlags[] = {
    {"architecture", "string", "64bit", "Scoop architecture", "64bit 32bit arm64"},
    {"json", "boolean", "false", "print machine-readable receipt"},
    {"policy", "string", "auto", "acceleration policy", "required auto none"},
    {"receipt", "string", "", "absolute new receipt JSON"},
};

// The bucket update row takes only the JSON and policy flags; it has no architecture or receipt
// flag.
constexpr commandFlagRow scoopBucketFlags[] = {
    {"json", "boolean", "false", "print machine-readable receipt"},
    {"policy", "string", "auto", "acceleration policy", "required auto none"},
};

// The runtime exec row's flags. The child command itself follows "--", where the help scan stops
// looking at words.
constexpr commandFlagRow runtimeExecFlags[] = {
    {"identity", "string", "", "absolute expected identity JSON"},
    {"json", "boolean", "false", "print a machine-readable runtime receipt"},
    {"require-capability", "string", "", "required service capability (repeatable)"},
    {"service-binary", "string", "", "absolute verified tarnwick executable"},
};

// Used in place of the doctor row's harvested flags, both for the help row made for "doctor
// <target>" and for the help scan of a two-word doctor path.
constexpr commandFlagRow doctorTargetFlags[] = {
    {"json", "boolean", "false", "print machine-readable readiness checks"},
};

// documented decides which second words get a help row of their own: tool profile words and
// "scoop". The usage suffix is appended to "doctor <word>", and the word fills the format's %s. A
// doctor path takes any non-flag second word. "help doctor bogus" therefore fails, and its
// recovery falls back to "tw-cli help doctor".
constexpr commandTargets doctorTargets = {
    .documented = documentedDoctorTarget,
    .usageSuffix = " [--json]",
    .descriptionFormat = "Read-only readiness checks for %s; never installs, starts, upgrades or executes the target "
                         "tool operation.",
    .flags = doctorTargetFlags};

// The choices of the "mode" flag, shared by the service install row and the installer install row
// through their harvestedFlags entries.
constexpr std::string_view installModes = "auto native docker";

// The shape of the three payload rows: run by runScoopWord, the service needed only conditionally,
// mutating the system, supporting JSON and --explain. Each row gets the shared payload flag table,
// with only the name, usage, description and one example line varying.
constexpr commandRow scoopPayloadRow(std::string_view name, std::string_view usage, std::string_view description,
                                     std::string_view example) {
  return {.Name = name,
          .Handler = runScoopWord,
          .Type = "workflow",
          .ServiceRequirement = serviceConditional,
          .Traits = {.MutatesSystem = true, .SupportsJSON = true, .SupportsExplain = true},
          .Group = acceleratedGroup,
          .Usage = usage,
          .Description = description,
          .Examples = example,
          .Flags = std::span<const commandFlagRow>(scoopPayloadFlags),
          .JSONFromOwnFlag = true};
}

// Start, stop and restart stay in the catalog and the JSON help but are hidden from the text usage
// list. That list names them through the "service status|start|stop|restart" usage of the service
// status row. Each uses its own name as its usage and declares no flag source, so its help lists
// no flags.
constexpr commandRow serviceControlRow(std::string_view name, std::string_view description) {
  return {.Name = name,
          .Handler = runServiceWord,
          .Type = "management",
          .ServiceRequirement = serviceOptional,
          .Traits = {.MutatesSystem = true},
          .Group = managementGroup,
          .ShownInTextHelp = false,
          .Usage = name,
          .Description = description,
          .JSONFromOwnFlag = true};
}

// The rows in catalog order; the deprecated "installer" router, which has no
// catalog row, last.
constexpr commandRow builtInCommandRows[] = {
    toolRow("gradle", "gradle <gradle arguments...>"),
    toolRow("conda", "conda <conda arguments...>"),
    toolRow("composer", "composer <composer arguments...>"),
    toolRow("bundle", "bundle <bundler arguments...>"),
    toolRow("gradlew", "gradlew <project wrapper arguments...>"),
    toolRow("dotnet", "dotnet <dotnet arguments...>"),
    toolRow("mvn", "mvn <maven arguments...>"),
    {.Name = "scoop bootstrap",
     .Handler = runScoopWord,
     .Type = "workflow",
     .ServiceRequirement = serviceNetworkOperations,
     .Traits = {.SupportsJSON = true, .SupportsExplain = true},
     .Group = acceleratedGroup,
     .Usage = "scoop bootstrap --plan ABSOLUTE_JSON --staging NEW_ABSOLUTE_DIR --receipt NEW_ABSOLUTE_JSON "
              "--require-accelerated",
     .Description = "Download pinned Scoop Core/Main commit archives through admin_proxy only, verify size/SHA256, "
                    "and write an independent bootstrap receipt.",
     .Examples = "tw-cli --explain --json scoop bootstrap --plan C:\\bundle\\bootstrap-plan.json --staging "
                 "C:\\work\\scoop-bootstrap",
     .Flags = std::span<const commandFlagRow>(scoopBootstrapFlags),
     .JSONFromOwnFlag = true},
    scoopPayloadRow("scoop install",
                    "scoop install [--architecture ARCH] [--policy required|auto|none] [--receipt ABSOLUTE_JSON] "
                    "BUCKET/APP",
                    "Plan, prefetch, verify, then hand off scoop install to native Scoop. Every manifest and payload "
                    "is independently receipted.",
                    "tw-cli --json scoop install --policy required main/jq"),
    scoopPayloadRow("scoop download",
                    "scoop download [--architecture ARCH] [--policy required|auto|none] [--receipt ABSOLUTE_JSON] "
                    "BUCKET/APP",
                    "Plan, prefetch, verify, then hand off scoop download to native Scoop. Every manifest and payload "
                    "is independently receipted.",
                    "tw-cli --json scoop download --policy required main/jq"),
    scoopPayloadRow("scoop update",
                    "scoop update [--architecture ARCH] [--policy required|auto|none] [--receipt ABSOLUTE_JSON] "
                    "BUCKET/APP",
                    "Plan, prefetch, verify, then hand off scoop update to native Scoop. Every manifest and payload "
                    "is independently receipted.",
                    "tw-cli --json scoop update --policy required main/jq"),
    {.Name = "scoop bucket update",
     .Handler = runScoopWord,
     .Type = "workflow",
     .ServiceRequirement = serviceConditional,
     .Traits = {.MutatesSystem = true, .SupportsJSON = true},
     .Group = acceleratedGroup,
     .Usage = "scoop bucket update [--policy required|auto|none] BUCKET",
     .Description = "Fast-forward one Git-backed Scoop bucket with a process-local GitHub URL rewrite; global Git "
                    "config, credentials and remote URL are not changed.",
     .Examples = "tw-cli --json scoop bucket update --policy required extras",
     .Flags = std::span<const commandFlagRow>(scoopBucketFlags),
     .JSONFromOwnFlag = true},
    {.Name = "runtime exec",
     .Handler = runRuntimeWord,
     .Type = "workflow",
     .ServiceRequirement = serviceNever,
     .Traits = {.SupportsJSON = true},
     .Group = acceleratedGroup,
     .Usage = "runtime exec --service-binary ABSOLUTE_EXE --identity ABSOLUTE_JSON [--require-capability NAME]... -- "
              "COMMAND...",
     .Description = "Run one child command with a hash- and identity-verified temporary Tarnwick process, then "
                    "terminate the process tree and remove its private runtime directory.",
     .Examples = "tw-cli --json runtime exec --service-binary C:\\bundle\\tarnwick.exe --identity "
                 "C:\\bundle\\identity.json -- child.exe",
     .Flags = std::span<const commandFlagRow>(runtimeExecFlags),
     .JSONFromOwnFlag = true},
    {.Name = "winget",
     .Handler = runWingetWord,
     .Type = "workflow",
     .Passthrough = true,
     .ServiceRequirement = serviceConditional,
     .Traits = {.SupportsExplain = true},
     .Group = acceleratedGroup,
     .Usage = "winget download|install --id ID --exact --version VERSION --architecture ARCH [options] | winget "
              "<native query arguments...> | winget exec -- PROGRAM ARGS...",
     .Description = "Use native WinGet metadata, then prepare pinned downloads/installs through tw-cli auto download "
                    "and official SHA256 verification",
     .Examples = "tw-cli --explain --json winget install --id Git.Git --exact --version 2.47.1 --architecture x64"},
    {.Name = "docker",
     .Handler = runDockerWord,
     .Type = passthroughCommandType,
     .Passthrough = true,
     .ServiceRequirement = serviceNetworkOperations,
     .Traits = {.SupportsExplain = true},
     .Group = acceleratedGroup,
     .Usage = "docker <docker arguments...>",
     .Description = "Wrap Docker pulls and Compose workflows. --explain is an offline plan; it never runs Docker or "
                    "starts services.",
     .Examples = "tw-cli --explain --json docker pull nginx"},
    {.Name = "download",
     .Handler = runDownloadWord,
     .Type = "workflow",
     .ServiceRequirement = serviceConditional,
     .Traits = {.SupportsJSON = true},
     .Group = acceleratedGroup,
     .Usage = "download [options] URL",
     .Description = "Download a URL using direct, accelerated or automatic selection. Options below come from the "
                    "actual download parser.",
     .Examples = "tw-cli download https://example.com/file.tar.gz",
     .Flags = downloadEngineFlags{},
     .JSONFromOwnFlag = true},
    toolRow("npm", "npm <npm arguments...>", "tw-cli npm install react"),
    toolRow("npx", "npx <npx arguments...>",
            "tw-cli npx skills add https://github.com/zephlane/yulo-skills/tree/main/skills/yulo-software -y -g"),
    toolRow("pnpm", "pnpm <pnpm arguments...>"),
    toolRow("yarn", "yarn <yarn arguments...>"),
    toolRow("bun", "bun <bun arguments...>"),
    toolRow("rustup", "rustup <rustup arguments...>"),
    toolRow("playwright", "playwright <playwright arguments...>"),
    toolRow("cargo", "cargo <cargo arguments...>"),
    toolRow("go", "go <go arguments...>", "tw-cli go mod download"),
    toolRow("pip", "pip <pip arguments...>", "tw-cli pip install httpx"),
    toolRow("uv", "uv <uv arguments...>", "tw-cli uv sync"),
    toolRow("brew", "brew <brew arguments...>", "tw-cli brew install jq"),
    toolRow("mise", "mise <mise arguments...>", "tw-cli mise install node@24"),
    toolRow("git", "git <git arguments...>",
            "tw-cli git clone --depth 1 https://github.com/owner/repo.git\n"
            "tw-cli --explain --json git clone https://github.com/owner/repo.git",
            "Accelerates public GitHub HTTPS reads; writes and explicit other URLs pass through."),
    {.Name = "status",
     .Handler = runStatusWord,
     .Type = "management",
     .ServiceRequirement = serviceOptional,
     .Traits = {.SupportsJSON = true},
     .Group = managementGroup,
     .Usage = "status [--json]",
     .Description = "Read service health/status without changing state.",
     .Flags = harvestedFlags{runCLIStatus},
     .JSONFromOwnFlag = true},
    {.Name = "doctor",
     .Handler = runDoctorWord,
     .Type = "management",
     .ServiceRequirement = serviceOptional,
     .Traits = {.SupportsJSON = true},
     .Group = managementGroup,
     .Usage = "doctor [<tool> [--json] | --fix]",
     .Description = "Read-only readiness diagnosis. doctor [tool] --json emits checks and a single recovery action. "
                    "--fix explicitly enables repair and cannot be combined with --json; execute the reported service "
                    "action for AI recovery.",
     .Examples = "tw-cli doctor git --json",
     .Flags = harvestedFlags{runCLIDoctor},
     .JSONFromOwnFlag = true,
     .Targets = &doctorTargets},
    {.Name = "service install",
     .Handler = runServiceWord,
     .Type = "management",
     .ServiceRequirement = serviceNever,
     .Traits = {.Interactive = true, .MutatesSystem = true, .SupportsYes = true},
     .Group = managementGroup,
     .Usage = "service install --mode auto|native|docker",
     .Description = "Install Tarnwick using auto, native or docker mode. Use --yes in unattended execution.",
     .Examples = "tw-cli service install --mode auto --yes",
     .Flags = harvestedFlags{runCLIServiceInstall, "mode", installModes},
     .JSONFromOwnFlag = true},
    {.Name = "service upgrade",
     .Handler = runServiceWord,
     .Type = "management",
     .ServiceRequirement = serviceOptional,
     .Traits = {.Interactive = true, .MutatesSystem = true, .SupportsYes = true},
     .Group = managementGroup,
     .Usage = "service upgrade [--yes] [--version-url URL]",
     .Description = "Upgrade an existing deployment while preserving its configuration; use --yes in unattended "
                    "execution.",
     .Examples = "tw-cli service upgrade --yes",
     .Flags = harvestedFlags{harvestServiceUpgrade},
     .JSONFromOwnFlag = true},
    {.Name = "service uninstall",
     .Handler = runServiceWord,
     .Type = "management",
     .ServiceRequirement = serviceNever,
     .Traits = {.Interactive = true, .MutatesSystem = true, .SupportsYes = true},
     .Group = managementGroup,
     .Usage = "service uninstall [--purge-data]",
     .Description = "Uninstall Tarnwick; --purge-data also removes cached data and Docker volumes.",
     .Examples = "tw-cli service uninstall --yes",
     .Flags = harvestedFlags{runCLIServiceUninstall},
     .JSONFromOwnFlag = true},
    {.Name = "service status",
     .Handler = runServiceWord,
     .Type = "management",
     .ServiceRequirement = serviceOptional,
     .Group = managementGroup,
     .Usage = "service status|start|stop|restart",
     .Description = "Read service health/status without changing state.",
     .JSONFromOwnFlag = true},
    serviceControlRow("service start", "Manage the Tarnwick service using service start."),
    serviceControlRow("service stop", "Manage the Tarnwick service using service stop."),
    serviceControlRow("service restart", "Manage the Tarnwick service using service restart."),
    {.Name = "cache clean",
     .Handler = runCacheWord,
     .Type = "management",
     .ServiceRequirement = serviceOptional,
     .Traits = {.Interactive = true, .MutatesSystem = true},
     .Group = managementGroup,
     .Usage = "cache clean",
     .Description = "Delete cached download data. This is a mutation and does not support Explain.",
     .JSONFromOwnFlag = true},
    {.Name = "auth status",
     .Handler = runAuthWord,
     .Type = "management",
     .ServiceRequirement = serviceOptional,
     .Group = managementGroup,
     .Usage = "auth status|login|logout",
     .Description = "Read current authentication status.",
     .Flags = harvestedFlags{runCLIAuthStatus},
     .JSONFromOwnFlag = true},
    {.Name = "auth login",
     .Handler = runAuthWord,
     .Type = "management",
     .ServiceRequirement = serviceOptional,
     .Traits = {.Interactive = true},
     .Group = managementGroup,
     .ShownInTextHelp = false,
     .Usage = "auth login",
     .Description = "Authenticate interactively using QR login.",
     .Flags = harvestedFlags{runCLIAuthLogin},
     .JSONFromOwnFlag = true},
    {.Name = "auth logout",
     .Handler = runAuthWord,
     .Type = "management",
     .ServiceRequirement = serviceOptional,
     .Traits = {.MutatesSystem = true},
     .Group = managementGroup,
     .ShownInTextHelp = false,
     .Usage = "auth logout",
     .Description = "Remove the stored authentication session.",
     .Flags = harvestedFlags{runCLIAuthLogout},
     .JSONFromOwnFlag = true},
    {.Name = "admin",
     .Handler = runAdminWord,
     .Type = "management",
     .ServiceRequirement = serviceOptional,
     .Group = managementGroup,
     .Usage = "admin",
     .Description = "Open the Tarnwick management UI after checking readiness."},
    {.Name = "version",
     .Handler = runVersionWord,
     .Type = "information",
     .ServiceRequirement = serviceNever,
     .Group = managementGroup,
     .Usage = "version",
     .Description = "Print the tw-cli version and build identity.",
     .Aliases = "--version -v"},
    {.Name = "installer",
     .Handler = runInstallerWord,
     .Flags = harvestedFlags{runCLIInstallerMenu},
     .JSONFromOwnFlag = true,
     .InCatalog = false},
    {.Name = "installer install",
     .Handler = runInstallerWord,
     .Flags = harvestedFlags{runCLIInstallerInstall, "mode", installModes},
     .JSONFromOwnFlag = true,
     .InCatalog = false},
    {.Name = "installer uninstall",
     .Handler = runInstallerWord,
     .Flags = harvestedFlags{runCLIInstallerUninstall},
     .JSONFromOwnFlag = true,
     .InCatalog = false},
};

// A name without a blank is its own first word, since substr up to npos keeps the whole view.
std::string_view firstWordOf(std::string_view name) { return name.substr(0, name.find(' ')); }

// Whether `word` is one of the blank-separated words of `words`.
bool amongWords(std::string_view words, std::string_view word) {
  // An empty alias list matches nothing. Comparison is per whole word: with "--version -v", "-v"
  // fails against "--version", the view drops past the blank, and then "-v" matches; "-" would
  // match neither.
  while (!words.empty()) {
    size_t blank = words.find(' ');
    if (words.substr(0, blank) == word) return true;
    // The last word has no blank after it, so the loop ends here instead of trimming further.
    if (blank == std::string_view::npos) break;
    words.remove_prefix(blank + 1);
  }
  return false;
}

// Matching by first word makes "service" match every "service ..." row; aliases let "--version"
// match the version row.
bool rowOfWord(const commandRow& row, const std::string& word) {
  return firstWordOf(row.Name) == word || amongWords(row.Aliases, word);
}

}  // namespace

// constinit makes the span constant-initialized over the built-in rows, so it is set before any
// dynamic initialization runs.
constinit std::span<const commandRow> commandTableRows = builtInCommandRows;

// Returns the first matching row in table order: "service" finds the "service install" row, and
// "-v" finds the version row.
const commandRow* firstCommandRow(const std::string& word) {
  for (const commandRow& row : commandTable())
    if (rowOfWord(row, word)) return &row;
  return nullptr;
}

// Tests every row of the word, not just the first. For example, "service" with hasSubcommands is
// true because of its two-word rows, while "git" is false.
bool anyCommandRow(const std::string& word, bool (*test)(const commandRow& row)) {
  for (const commandRow& row : commandTable())
    if (rowOfWord(row, word) && test(row)) return true;
  return false;
}

// An exact full-name match, with no aliases. It finds rows outside the catalog too, such as
// "installer install".
const commandRow* findCommandRow(const std::string& name) {
  for (const commandRow& row : commandTable())
    if (row.Name == name) return &row;
  return nullptr;
}

// Returns the targets of the first row of the word that has any. In the built-in rows only the
// doctor row has targets, so only "doctor" yields them.
const commandTargets* findCommandTargets(const std::string& word) {
  for (const commandRow& row : commandTable())
    if (rowOfWord(row, word) && row.Targets) return row.Targets;
  return nullptr;
}

}  // namespace tw
