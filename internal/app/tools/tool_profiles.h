// The table of the 21 accelerated tools: one toolProfile row per tool word.
// What the command catalog shows of a tool is its row of the command table
// (command_table.h), where each tool word has one.
//
// Built once, on first use, and never changed afterwards. The execution plan
// is the only caller of a row's hooks; other code reads rows as data.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/tools/tool_command.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// A display pair of an explanation; never used to run anything.
struct toolURLReplacement {
  std::string Source;  // a public URL pattern or a plain label
  std::string Target;  // the gateway URL pattern that replaces it
};

struct toolExecutionPlan;

using toolArgsPredicate = std::function<bool(const std::vector<std::string>& args)>;
using toolVersionGate = std::function<Error(const Context& ctx)>;
// A family's part in planning one command line, called once the row's need
// rule has run and before anything is configured, whether or not the command
// is eligible for configuration. It may replace the plan's note, bind the
// version gate to the typed arguments, and clear `need` when the command
// keeps the project's own configuration.
using toolPlanAdjustment =
    std::function<void(const std::vector<std::string>& args, bool& need, toolExecutionPlan& plan)>;
// A family's additions once its configuration hooks ran for the gateway port.
using toolPlanExtension =
    std::function<void(const std::vector<std::string>& args, const std::string& port, toolExecutionPlan& plan)>;

struct toolProfile {
  std::string Executable;
  std::vector<std::string> RequiredCapabilities;
  toolArgsPredicate NeedsGateway;        // absent: the default gateway rule
  toolArgsPredicate NeedsConfiguration;  // absent: eligible
  bool SkipLocalConfiguration = false;
  std::function<std::map<std::string, std::string>(const std::string& port)> Environment;
  std::function<Error(const std::string& port, toolCommand& command)> ConfigureCommand;
  std::function<std::vector<toolURLReplacement>(const std::string& port)> URLReplacements;
  std::string IntegrityVerification;  // "tool_default" or "sha256_preserved"
  std::string MinimumVersion;         // empty: no version gate
  toolVersionGate CheckVersion;       // present whenever MinimumVersion is set

  // The family's other decisions, kept on its row so that a tool is added in
  // one place.
  std::string Note;               // the plan's note; empty: none (AdjustPlan may replace it)
  toolPlanAdjustment AdjustPlan;  // absent: nothing to adjust
  toolPlanExtension ExtendPlan;   // absent: nothing to add
  // Override variables whose values the loopback relay reads for gateway
  // addresses to pin, beside the command's gateway URLs.
  std::vector<std::string> RelayTargetVariables;
  std::vector<std::string> DoctorArguments;  // the doctor's typical network command; empty: "install"
  toolVersionGate DoctorCheckVersion;        // the doctor's gate; absent: the plan's
};

// The table, keyed by the exact tool word.
const std::map<std::string, toolProfile>& toolProfiles();

// The row of a tool word, or nullptr when the word is no tool word.
const toolProfile* findToolProfile(const std::string& word);

// Every capability some row requires, each once, in ascending byte order.
const std::vector<std::string>& toolRequiredCapabilities();

// Every row's RelayTargetVariables, each name once, in the table's key order.
const std::vector<std::string>& toolRelayTargetVariables();

}  // namespace tw
