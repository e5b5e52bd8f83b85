/*
 * Builds a tool's execution plan from its profile row and arguments, and supplies mise-specific
 * pieces. buildToolExecutionPlan starts a local-passthrough plan and applies the row's note and
 * AdjustPlan. It stops early when the command is ineligible for configuration, or when the row
 * skips local configuration and no gateway is needed. Otherwise it resolves the gateway port and
 * lets the row set the environment, the command configuration, URL replacements and extensions. A
 * command that needs the gateway then gets the accelerated policy with service stages before
 * execute. The mise helpers build the URL-rewrite map and check the installed mise version.
 */
#include "app/tools/tool_plan.h"

#include <re2/re2.h>

#include <array>

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/tools/tool_gateway.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

namespace {

// Replaces any earlier notes rather than appending, so the last call wins.
void setNote(toolExecutionPlan& plan, std::string note) { plan.Notes = {std::move(note)}; }

toolExecutionPlan startPlan(const toolProfile& row, const std::vector<std::string>& args) {
  toolExecutionPlan plan;
  plan.Policy = policyLocalPassthrough;
  plan.ServiceRequirement = serviceNever;
  plan.Stages = {std::string(stageExecute)};
  plan.Command.Name = row.Executable;
  plan.Command.Args = args;
  plan.RequiredCapabilities = row.RequiredCapabilities;
  plan.IntegrityVerification = row.IntegrityVerification;
  plan.MinimumVersion = row.MinimumVersion;
  plan.CheckVersion = row.CheckVersion;
  return plan;
}

// The host of a public origin, with every "." escaped for a regular
// expression inside JSON text (a backslash written as two).
std::string escapedOriginHost(std::string_view publicOrigin) {
  std::string_view host = publicOrigin.substr(publicOrigin.find("://") + 3);
  std::string out;
  for (char c : host) {
    if (c == '.') out += "\\\\";
    out += c;
  }
  return out;
}

}  // namespace

bool defaultToolNeedsGateway(const std::vector<std::string>& args) {
  // Empty arguments, or a leading help or version word, need no gateway.
  return !args.empty() && !isToolHelpOrVersionWord(args.front());
}

bool toolCommandNeedsGatewayForTool(const std::string& tool, const std::vector<std::string>& args) {
  if (const toolProfile* row = findToolProfile(tool)) {
    if (row->NeedsGateway) return row->NeedsGateway(args);
  }
  return defaultToolNeedsGateway(args);
}

bool miseCommandNeedsGateway(const std::vector<std::string>& args) {
  // No arguments, or a "settings" subcommand, never needs the gateway for mise.
  if (args.empty() || args.front() == "settings") return false;
  return defaultToolNeedsGateway(args);
}

Expected<toolExecutionPlan> buildToolExecutionPlan(const std::string& tool, const std::vector<std::string>& args) {
  const toolProfile* row = findToolProfile(tool);
  if (!row) return newError(format("unsupported accelerated tool %q", tool));

  toolExecutionPlan plan = startPlan(*row, args);

  // Computed the same way as toolCommandNeedsGatewayForTool, before any port is resolved.
  bool need = row->NeedsGateway ? row->NeedsGateway(args) : defaultToolNeedsGateway(args);

  // The family's note and adjustments; the note may change with the
  // command's need and eligibility.
  if (!row->Note.empty()) setNote(plan, row->Note);
  // AdjustPlan runs after the row's note is set, so it may replace it according to need.
  if (row->AdjustPlan) row->AdjustPlan(args, need, plan);

  bool eligible = !row->NeedsConfiguration || row->NeedsConfiguration(args);
  // Ineligible commands keep the passthrough plan and never resolve a port, so a broken
  // configuration cannot fail them.
  if (!eligible) return plan;

  if (row->SkipLocalConfiguration && !need) return plan;

  auto port = resolveToolGatewayPort();
  // A resolution failure becomes a service-configuration CLI error with advice, keeping the
  // original cause.
  if (!port) {
    Error cause = port.error();
    return cliErrorWithAdvice(errorcode::serviceConfigurationError, cause.text(), cause, {},
                              "inspect the installed Tarnwick configuration and retry");
  }
  if (row->Environment) plan.Command.Environment = row->Environment(*port);
  if (row->ConfigureCommand) {
    // A ConfigureCommand failure aborts the plan, discarding the environment already set.
    if (Error err = row->ConfigureCommand(*port, plan.Command)) return err;
  }
  if (row->URLReplacements) plan.URLReplacements = row->URLReplacements(*port);
  if (row->ExtendPlan) row->ExtendPlan(args, *port, plan);

  // When need is false, the plan keeps the passthrough policy and the single execute stage, though
  // its environment and replacements may already be set.
  if (need) {
    plan.Policy = policyAcceleratedNetwork;
    plan.ServiceRequirement = serviceNetworkOperations;
    plan.Stages = {std::string(stageServiceHealth), std::string(stageServiceCapabilities),
                   std::string(stageExecute)};
    // With a minimum version, the version stage goes first: tool version, service health, service
    // capabilities, execute.
    if (!plan.MinimumVersion.empty()) plan.Stages.insert(plan.Stages.begin(), std::string(stageToolVersion));
  }
  return plan;
}

std::string miseURLReplacementsForPort(const std::string& port) {
  struct member {
    std::string pattern;
    std::string value;
  };
  const member members[] = {
      {"^https://" + escapedOriginHost(publicNodejsOrigin) + "/dist/(.+)$",
       toolGatewayURL(nodejsGatewayHost, port, "/dist/$1")},
      {"^https://" + escapedOriginHost(publicNodeUnofficialBuildsOrigin) + "/download/release/(.+)$",
       toolGatewayURL(nodeUnofficialGatewayHost, port, "/$1")},
      {"^https://" + escapedOriginHost(publicGitHubOrigin) + "/(.+/.+/releases/download/.+)$",
       toolGatewayURL(githubReleaseGatewayHost, port, "/$1")},
      {"^https://" + escapedOriginHost(publicMiseVersionsOrigin) + "/tools/(.+)$",
       toolGatewayURL(miseVersionsGatewayHost, port, "/tools/$1")},
      {"^https://" + escapedOriginHost(publicMiseVersionsOrigin) + "/data/(.+)$",
       toolGatewayURL(miseVersionsGatewayHost, port, "/data/$1")},
      {"^https://" + escapedOriginHost(publicGitHubAPIOrigin) + "(?:/(.*))?$",
       toolGatewayURL(githubAPIGatewayHost, port, "/$1")},
      {"^https://" + escapedOriginHost(publicSigstoreTUFOrigin) + "(?:/(.*))?$",
       toolGatewayURL(sigstoreTUFGatewayHost, port, "/$1")},
  };
  // A JSON object built by hand in array order, entries joined by commas, each key prefixed
  // "regex:"; the patterns and values come from constants and the port.
  std::string out = "{";
  for (const member& m : members) {
    if (out.size() > 1) out += ',';
    out += "\"regex:" + m.pattern + "\":\"" + m.value + "\"";
  }
  out += '}';
  return out;
}

Error ensureSupportedMiseVersion(const Context& ctx) {
  auto output = readMiseVersionOutput(ctx);
  if (!output) return errorf("cannot determine mise version: %w", output.error());

  const std::string text = trimSpace(*output);

  // Matches "YYYY.M.P" with optional "mise " and "v" prefixes and an optional dash suffix,
  // anywhere in the output, bounded by whitespace or the ends.
  static const RE2 miseVersionPattern(R"((?:^|\s)(?:mise\s+)?v?(\d{4})\.(\d+)\.(\d+)(-[0-9A-Za-z.-]+)?(?:\s|$))");
  std::string year, month, patch, suffix;
  if (!RE2::PartialMatch(text, miseVersionPattern, &year, &month, &patch,
                         &suffix)) {
    return errorf("cannot determine mise version from %q", text);
  }
  const std::array<long long, 3> found = {versionNumber(year), versionNumber(month), versionNumber(patch)};
  const std::array<long long, 3> minimum = {2026, 4, 23};
  // The arrays compare lexicographically; a suffix on exactly the minimum counts as older, while a
  // suffix on any later version is accepted.
  bool supported = found > minimum || (found == minimum && suffix.empty());
  if (supported) return Error();
  return errorf("mise %d.%d.%d%s is unsupported; tw-cli mise requires >= %s for automatic Node musl routing; "
                "upgrade mise before retrying",
                found[0], found[1], found[2], suffix, "2026.4.23");
}

namespace {

Expected<std::string> runMiseVersion(const Context& ctx) {
  return readToolVersionOutput(ctx, "mise", {"--version"}, {{"MISE_OFFLINE", "1"}});
}

}  // namespace

// Separate replaceable hooks: replacing one of the two check variables leaves the other bound to
// ensureSupportedMiseVersion.
std::function<Expected<std::string>(const Context&)> readMiseVersionOutput = runMiseVersion;
std::function<Error(const Context&)> checkMiseVersionForTool = ensureSupportedMiseVersion;
std::function<Error(const Context&)> checkMiseVersionForDoctor = ensureSupportedMiseVersion;

}  // namespace tw
