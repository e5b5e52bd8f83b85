// The command table: one row makes a command, the tool rows stand at their
// profiles' places, and the frame's word-level decisions follow the rows.
#include <gtest/gtest.h>

#include <set>

#include "app/frame/command_catalog.h"
#include "app/frame/command_table.h"
#include "app/tools/tool_profiles.h"
#include "platform/json.h"
#include "platform/scope_exit.h"
#include "platform/strings.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

// The test row's handler stores the commandCall it receives here, so the test can inspect what the
// frame built after dispatch. It is a global because the handler lambda captures nothing.
commandCall lastFrobCall;

// This is the test command's only flag: its name, kind, default and help text. Per-command help
// renders it as "--json: print JSON (default false)".
constexpr commandFlagRow frobFlags[] = {{"json", "boolean", "false", "print JSON"}};

// Copies the live table, appends one row and swaps it in. Dispatch, per-command help, JSON help
// and the text-help listing all pick the row up with nothing else registered.
TEST(CommandTable, OneRowAndItsHandlerMakeACommand) {
  // Starts from a copy of the current rows, so every real command still resolves next to the new
  // one.
  std::vector<commandRow> rows(commandTable().begin(), commandTable().end());
  rows.push_back({.Name = "frob",
                  .Handler = [](const commandCall& call) {
                    lastFrobCall = call;
                    return Error();
                  },
                  .Type = "management",
                  .ServiceRequirement = serviceNever,
                  .Group = "Management",
                  .ShownInTextHelp = false,
                  .Usage = "frob [--json]",
                  .Description = "Frobnicate once.",
                  .Flags = std::span<const commandFlagRow>(frobFlags),
                  .JSONFromOwnFlag = true});
  // The lambda copies commandTableRows before the next line replaces it. ScopeExit then puts that
  // copy back even when an assertion or exception ends the test early. Without this, later tests
  // would still see "frob".
  ScopeExit restoreTable([saved = commandTableRows] { commandTableRows = saved; });
  commandTableRows = rows;

  EXPECT_TRUE(knownTopLevelCommand("frob"));
  // Dispatch selects the row by the first word. The expectations below show "a" and "--json" reach
  // the handler unparsed in rest, while jsonOutput is set for this row, which has JSONFromOwnFlag.
  auto run = test::runInProcess({"frob", "a", "--json"});
  // Error converts to true only when it holds a failure, so EXPECT_FALSE means the run succeeded.
  // text() prints the failure if it did not.
  EXPECT_FALSE(run.result) << run.result.text();
  EXPECT_EQ(lastFrobCall.word, "frob");
  EXPECT_EQ(lastFrobCall.rest, (std::vector<std::string>{"a", "--json"}));
  EXPECT_TRUE(lastFrobCall.jsonOutput);

  // Per-command help is assembled from this row alone. It shows the usage, the description, the
  // service requirement, the explain trait, one line per flag row with its default, and an example
  // built from the name.
  run = test::runInProcess({"help", "frob"});
  EXPECT_EQ(run.out,
            "Usage: tw-cli frob [--json]\nFrobnicate once.\nService: never; Explain: false; errors: --json (stderr)\n"
            "  --json: print JSON (default false)\nExample: tw-cli frob\n");
  run = test::runInProcess({"help", "--json"});
  // JSON help lists the row even though ShownInTextHelp is false.
  EXPECT_TRUE(contains(run.out, "\"name\":\"frob\",\"type\":\"management\",\"usage\":\"frob [--json]\"")) << run.out;
  // The 45 commands checked in TheCatalogAsAgentsReadIt plus "frob" make 46.
  EXPECT_EQ(documentedCommandCatalog().size(), 46u);
  run = test::runInProcess({"help"});
  // Plain help leaves the row out because ShownInTextHelp is false.
  EXPECT_FALSE(contains(run.out, "frob")) << run.out;
}

// Tool rows and tool profiles must match one to one. Every row, tool or not, must also dispatch
// through the handler of the first row of its first word.
TEST(CommandTable, EveryToolHasOneToolRow) {
  std::set<std::string> toolRows;
  for (const commandRow& row : commandTable()) {
    // Only rows flagged Tool are counted here.
    if (!row.Tool) continue;
    // insert returns false for a name already seen, which flags a tool with two rows.
    EXPECT_TRUE(toolRows.insert(std::string(row.Name)).second) << row.Name << " has two rows";
    EXPECT_NE(findToolProfile(std::string(row.Name)), nullptr) << row.Name << " has no tool profile";
  }
  std::set<std::string> profiles;
  for (const auto& [word, profile] : toolProfiles()) profiles.insert(word);
  // Set equality also catches the other direction: a profile with no tool row.
  EXPECT_EQ(toolRows, profiles);
  // Every row runs, and the rows of one first word run the same handler.
  for (const commandRow& row : commandTable()) {
    // This takes the first word of the name, e.g. "service install" gives "service". For a
    // one-word name find returns npos, and substr(0, npos) keeps the whole name.
    const commandRow* first = firstCommandRow(std::string(row.Name.substr(0, row.Name.find(' '))));
    ASSERT_NE(row.Handler, nullptr) << row.Name;
    // Subcommand rows such as "service start" must carry the same handler as the first row of
    // their word, which dispatches by the rest of the arguments.
    EXPECT_EQ(row.Handler, first->Handler) << row.Name;
  }
}

// Per-word decisions such as Explain support and own-flag JSON are the OR of that word's rows.
// This test checks which words come out true.
TEST(CommandTable, WordDecisionsComeFromTheRows) {
  std::set<std::string> explain, ownJSON;
  for (const commandRow& row : commandTable()) {
    std::string word(row.Name.substr(0, row.Name.find(' ')));
    // A word counts when any of its rows supports Explain. For example, "scoop" qualifies through
    // "scoop bootstrap", whose traits end in y.
    if (anyCommandRow(word, [](const commandRow& r) { return r.Traits.SupportsExplain; })) explain.insert(word);
    if (anyCommandRow(word, [](const commandRow& r) { return r.JSONFromOwnFlag; })) ownJSON.insert(word);
  }
  // Besides the tool-profile words, only docker, winget and scoop support Explain.
  std::set<std::string> explainWords = {"docker", "winget", "scoop"};
  for (const auto& [word, profile] : toolProfiles()) explainWords.insert(word);
  EXPECT_EQ(explain, explainWords);
  // "installer" is in this set, so it has a table row, yet it has no entry in the help --json
  // catalog checked below.
  EXPECT_EQ(ownJSON, (std::set<std::string>{"auth", "cache", "scoop", "doctor", "status", "runtime", "service",
                                            "download", "installer"}));
  // Top-level words include flag spellings such as --version and -h, not only command names.
  EXPECT_TRUE(knownTopLevelCommand("--version"));
  EXPECT_TRUE(knownTopLevelCommand("-h"));
  EXPECT_TRUE(knownTopLevelCommand("installer"));
}


// What `help --json` tells people and agents about each command, row by row
// in catalog order: type, pass-through, service requirement, the five
// traits (interactive, mutates system, JSON, --yes, --explain as y/n), the
// usage and the description; the text-help group and visibility come from
// the table itself.
TEST(CommandTable, TheCatalogAsAgentsReadIt) {
  // Holds the expected values for one catalog entry. traits is five y/n letters in the order
  // interactive, mutates system, JSON, --yes, --explain.
  struct Row {
    std::string name, type;
    bool passthrough;
    std::string requirement, traits, group;
    bool shown;
    std::string usage, description;
  };
  const std::string workflows = "Accelerated workflows", management = "Management";
  // Builds the expected entry for a pass-through tool. For tool("cargo", "cargo", "1.68.0") the
  // usage is "cargo <cargo arguments...>" and the description ends "Network acceleration requires
  // cargo >= 1.68.0.". An empty minimum adds no version sentence, and git gets one more sentence.
  auto tool = [&](const std::string& word, const std::string& argumentWord, const std::string& minimum) {
    std::string description = "Run " + word + " with process-local acceleration configuration; native arguments and "
                              "exit status are preserved.";
    if (!minimum.empty()) description += " Network acceleration requires " + word + " >= " + minimum + ".";
    if (word == "git") description += " Accelerates public GitHub HTTPS reads; writes and explicit other URLs pass through.";
    // "nnnny": tools are only explainable; they are not interactive, mutating, JSON or --yes
    // commands.
    return Row{word, "passthrough", true, "network_operations", "nnnny", workflows, true,
               word + " <" + argumentWord + " arguments...>", description};
  };
  // install, download and update share usage, traits and wording, differing only in the operation
  // word.
  auto scoopOperation = [&](const std::string& op) {
    return Row{"scoop " + op, "workflow", false, "conditional", "nyyny", workflows, true,
               "scoop " + op + " [--architecture ARCH] [--policy required|auto|none] [--receipt ABSOLUTE_JSON] BUCKET/APP",
               "Plan, prefetch, verify, then hand off scoop " + op +
                   " to native Scoop. Every manifest and payload is independently receipted."};
  };
  // start, stop and restart are hidden from text help (shown is false). They are documented
  // through the "service status|start|stop|restart" usage line.
  auto serviceControl = [&](const std::string& op) {
    return Row{"service " + op, "management", false, "optional", "nynnn", management, false, "service " + op,
               "Manage the Tarnwick service using service " + op + "."};
  };
  // The order matters: entry i of this list is compared with entry i of the JSON catalog.
  const std::vector<Row> rows = {
      tool("gradle", "gradle", "8.0.0"),
      tool("conda", "conda", ""),
      tool("composer", "composer", "2.2.0"),
      tool("bundle", "bundler", "2.6.0"),
      tool("gradlew", "project wrapper", "8.0.0"),
      tool("dotnet", "dotnet", ""),
      tool("mvn", "maven", ""),
      {"scoop bootstrap", "workflow", false, "network_operations", "nnyny", workflows, true,
       "scoop bootstrap --plan ABSOLUTE_JSON --staging NEW_ABSOLUTE_DIR --receipt NEW_ABSOLUTE_JSON --require-accelerated",
       "Download pinned Scoop Core/Main commit archives through admin_proxy only, verify size/SHA256, and write an "
       "independent bootstrap receipt."},
      scoopOperation("install"),
      scoopOperation("download"),
      scoopOperation("update"),
      {"scoop bucket update", "workflow", false, "conditional", "nyynn", workflows, true,
       "scoop bucket update [--policy required|auto|none] BUCKET",
       "Fast-forward one Git-backed Scoop bucket with a process-local GitHub URL rewrite; global Git config, "
       "credentials and remote URL are not changed."},
      {"runtime exec", "workflow", false, "never", "nnynn", workflows, true,
       "runtime exec --service-binary ABSOLUTE_EXE --identity ABSOLUTE_JSON [--require-capability NAME]... -- COMMAND...",
       "Run one child command with a hash- and identity-verified temporary Tarnwick process, then terminate the "
       "process tree and remove its private runtime directory."},
      // The row's own text: the general "Manage the Tarnwick service using
      // winget." would say nothing true.
      {"winget", "workflow", true, "conditional", "nnnny", workflows, true,
       "winget download|install --id ID --exact --version VERSION --architecture ARCH [options] | "
       "winget <native query arguments...> | winget exec -- PROGRAM ARGS...",
       "Use native WinGet metadata, then prepare pinned downloads/installs through tw-cli auto download and official "
       "SHA256 verification"},
      {"docker", "passthrough", true, "network_operations", "nnnny", workflows, true, "docker <docker arguments...>",
       "Wrap Docker pulls and Compose workflows. --explain is an offline plan; it never runs Docker or starts services."},
      {"download", "workflow", false, "conditional", "nnynn", workflows, true, "download [options] URL",
       "Download a URL using direct, accelerated or automatic selection. Options below come from the actual download "
       "parser."},
      tool("npm", "npm", ""),
      tool("npx", "npx", ""),
      tool("pnpm", "pnpm", ""),
      tool("yarn", "yarn", ""),
      tool("bun", "bun", ""),
      tool("rustup", "rustup", ""),
      tool("playwright", "playwright", ""),
      tool("cargo", "cargo", "1.68.0"),
      tool("go", "go", ""),
      tool("pip", "pip", ""),
      tool("uv", "uv", ""),
      tool("brew", "brew", "5.0.0"),
      tool("mise", "mise", "2026.4.23"),
      tool("git", "git", "2.37.0"),
      {"status", "management", false, "optional", "nnynn", management, true, "status [--json]",
       "Read service health/status without changing state."},
      {"doctor", "management", false, "optional", "nnynn", management, true, "doctor [<tool> [--json] | --fix]",
       "Read-only readiness diagnosis. doctor [tool] --json emits checks and a single recovery action. --fix "
       "explicitly enables repair and cannot be combined with --json; execute the reported service action for AI "
       "recovery."},
      {"service install", "management", false, "never", "yynyn", management, true,
       "service install --mode auto|native|docker",
       "Install Tarnwick using auto, native or docker mode. Use --yes in unattended execution."},
      {"service upgrade", "management", false, "optional", "yynyn", management, true,
       "service upgrade [--yes] [--version-url URL]",
       "Upgrade an existing deployment while preserving its configuration; use --yes in unattended execution."},
      {"service uninstall", "management", false, "never", "yynyn", management, true, "service uninstall [--purge-data]",
       "Uninstall Tarnwick; --purge-data also removes cached data and Docker volumes."},
      {"service status", "management", false, "optional", "nnnnn", management, true, "service status|start|stop|restart",
       "Read service health/status without changing state."},
      serviceControl("start"),
      serviceControl("stop"),
      serviceControl("restart"),
      {"cache clean", "management", false, "optional", "yynnn", management, true, "cache clean",
       "Delete cached download data. This is a mutation and does not support Explain."},
      {"auth status", "management", false, "optional", "nnnnn", management, true, "auth status|login|logout",
       "Read current authentication status."},
      {"auth login", "management", false, "optional", "ynnnn", management, false, "auth login",
       "Authenticate interactively using QR login."},
      {"auth logout", "management", false, "optional", "nynnn", management, false, "auth logout",
       "Remove the stored authentication session."},
      {"admin", "management", false, "optional", "nnnnn", management, true, "admin",
       "Open the Tarnwick management UI after checking readiness."},
      {"version", "information", false, "never", "nnnnn", management, true, "version",
       "Print the tw-cli version and build identity."},
  };

  auto run = test::runInProcess({"help", "--json"});
  ASSERT_FALSE(run.result) << run.result.text();
  auto doc = json::parse(run.out);
  ASSERT_TRUE(doc && doc->find("commands")) << run.out;
  const auto& commands = doc->find("commands")->items();
  // Equal sizes are checked first, so an extra or missing command fails here rather than shifting
  // every later comparison.
  ASSERT_EQ(commands.size(), rows.size());
  // Assumes the key is present; find returns a pointer that is dereferenced directly.
  auto yesNo = [](const json::Value& command, const char* key) { return command.find(key)->asBool() ? 'y' : 'n'; };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& want = rows[i];
    const json::Value& got = commands[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.find("name")->asString(), want.name);
    EXPECT_EQ(got.find("type")->asString(), want.type);
    EXPECT_EQ(got.find("passthrough")->asBool(), want.passthrough);
    EXPECT_EQ(got.find("service_requirement")->asString(), want.requirement);
    // Builds the letters in the same order as Row::traits, so a single string comparison checks
    // all five booleans.
    const std::string traits = {yesNo(got, "interactive"), yesNo(got, "mutates_system"), yesNo(got, "supports_json"),
                                yesNo(got, "supports_yes"), yesNo(got, "supports_explain")};
    EXPECT_EQ(traits, want.traits);
    EXPECT_EQ(got.find("usage")->asString(), want.usage);
    EXPECT_EQ(got.find("description")->asString(), want.description);
    // Group and text-help visibility are not part of the JSON. They are read from the table row by
    // its full name.
    const commandRow* row = findCommandRow(want.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Group, want.group);
    EXPECT_EQ(row->ShownInTextHelp, want.shown);
  }
}

}  // namespace
}  // namespace tw
