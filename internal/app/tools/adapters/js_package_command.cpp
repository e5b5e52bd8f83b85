#include "app/tools/adapters/js_package_command.h"

#include <array>
#include <string_view>

#include "app/tools/tool_gateway.h"
#include "platform/strings.h"

namespace tw {

toolProfile npmCompatibleProfile(const std::string& tool, const std::vector<std::string>& registryVariables) {
  toolProfile p;
  p.Executable = tool;
  p.RequiredCapabilities = {"download-gateway.v1", "route.npm.v1", "route.npm-metadata.v1"};
  p.NeedsGateway = [tool](const std::vector<std::string>& args) { return jsPackageCommandNeedsGateway(tool, args); };
  p.SkipLocalConfiguration = true;
  p.Environment = [registryVariables](const std::string& port) {
    std::map<std::string, std::string> env;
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
  return p;
}

bool jsPackageCommandNeedsGateway(const std::string& tool, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--offline" || arg == "--registry" || hasPrefix(arg, "--registry=")) return false;
  }

  const std::string* command = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (isOneOf(arg, {"--help", "-h", "--version", "-v"})) return false;
    if (!hasPrefix(arg, "-")) {
      command = &arg;
      break;
    }
    // Options whose value is the next argument.
    if (isOneOf(arg, {"-C", "-F", "--cwd", "--dir", "--filter", "--cache-dir", "--store-dir"})) ++i;
  }
  if (!command) return tool == "pnpm" || tool == "yarn";
  return isOneOf(*command,
               {"install", "i", "ci", "add", "update", "up", "upgrade", "dedupe", "fetch", "import", "dlx", "x"});
}

}  // namespace tw
