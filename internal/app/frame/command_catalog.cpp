#include "app/frame/command_catalog.h"

#include <algorithm>

#include "app/frame/cli.h"
#include "app/frame/cli_handlers.h"
#include "app/tools/tool_profiles.h"
#include "downloadcmd/cli.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "platform/scope_exit.h"

namespace tw {

json::Value commandFlag::toJSON() const {
  json::Value v = json::Value::object();
  v.set("name", Name);
  v.set("description", Description);
  v.set("default", Default);
  v.set("type", Type);
  if (!Choices.empty()) v.set("choices", Choices);
  return v;
}

json::Value commandDescriptor::toJSON() const {
  json::Value v = json::Value::object();
  v.set("description", Description);
  json::Value flags = json::Value::array();
  for (const auto& f : Flags) flags.push(f.toJSON());
  v.set("flags", std::move(flags));
  json::Value examples = json::Value::array();
  for (const auto& e : Examples) examples.push(json::Value(e));
  v.set("examples", std::move(examples));
  v.set("name", Name);
  v.set("type", Type);
  v.set("usage", Usage);
  v.set("passthrough", Passthrough);
  v.set("service_requirement", ServiceRequirement);
  v.set("interactive", Interactive);
  v.set("mutates_system", MutatesSystem);
  v.set("supports_json", SupportsJSON);
  v.set("supports_yes", SupportsYes);
  v.set("supports_explain", SupportsExplain);
  return v;
}

bool isToolCommandWord(const std::string& word) { return findToolProfile(word) != nullptr; }

namespace {

const char* kAccelerated = "Accelerated workflows";
const char* kManagement = "Management";

commandDescriptor toolRow(const std::string& word) {
  std::string argWord = word;
  if (word == "bundle") argWord = "bundler";
  else if (word == "gradlew") argWord = "project wrapper";
  else if (word == "mvn") argWord = "maven";
  commandDescriptor d;
  d.Name = word;
  d.Type = "passthrough";
  d.Usage = word + " <" + argWord + " arguments...>";
  d.Passthrough = true;
  d.ServiceRequirement = "network_operations";
  d.SupportsExplain = true;
  d.group = kAccelerated;
  return d;
}

// flags: interactive, mutates system, supports JSON, supports yes, supports explain.
commandDescriptor row(std::string name, std::string type, bool passthrough, std::string requirement,
                      const char* flags, const char* group, bool shown, std::string usage) {
  commandDescriptor d;
  d.Name = std::move(name);
  d.Type = std::move(type);
  d.Passthrough = passthrough;
  d.ServiceRequirement = std::move(requirement);
  d.Interactive = flags[0] == 'y';
  d.MutatesSystem = flags[1] == 'y';
  d.SupportsJSON = flags[2] == 'y';
  d.SupportsYes = flags[3] == 'y';
  d.SupportsExplain = flags[4] == 'y';
  d.group = group;
  d.showInTextHelp = shown;
  d.Usage = std::move(usage);
  return d;
}

std::vector<commandDescriptor> buildCatalog() {
  std::vector<commandDescriptor> rows;
  for (const char* w : {"gradle", "conda", "composer", "bundle", "gradlew", "dotnet", "mvn"}) rows.push_back(toolRow(w));
  const std::string scoopPayload =
      " [--architecture ARCH] [--policy required|auto|none] [--receipt ABSOLUTE_JSON] BUCKET/APP";
  rows.push_back(row("scoop bootstrap", "workflow", false, "network_operations", "nnyny", kAccelerated, true,
                     "scoop bootstrap --plan ABSOLUTE_JSON --staging NEW_ABSOLUTE_DIR --receipt NEW_ABSOLUTE_JSON "
                     "--require-accelerated"));
  for (const char* op : {"install", "download", "update"})
    rows.push_back(row(std::string("scoop ") + op, "workflow", false, "conditional", "nyyny", kAccelerated, true,
                       std::string("scoop ") + op + scoopPayload));
  rows.push_back(row("scoop bucket update", "workflow", false, "conditional", "nyynn", kAccelerated, true,
                     "scoop bucket update [--policy required|auto|none] BUCKET"));
  rows.push_back(row("runtime exec", "workflow", false, "never", "nnynn", kAccelerated, true,
                     "runtime exec --service-binary ABSOLUTE_EXE --identity ABSOLUTE_JSON [--require-capability "
                     "NAME]... -- COMMAND..."));
  rows.push_back(row("winget", "workflow", true, "conditional", "nnnny", kAccelerated, true,
                     "winget download|install --id ID --exact --version VERSION --architecture ARCH [options] | "
                     "winget <native query arguments...> | winget exec -- PROGRAM ARGS..."));
  rows.push_back(row("docker", "passthrough", true, "network_operations", "nnnny", kAccelerated, true,
                     "docker <docker arguments...>"));
  rows.push_back(row("download", "workflow", false, "conditional", "nnynn", kAccelerated, true, "download [options] URL"));
  for (const char* w : {"npm", "npx", "pnpm", "yarn", "bun", "rustup", "playwright", "cargo", "go", "pip", "uv", "brew",
                        "mise", "git"})
    rows.push_back(toolRow(w));
  rows.push_back(row("status", "management", false, "optional", "nnynn", kManagement, true, "status [--json]"));
  rows.push_back(
      row("doctor", "management", false, "optional", "nnynn", kManagement, true, "doctor [<tool> [--json] | --fix]"));
  rows.push_back(row("service install", "management", false, "never", "yynyn", kManagement, true,
                     "service install --mode auto|native|docker"));
  rows.push_back(row("service upgrade", "management", false, "optional", "yynyn", kManagement, true,
                     "service upgrade [--yes] [--version-url URL]"));
  rows.push_back(row("service uninstall", "management", false, "never", "yynyn", kManagement, true,
                     "service uninstall [--purge-data]"));
  rows.push_back(row("service status", "management", false, "optional", "nnnnn", kManagement, true,
                     "service status|start|stop|restart"));
  for (const char* w : {"service start", "service stop", "service restart"})
    rows.push_back(row(w, "management", false, "optional", "nynnn", kManagement, false, w));
  rows.push_back(row("cache clean", "management", false, "optional", "yynnn", kManagement, true, "cache clean"));
  rows.push_back(
      row("auth status", "management", false, "optional", "nnnnn", kManagement, true, "auth status|login|logout"));
  rows.push_back(row("auth login", "management", false, "optional", "ynnnn", kManagement, false, "auth login"));
  rows.push_back(row("auth logout", "management", false, "optional", "nynnn", kManagement, false, "auth logout"));
  rows.push_back(row("admin", "management", false, "optional", "nnnnn", kManagement, true, "admin"));
  rows.push_back(row("version", "information", false, "never", "nnnnn", kManagement, true, "version"));
  return rows;
}

std::string firstWord(const std::string& name) { return name.substr(0, name.find(' ')); }

std::string flagTypeName(FlagSet::Kind kind) {
  switch (kind) {
    case FlagSet::Kind::Duration: return "duration";
    case FlagSet::Kind::Int:
    case FlagSet::Kind::Int64: return "integer";
    case FlagSet::Kind::Bool: return "boolean";
    default: return "string";
  }
}

// Every flag in name order, as the catalog lists it.
std::vector<commandFlag> convertFlags(std::vector<FlagSet::Flag> flags, const std::string& name) {
  std::sort(flags.begin(), flags.end(), [](const FlagSet::Flag& a, const FlagSet::Flag& b) { return a.name < b.name; });
  std::vector<commandFlag> out;
  for (const auto& f : flags) {
    if (f.name == "elevated") continue;
    commandFlag c{f.name, f.usage, f.defValue, flagTypeName(f.kind), {}};
    if (f.name == "mode" && (name == "service install" || name == "installer install"))
      c.Choices = {"auto", "native", "docker"};
    out.push_back(std::move(c));
  }
  return out;
}

using Handler = Error (*)(const std::vector<std::string>&);

Handler harvestHandler(const std::string& name) {
  if (name == "doctor") return runCLIDoctor;
  if (name == "status") return runCLIStatus;
  if (name == "installer") return runCLIInstallerMenu;
  if (name == "auth login") return runCLIAuthLogin;
  if (name == "auth logout") return runCLIAuthLogout;
  if (name == "auth status") return runCLIAuthStatus;
  if (name == "service install") return runCLIServiceInstall;
  if (name == "service upgrade") return runCLIServiceUpgrade;
  if (name == "installer install") return runCLIInstallerInstall;
  if (name == "service uninstall") return runCLIServiceUninstall;
  if (name == "installer uninstall") return runCLIInstallerUninstall;
  return nullptr;
}

// Collects a handler's declared flags by running it in help-capture mode.
// The guard puts the previous capture back on every way out.
std::vector<commandFlag> harvestFlags(Handler handler, const std::string& name) {
  ScopeExit restoreCapture([saved = captureHelpFlags] { captureHelpFlags = saved; });
  std::vector<commandFlag> flags;
  captureHelpFlags = [&](const FlagSet& fs) { flags = convertFlags(fs.declared(), name); };
  (void)handler({"--help", "--help"});
  std::sort(flags.begin(), flags.end(), [](const commandFlag& a, const commandFlag& b) { return a.Name < b.Name; });
  return flags;
}

commandFlag fixedFlag(std::string name, std::string type, std::string def, std::string description,
                      std::vector<std::string> choices = {}) {
  return commandFlag{std::move(name), std::move(description), std::move(def), std::move(type), std::move(choices)};
}

}  // namespace

const std::vector<commandDescriptor>& canonicalCommandCatalog() {
  static const std::vector<commandDescriptor> rows = buildCatalog();
  return rows;
}

bool knownTopLevelCommand(const std::string& name) {
  for (const char* w : {"help", "--help", "-h", "--version", "-v", "installer"})
    if (name == w) return true;
  for (const auto& r : canonicalCommandCatalog())
    if (firstWord(r.Name) == name) return true;
  return false;
}

std::string commandDescription(const std::string& name) {
  if (isToolCommandWord(name)) {
    std::string text = "Run " + name + " with process-local acceleration configuration; native arguments and exit "
                       "status are preserved.";
    std::string minimum = toolMinimumVersion(name);
    if (!minimum.empty()) text += " Network acceleration requires " + name + " >= " + minimum + ".";
    if (name == "git") text += " Accelerates public GitHub HTTPS reads; writes and explicit other URLs pass through.";
    return text;
  }
  static const std::vector<std::pair<std::string, std::string>> fixed = {
      {"admin", "Open the Tarnwick management UI after checking readiness."},
      {"docker",
       "Wrap Docker pulls and Compose workflows. --explain is an offline plan; it never runs Docker or starts "
       "services."},
      {"doctor",
       "Read-only readiness diagnosis. doctor [tool] --json emits checks and a single recovery action. --fix "
       "explicitly enables repair and cannot be combined with --json; execute the reported service action for AI "
       "recovery."},
      {"status", "Read service health/status without changing state."},
      {"service status", "Read service health/status without changing state."},
      {"version", "Print the tw-cli version and build identity."},
      {"download",
       "Download a URL using direct, accelerated or automatic selection. Options below come from the actual download "
       "parser."},
      {"auth login", "Authenticate interactively using QR login."},
      {"auth logout", "Remove the stored authentication session."},
      {"auth status", "Read current authentication status."},
      {"cache clean", "Delete cached download data. This is a mutation and does not support Explain."},
      {"runtime exec",
       "Run one child command with a hash- and identity-verified temporary Tarnwick process, then terminate the "
       "process tree and remove its private runtime directory."},
      {"scoop bootstrap",
       "Download pinned Scoop Core/Main commit archives through admin_proxy only, verify size/SHA256, and write an "
       "independent bootstrap receipt."},
      {"service install", "Install Tarnwick using auto, native or docker mode. Use --yes in unattended execution."},
      {"service upgrade",
       "Upgrade an existing deployment while preserving its configuration; use --yes in unattended execution."},
      {"service uninstall", "Uninstall Tarnwick; --purge-data also removes cached data and Docker volumes."},
      {"scoop bucket update",
       "Fast-forward one Git-backed Scoop bucket with a process-local GitHub URL rewrite; global Git config, "
       "credentials and remote URL are not changed."},
      // The general text would call WinGet a service action; the row's own text says what it does.
      {"winget",
       "Use native WinGet metadata, then prepare pinned downloads/installs through tw-cli auto download and official "
       "SHA256 verification"},
  };
  for (const auto& [key, text] : fixed)
    if (key == name) return text;
  if (name == "scoop install" || name == "scoop download" || name == "scoop update")
    return format("Plan, prefetch, verify, then hand off scoop %s to native Scoop", name.substr(6)) +
           ". Every manifest and payload is independently receipted.";
  return "Manage the Tarnwick service using " + name + ".";
}

std::vector<std::vector<std::string>> commandExamples(const std::string& name) {
  const std::string repo = "https://github.com/owner/repo.git";
  if (name == "go") return {{"tw-cli", "go", "mod", "download"}};
  if (name == "uv") return {{"tw-cli", "uv", "sync"}};
  if (name == "npm") return {{"tw-cli", "npm", "install", "react"}};
  if (name == "pip") return {{"tw-cli", "pip", "install", "httpx"}};
  if (name == "brew") return {{"tw-cli", "brew", "install", "jq"}};
  if (name == "mise") return {{"tw-cli", "mise", "install", "node@24"}};
  if (name == "npx")
    return {{"tw-cli", "npx", "skills", "add", "https://github.com/zephlane/yulo-skills/tree/main/skills/yulo-software",
             "-y", "-g"}};
  if (name == "git")
    return {{"tw-cli", "git", "clone", "--depth", "1", repo}, {"tw-cli", "--explain", "--json", "git", "clone", repo}};
  if (name == "docker") return {{"tw-cli", "--explain", "--json", "docker", "pull", "nginx"}};
  if (name == "doctor") return {{"tw-cli", "doctor", "git", "--json"}};
  if (name == "download") return {{"tw-cli", "download", "https://example.com/file.tar.gz"}};
  if (name == "runtime exec")
    return {{"tw-cli", "--json", "runtime", "exec", "--service-binary", "C:\\bundle\\tarnwick.exe", "--identity",
             "C:\\bundle\\identity.json", "--", "child.exe"}};
  if (name == "scoop install" || name == "scoop download" || name == "scoop update")
    return {{"tw-cli", "--json", "scoop", name.substr(6), "--policy", "required", "main/jq"}};
  if (name == "scoop bootstrap")
    return {{"tw-cli", "--explain", "--json", "scoop", "bootstrap", "--plan", "C:\\bundle\\bootstrap-plan.json",
             "--staging", "C:\\work\\scoop-bootstrap"}};
  if (name == "service install") return {{"tw-cli", "service", "install", "--mode", "auto", "--yes"}};
  if (name == "scoop bucket update")
    return {{"tw-cli", "--json", "scoop", "bucket", "update", "--policy", "required", "extras"}};
  std::vector<std::string> example = {"tw-cli"};
  for (auto& w : split(name, " ")) example.push_back(w);
  if (name == "service upgrade" || name == "service uninstall") example.push_back("--yes");
  return {example};
}

std::vector<commandFlag> commandFlags(const std::string& name) {
  if (name == "download") {
    return convertFlags(downloadcmd::CLIFlagSet(), name);
  }
  if (name == "runtime exec")
    return {fixedFlag("identity", "string", "", "absolute expected identity JSON"),
            fixedFlag("json", "boolean", "false", "print a machine-readable runtime receipt"),
            fixedFlag("require-capability", "string", "", "required service capability (repeatable)"),
            fixedFlag("service-binary", "string", "", "absolute verified tarnwick executable")};
  if (name == "scoop bootstrap")
    return {fixedFlag("admin-url", "string", "", "temporary Tarnwick loopback admin URL"),
            fixedFlag("json", "boolean", "false", "print machine-readable output"),
            fixedFlag("plan", "string", "", "absolute scoop-bootstrap-plan-v1 JSON"),
            fixedFlag("receipt", "string", "", "absolute new bootstrap receipt JSON"),
            fixedFlag("require-accelerated", "boolean", "false", "reject every non-admin-proxy route"),
            fixedFlag("staging", "string", "", "absolute new private staging directory")};
  if (name == "scoop install" || name == "scoop download" || name == "scoop update")
    return {fixedFlag("architecture", "string", "64bit", "Scoop architecture", {"64bit", "32bit", "arm64"}),
            fixedFlag("json", "boolean", "false", "print machine-readable receipt"),
            fixedFlag("policy", "string", "auto", "acceleration policy", {"required", "auto", "none"}),
            fixedFlag("receipt", "string", "", "absolute new receipt JSON")};
  if (name == "scoop bucket update")
    return {fixedFlag("json", "boolean", "false", "print machine-readable receipt"),
            fixedFlag("policy", "string", "auto", "acceleration policy", {"required", "auto", "none"})};
  if (Handler h = harvestHandler(name)) return harvestFlags(h, name);
  return {};
}

std::vector<commandDescriptor> documentedCommandCatalog() {
  std::vector<commandDescriptor> rows = canonicalCommandCatalog();
  for (auto& r : rows) {
    r.Description = commandDescription(r.Name);
    r.Examples = commandExamples(r.Name);
    r.Flags = commandFlags(r.Name);
  }
  return rows;
}

}  // namespace tw
