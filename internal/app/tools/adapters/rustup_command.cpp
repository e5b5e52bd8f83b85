/*
 * Decides which rustup commands are routed and builds the rustup profile. A routed run sets both
 * RUSTUP_DIST_SERVER and RUSTUP_UPDATE_ROOT to the gateway host, laid out like the official
 * server. The user's variables are checked before the arguments, and either one naming another
 * server keeps every command native.
 */
#include "app/tools/adapters/rustup_command.h"

#include <cstdlib>
#include <initializer_list>

#include "app/tools/tool_gateway.h"
#include "platform/strings.h"

namespace tw {

namespace {

// A user's own distribution server wins; the official one, with or without
// trailing slashes, does not count as the user's.
bool officialOrUnset(const char* variable, const std::string& official) {
  const char* value = std::getenv(variable);
  // A missing or empty variable counts as unset.
  if (!value || !*value) return true;
  return trimRight(value, "/") == official;
}

}  // namespace

bool rustupCommandNeedsGateway(const std::vector<std::string>& args) {
  const std::string official(publicRustupDistOrigin);
  if (!officialOrUnset("RUSTUP_DIST_SERVER", official)) return false;
  if (!officialOrUnset("RUSTUP_UPDATE_ROOT", official + "/rustup")) return false;

  size_t i = 0;
  // Leading options are skipped, but a version or help flag among them keeps the run native. Flags
  // after the subcommand are not examined.
  for (; i < args.size() && hasPrefix(args[i], "-"); ++i) {
    if (isOneOf(args[i], {"--version", "-V", "--help", "-h"})) return false;
  }
  // A command made only of options has no subcommand, so nothing is routed.
  if (i == args.size()) return false;
  const std::string& subcommand = args[i];
  const std::string next = i + 1 < args.size() ? args[i + 1] : "";
  // Example: "rustup toolchain install stable" is routed through the toolchain case, while "rustup
  // component list" falls through to false.
  if (isOneOf(subcommand, {"update", "check", "default", "install"})) return true;
  if (subcommand == "self") return next == "update";
  if (subcommand == "target" || subcommand == "component") return next == "add";
  if (subcommand == "toolchain") return next == "install" || next == "add";
  return false;
}

toolProfile rustupProfile() {
  toolProfile p;
  p.Executable = "rustup";
  p.RequiredCapabilities = {"download-gateway.v1", "route.rustup.v1"};
  p.NeedsGateway = rustupCommandNeedsGateway;
  p.SkipLocalConfiguration = true;
  p.Environment = [](const std::string& port) {
    std::string server = toolGatewayURL(rustupGatewayHost, port);
    // The update root is the gateway base plus "/rustup", matching the official origin's "/rustup"
    // layout that officialOrUnset accepts.
    return std::map<std::string, std::string>{{"RUSTUP_DIST_SERVER", server}, {"RUSTUP_UPDATE_ROOT", server + "/rustup"}};
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {std::string(publicRustupDistOrigin) + "/<path>", toolGatewayURL(rustupGatewayHost, port, "/<path>")},
    };
  };
  p.IntegrityVerification = "tool_default";
  p.RelayTargetVariables = {"RUSTUP_DIST_SERVER", "RUSTUP_UPDATE_ROOT"};
  return p;
}

}  // namespace tw
