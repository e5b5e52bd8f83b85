// The execution plan of a tool command: what runs, under which policy and
// stages, with which overrides, capabilities, version gate and note. Planning
// is offline: it reads the profile table, the tools' configuration and the
// installed service configuration, but never contacts the service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/execution_terms.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_profiles.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

struct toolExecutionPlan {
  toolExecutionPolicy Policy;
  std::vector<toolExecutionStage> Stages;
  serviceRequirement ServiceRequirement;
  toolCommand Command;
  std::vector<std::string> RequiredCapabilities;
  std::optional<std::vector<toolURLReplacement>> URLReplacements;  // nullopt: the hook did not run
  std::string IntegrityVerification;
  std::string MinimumVersion;
  toolVersionGate CheckVersion;
  std::vector<std::string> Notes;  // at most one
};

Expected<toolExecutionPlan> buildToolExecutionPlan(const std::string& tool, const std::vector<std::string>& args);

// A command needs the gateway unless it has no arguments or its first argument
// is exactly "-h", "-v", "help", "--help", "version" or "--version".
bool defaultToolNeedsGateway(const std::vector<std::string>& args);

// The row's NeedsGateway when the word has a row with one, else the default rule.
bool toolCommandNeedsGatewayForTool(const std::string& tool, const std::vector<std::string>& args);

// mise: no gateway without arguments or for "settings"; otherwise the default rule.
bool miseCommandNeedsGateway(const std::vector<std::string>& args);

// Requires mise 2026.4.23 or newer (a pre-release of 2026.4.23 is older).
Error ensureSupportedMiseVersion(const Context& ctx);

// Replaceable: the output of "mise --version" run with MISE_OFFLINE=1.
extern std::function<Expected<std::string>(const Context& ctx)> readMiseVersionOutput;
// Replaceable version gates of mise; default ensureSupportedMiseVersion.
extern std::function<Error(const Context& ctx)> checkMiseVersionForTool;
extern std::function<Error(const Context& ctx)> checkMiseVersionForDoctor;

// The value of MISE_URL_REPLACEMENTS for a gateway port: one JSON line.
std::string miseURLReplacementsForPort(const std::string& port);

}  // namespace tw
