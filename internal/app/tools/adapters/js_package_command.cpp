/*
 * Builds the profile row shared by npm-compatible clients and decides whether one of their command
 * lines is a network operation worth routing. The row's NeedsGateway calls
 * jsPackageCommandNeedsGateway. Its AdjustPlan then asks preserveJSRegistryConfiguration whether
 * the project's own registry settings must stay. If they must, the plan stays native with a note.
 * Otherwise the Environment callback points every registry variable at the npm gateway for the
 * chosen port.
 */
#include "app/tools/adapters/js_package_command.h"

#include <array>
#include <string_view>

#include "app/tools/adapters/js_registry_config.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "platform/strings.h"

namespace tw {

constexpr std::string_view keptRegistryNote =
    "Existing registry or default-registry authentication configuration is preserved; the native tool chooses its "
    "destinations.";
constexpr std::string_view defaultRegistryNote =
    "Public default-registry downloads use Tarnwick; private scopes and explicit archive URLs retain native "
    "destinations.";

toolProfile npmCompatibleProfile(const std::string& tool, const std::vector<std::string>& registryVariables) {
  toolProfile p;
  p.Executable = tool;
  p.RequiredCapabilities = {"download-gateway.v1", "route.npm.v1", "route.npm-metadata.v1"};
  // tool is captured by value, so the callback keeps its own copy of the string after this
  // function returns.
  p.NeedsGateway = [tool](const std::vector<std::string>& args) { return jsPackageCommandNeedsGateway(tool, args); };
  p.SkipLocalConfiguration = true;
  p.Environment = [registryVariables](const std::string& port) {
    std::map<std::string, std::string> env;
    // Each listed variable gets the same gateway URL built from the port; an empty list yields an
    // empty map.
    for (const std::string& name : registryVariables) env[name] = toolGatewayURL(npmGatewayHost, port);
    return env;
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {"Public npm registry metadata and package archives; explicit URLs and private scopes retain native "
         "behavior",
         toolGatewayURL(npmGatewayHost, port, "/<path>")},
    };
  };
  p.IntegrityVerification = "tool_default";
  // The project's own registry configuration is kept, or the default
  // registry is routed.
  p.AdjustPlan = [tool](const std::vector<std::string>& args, bool& need, toolExecutionPlan& plan) {
    // A command already judged local is left as it is. A routed plan is checked against the
    // project's configuration, and need is cleared when that configuration is kept. So a routed
    // plan can turn native, but a native one never turns routed.
    if (!need) return;
    const bool preserved = preserveJSRegistryConfiguration(tool, args);
    plan.Notes = {std::string(preserved ? keptRegistryNote : defaultRegistryNote)};
    need = !preserved;
  };
  // The tool's own registry variable; npm's row reads npm_config_registry.
  p.RelayTargetVariables = {registryVariables.front()};
  return p;
}

bool jsPackageCommandNeedsGateway(const std::string& tool, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // These options leave the client alone wherever they sit, even after "--" or after the command
    // word.
    if (arg == "--offline" || arg == "--registry" || hasPrefix(arg, "--registry=")) return false;
  }

  const std::string* command = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // A help or version flag before the command word means no network run, e.g. "pnpm -v install".
    if (isOneOf(arg, {"--help", "-h", "--version", "-v"})) return false;
    if (!hasPrefix(arg, "-")) {
      command = &arg;
      break;
    }
    // Options whose value is the next argument.
    if (isOneOf(arg, {"-C", "-F", "--cwd", "--dir", "--filter", "--cache-dir", "--store-dir"})) ++i;
  }
  // A command line with no command word, such as "yarn" or "pnpm --dir web", runs an install for
  // pnpm and yarn, so it is routed. For any other tool it is not.
  if (!command) return tool == "pnpm" || tool == "yarn";
  return isOneOf(*command,
               {"install", "i", "ci", "add", "update", "up", "upgrade", "dedupe", "fetch", "import", "dlx", "x"});
}

}  // namespace tw
