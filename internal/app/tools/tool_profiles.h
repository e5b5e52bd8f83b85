// The table of the 21 accelerated tools: one toolProfile row per tool word.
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

using toolArgsPredicate = std::function<bool(const std::vector<std::string>& args)>;
using toolVersionGate = std::function<Error(const Context& ctx)>;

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
};

// The table, keyed by the exact tool word.
const std::map<std::string, toolProfile>& toolProfiles();

// The row of a tool word, or nullptr when the word is no tool word.
const toolProfile* findToolProfile(const std::string& word);

}  // namespace tw
