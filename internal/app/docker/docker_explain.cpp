/*
 * Builds the offline explanation of a Docker command without running Docker. It starts from a
 * local passthrough plan, splits Docker's global options, and upgrades the plan to accelerated
 * network use only for a pull whose reference is accelerated, or for a compose pull or up that
 * parses. Argument parse failures become notes; only a reference that planImage rejects aborts.
 */
#include "app/docker/docker_explain.h"

#include "app/core/cli_failure.h"
#include "app/core/command_display.h"
#include "app/core/error_codes.h"
#include "app/docker/docker_command.h"
#include "app/docker/docker_compose.h"
#include "app/docker/docker_image.h"
#include "app/tools/tool_explain.h"
#include "platform/format.h"

namespace tw {

namespace {

// The default plan, which the branches below overwrite only when acceleration applies.
void localPassthrough(toolExplanation& e) {
  e.Policy = policyLocalPassthrough;
  e.ServiceRequirement = serviceNever;
  e.Stages = std::vector<toolExecutionStage>{std::string(stageExecute)};
}

}  // namespace

Error explainDockerCommand(const std::vector<std::string>& args, bool jsonOutput, bool strict) {
  toolExplanation e;
  e.SchemaVersion = 1;
  e.Command.push_back("docker");
  e.Command.insert(e.Command.end(), args.begin(), args.end());
  e.IntegrityVerification = "tool_default";
  e.NextCommand.push_back("tw-cli");
  if (strict) e.NextCommand.push_back("--strict");
  // The suggested command repeats the whole Docker command, so strict mode with args
  // {"pull","nginx"} gives tw-cli --strict docker pull nginx.
  e.NextCommand.insert(e.NextCommand.end(), e.Command.begin(), e.Command.end());
  e.NextAction = commandDisplay(e.NextCommand);
  e.URLReplacements = std::vector<toolURLReplacement>{};
  localPassthrough(e);

  dockerGlobalArgsSplit split = splitDockerGlobalArgs(args);
  const std::vector<std::string>& command = split.commandArgs;
  // Unsplittable global options, or no command word at all, keep the passthrough plan.
  if (!split.ok || command.empty()) {
    e.Notes.push_back("Docker arguments are passed through unchanged during execution.");
  } else if (command[0] == "pull" || (command[0] == "image" && command.size() > 1 && command[1] == "pull")) {
    // "pull nginx" skips one word and "image pull nginx" skips two, so parsePullArgs sees only
    // what follows the pull word.
    const size_t skip = command[0] == "pull" ? 1 : 2;
    auto parsed = parsePullArgs({command.begin() + long(skip), command.end()});
    if (!parsed) {
      e.Notes.push_back(parsed.error().text());
      e.Notes.push_back("Arguments will be handled by Docker during execution.");
    } else {
      auto plan = planImage(parsed->image);
      if (!plan)
        return cliError(errorcode::invalidArgument, plan.error().text(), plan.error(), {"tw-cli", "help", "docker"});
      // A direct plan stays a passthrough and records its reason.
      if (plan->Direct) {
        e.Notes.push_back(plan->Reason);
      } else {
        e.Policy = policyAcceleratedNetwork;
        e.ServiceRequirement = serviceNetworkOperations;
        e.Stages = std::vector<toolExecutionStage>{std::string(stageServiceHealth), std::string(stageExecute)};
        e.URLReplacements = std::vector<toolURLReplacement>{{plan->Original, plan->Accelerated}};
      }
    }
  } else if (command[0] == "compose") {
    auto parsed = parseComposeArgs({command.begin() + 1, command.end()});
    if (!parsed) {
      e.Notes.push_back(parsed.error().text());
      e.Notes.push_back("Compose arguments will be handled by Docker during execution.");
    } else if (parsed->command == "pull" || parsed->command == "up") {
      e.Policy = policyAcceleratedNetwork;
      // Conditional because whether any image is accelerated is known only once the configuration
      // is read at execution.
      e.ServiceRequirement = serviceConditional;
      e.Stages = std::vector<toolExecutionStage>{std::string(stageComposeConfig), std::string(stageServiceHealth),
                                                 std::string(stageExecute)};
      e.Notes.push_back(
          "Compose images and dependencies are resolved during execution. This offline plan does not read Compose "
          "configuration or execute Docker.");
    }
  }

  if (e.Policy == policyAcceleratedNetwork)
    e.Notes.push_back(format("Direct fallback on acceleration failure: %t", !strict));
  return writeToolExplanation(jsonOutput, e);
}

}  // namespace tw
