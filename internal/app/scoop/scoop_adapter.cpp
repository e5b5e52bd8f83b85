// `tw-cli scoop`: picks the kind of work by the first word, hands the rest
// to that work's parser and routes the global explain request. The payload
// workflow and the bootstrap are not part of this build: their options are
// parsed and checked, and the command then reports that it is unavailable.
#include <filesystem>
#include <string>
#include <vector>

#include "app/frame/cli.h"
#include "app/frame/cli_failure.h"
#include "app/frame/cli_handlers.h"
#include "app/frame/error_codes.h"
#include "app/scoop/scoop_bucket.h"
#include "app/scoop/scoop_contract.h"
#include "platform/flags.h"
#include "platform/io.h"
#include "platform/strings.h"

namespace tw {
namespace {

Error notAvailable(const std::string& word) {
  return cliError(errorcode::operationFailed, "tw-cli scoop " + word + " is not available in this build");
}

struct scoopWorkflowOptions {
  std::string Operation, Target, Architecture, Policy, ReceiptPath;
};

Expected<scoopWorkflowOptions> parseScoopWorkflowOptions(const std::string& operation,
                                                         const std::vector<std::string>& args) {
  const std::vector<std::string> help = {"tw-cli", "help", "scoop", operation};
  scoopWorkflowOptions opts;
  opts.Operation = operation;
  bool jsonFlag = false;
  FlagSet fs("scoop " + operation);
  fs.setOutput(&discardWriter());
  fs.stringVar(&opts.Architecture, "architecture", "64bit", "Scoop architecture: 64bit, 32bit, arm64");
  fs.stringVar(&opts.Policy, "policy", "auto", "acceleration policy: required, auto, none");
  fs.stringVar(&opts.ReceiptPath, "receipt", "", "optional absolute receipt JSON path");
  fs.boolVar(&jsonFlag, "json", false, "print machine-readable receipt");
  if (Error err = fs.parse(args)) return cliError(errorcode::invalidArgument, err.text(), err, help);
  if (fs.args().size() != 1)
    return cliError(errorcode::invalidArgument,
                    "usage: tw-cli scoop " + operation +
                        " [--architecture ARCH] [--policy required|auto|none] [--receipt ABSOLUTE_JSON] BUCKET/APP",
                    Error(), help);
  opts.Target = fs.args()[0];
  auto oneOf = [](const std::string& v, std::initializer_list<const char*> set) {
    for (const char* s : set)
      if (v == s) return true;
    return false;
  };
  if (!matchesPattern(scoopIdentityPattern(), opts.Target) || !oneOf(opts.Architecture, {"64bit", "32bit", "arm64"}) ||
      !oneOf(opts.Policy, {"required", "auto", "none"}))
    return cliError(errorcode::invalidArgument, "invalid Scoop target, architecture, or policy", Error(), help);
  if (!opts.ReceiptPath.empty()) {
    opts.ReceiptPath = std::filesystem::path(opts.ReceiptPath).lexically_normal().string();
    if (!std::filesystem::path(opts.ReceiptPath).is_absolute())
      return cliError(errorcode::invalidArgument, "--receipt must be absolute", Error(), help);
  }
  return opts;
}

// A drive letter, ":" and a separator, or a UNC path.
bool windowsAbsolute(const std::string& raw) {
  std::string path = trimSpace(raw);
  for (char& c : path)
    if (c == '/') c = '\\';
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && path[2] == '\\')
    return true;
  return path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\';
}

struct scoopBootstrapOptions {
  std::string PlanPath, StagingPath, ReceiptPath, AdminURL;
  bool RequireAccelerated = false;
};

Expected<scoopBootstrapOptions> parseScoopBootstrapOptions(const std::vector<std::string>& args, bool explain) {
  const std::vector<std::string> help = {"tw-cli", "help", "scoop", "bootstrap"};
  scoopBootstrapOptions opts;
  bool jsonFlag = false;
  FlagSet fs("scoop bootstrap");
  fs.setOutput(&discardWriter());
  fs.stringVar(&opts.PlanPath, "plan", "", "absolute scoop-bootstrap-plan-v1 JSON");
  fs.stringVar(&opts.StagingPath, "staging", "", "absolute new private staging directory");
  fs.stringVar(&opts.ReceiptPath, "receipt", "", "absolute new bootstrap receipt JSON");
  fs.stringVar(&opts.AdminURL, "admin-url", "", "temporary Tarnwick loopback admin URL");
  fs.boolVar(&opts.RequireAccelerated, "require-accelerated", false, "reject every non-admin-proxy route");
  fs.boolVar(&jsonFlag, "json", false, "print machine-readable output");
  if (Error err = fs.parse(args)) return cliError(errorcode::invalidArgument, err.text(), err, help);
  if (!fs.args().empty())
    return cliError(errorcode::invalidArgument, "scoop bootstrap has unexpected positional arguments", Error(), help);
  if (!windowsAbsolute(opts.PlanPath) || !windowsAbsolute(opts.StagingPath))
    return cliError(errorcode::invalidArgument, "plan and staging must be absolute paths", Error(), help);
  if (!explain && (!windowsAbsolute(opts.ReceiptPath) || !opts.RequireAccelerated))
    return cliError(errorcode::invalidArgument, "execution requires absolute --receipt and --require-accelerated", Error(),
                    help);
  return opts;
}

}  // namespace

Error runScoopCommand(const Context& ctx, const std::vector<std::string>& args, bool explain, bool jsonOutput) {
  const std::string first = args.empty() ? "" : args[0];
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (first == "install" || first == "download" || first == "update") {
    auto opts = parseScoopWorkflowOptions(first, rest);
    if (!opts) return opts.error();
    return notAvailable(first);
  }
  if (first == "bucket") {
    if (explain)
      return cliError(errorcode::unsupportedOption,
                      "scoop bucket update does not support --explain; use --policy none for an origin-only update",
                      Error(), {"tw-cli", "help", "scoop", "bucket", "update"});
    return runScoopBucketCommand(ctx, rest, jsonOutput);
  }
  if (first == "bootstrap") {
    auto opts = parseScoopBootstrapOptions(rest, explain);
    if (!opts) return opts.error();
    return notAvailable(first);
  }
  return cliError(errorcode::invalidArgument, "usage: tw-cli scoop bootstrap|install|download|update|bucket [options]",
                  Error(), {"tw-cli", "help", "scoop"});
}

}  // namespace tw
