// The --explain document of a tool command (also printed for Docker plans):
// what the command would do, without running it or contacting the service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/tools/tool_plan.h"
#include "app/tools/tool_profiles.h"
#include "platform/error.h"

namespace tw {

struct toolExplanation {
  int SchemaVersion = 1;
  std::vector<std::string> Command;
  serviceRequirement ServiceRequirement;
  std::map<std::string, std::string> Environment;                  // always written, possibly {}
  std::optional<std::vector<toolURLReplacement>> URLReplacements;  // nullopt: null
  std::string IntegrityVerification;
  std::string NextAction;
  std::vector<std::string> NextCommand;
  std::vector<std::string> Notes;  // left out when empty
  toolExecutionPolicy Policy;
  std::optional<std::vector<toolExecutionStage>> Stages;  // nullopt: null
};

Error explainToolCommand(const std::string& tool, const std::vector<std::string>& args, bool json);

// Writes to cliOutput: JSON with two-space indentation and no HTML escaping,
// or the text lines.
Error writeToolExplanation(bool json, const toolExplanation& explanation);

}  // namespace tw
