// The command table: one row makes a command, the tool rows stand at their
// profiles' places, and the frame's word-level decisions follow the rows.
#include <gtest/gtest.h>

#include <set>

#include "app/frame/command_catalog.h"
#include "app/frame/command_table.h"
#include "app/tools/tool_profiles.h"
#include "platform/scope_exit.h"
#include "platform/strings.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

commandCall lastFrobCall;

TEST(CommandTable, OneRowAndItsHandlerMakeACommand) {
  commandTable().push_back({.Name = "frob",
                            .Handler = [](const commandCall& call) {
                              lastFrobCall = call;
                              return Error();
                            },
                            .Type = "management",
                            .ServiceRequirement = std::string(serviceNever),
                            .Group = "Management",
                            .ShownInTextHelp = false,
                            .Usage = "frob [--json]",
                            .Description = "Frobnicate once.",
                            .Flags = std::vector<commandFlag>{{"json", "print JSON", "false", "boolean", {}}},
                            .JSONFromOwnFlag = true});
  ScopeExit removeRow([] { commandTable().pop_back(); });

  EXPECT_TRUE(knownTopLevelCommand("frob"));
  auto run = test::runInProcess({"frob", "a", "--json"});
  EXPECT_FALSE(run.result) << run.result.text();
  EXPECT_EQ(lastFrobCall.word, "frob");
  EXPECT_EQ(lastFrobCall.rest, (std::vector<std::string>{"a", "--json"}));
  EXPECT_TRUE(lastFrobCall.jsonOutput);

  run = test::runInProcess({"help", "frob"});
  EXPECT_EQ(run.out,
            "Usage: tw-cli frob [--json]\nFrobnicate once.\nService: never; Explain: false; errors: --json (stderr)\n"
            "  --json: print JSON (default false)\nExample: tw-cli frob\n");
  run = test::runInProcess({"help", "--json"});
  EXPECT_TRUE(contains(run.out, "\"name\":\"frob\",\"type\":\"management\",\"usage\":\"frob [--json]\"")) << run.out;
  EXPECT_EQ(documentedCommandCatalog().size(), 46u);
  run = test::runInProcess({"help"});
  EXPECT_FALSE(contains(run.out, "frob")) << run.out;
}

TEST(CommandTable, ToolRowsStandAtTheirProfilesPositions) {
  const auto& table = commandTable();
  std::set<int> positions;
  for (const auto& [word, profile] : toolProfiles()) {
    int position = profile.Catalog.Position;
    EXPECT_TRUE(positions.insert(position).second) << word << " shares position " << position;
    ASSERT_GE(position, 1) << word;
    ASSERT_LE(static_cast<size_t>(position), table.size()) << word;
    EXPECT_EQ(table[position - 1].Name, word);
  }
  // Every row runs, and the rows of one first word run the same handler.
  for (const commandRow& row : table) {
    const commandRow* first = firstCommandRow(row.Name.substr(0, row.Name.find(' ')));
    ASSERT_NE(row.Handler, nullptr) << row.Name;
    EXPECT_EQ(row.Handler, first->Handler) << row.Name;
  }
}

TEST(CommandTable, WordDecisionsComeFromTheRows) {
  std::set<std::string> explain, ownJSON;
  for (const commandRow& row : commandTable()) {
    std::string word = row.Name.substr(0, row.Name.find(' '));
    if (anyCommandRow(word, [](const commandRow& r) { return r.Traits.SupportsExplain; })) explain.insert(word);
    if (anyCommandRow(word, [](const commandRow& r) { return r.JSONFromOwnFlag; })) ownJSON.insert(word);
  }
  std::set<std::string> explainWords = {"docker", "winget", "scoop"};
  for (const auto& [word, profile] : toolProfiles()) explainWords.insert(word);
  EXPECT_EQ(explain, explainWords);
  EXPECT_EQ(ownJSON, (std::set<std::string>{"auth", "cache", "scoop", "doctor", "status", "runtime", "service",
                                            "download", "installer"}));
  EXPECT_TRUE(knownTopLevelCommand("--version"));
  EXPECT_TRUE(knownTopLevelCommand("-h"));
  EXPECT_TRUE(knownTopLevelCommand("installer"));
}

}  // namespace
}  // namespace tw
