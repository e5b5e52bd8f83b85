// `tw-cli scoop`: picks the kind of work by the first word, hands the rest
// to that work's parser and routes the global explain request. The bootstrap
// is not part of this build: its options are parsed and checked, and the
// command then reports that it is unavailable.
#include <string>
#include <vector>

#include "app/frame/cli.h"
#include "app/frame/cli_failure.h"
#include "app/frame/cli_handlers.h"
#include "app/scoop/scoop_bucket.h"
#include "app/scoop/scoop_contract.h"
#include "app/scoop/scoop_workflow.h"
#include "platform/flags.h"
#include "platform/io.h"
#include "platform/strings.h"

namespace tw {
namespace {

Error notAvailable(const std::string& word) {
  return cliError("OPERATION_FAILED", "tw-cli scoop " + word + " is not available in this build");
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
  if (Error err = fs.parse(args)) return cliError("INVALID_ARGUMENT", err.text(), err, help);
  if (!fs.args().empty())
    return cliError("INVALID_ARGUMENT", "scoop bootstrap has unexpected positional arguments", Error(), help);
  if (!windowsAbsolute(opts.PlanPath) || !windowsAbsolute(opts.StagingPath))
    return cliError("INVALID_ARGUMENT", "plan and staging must be absolute paths", Error(), help);
  if (!explain && (!windowsAbsolute(opts.ReceiptPath) || !opts.RequireAccelerated))
    return cliError("INVALID_ARGUMENT", "execution requires absolute --receipt and --require-accelerated", Error(),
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
    return runScoopPayloadWorkflow(ctx, *opts, explain, jsonOutput);
  }
  if (first == "bucket") {
    if (explain)
      return cliError("UNSUPPORTED_OPTION",
                      "scoop bucket update does not support --explain; use --policy none for an origin-only update",
                      Error(), {"tw-cli", "help", "scoop", "bucket", "update"});
    return runScoopBucketCommand(ctx, rest, jsonOutput);
  }
  if (first == "bootstrap") {
    auto opts = parseScoopBootstrapOptions(rest, explain);
    if (!opts) return opts.error();
    return notAvailable(first);
  }
  return cliError("INVALID_ARGUMENT", "usage: tw-cli scoop bootstrap|install|download|update|bucket [options]",
                  Error(), {"tw-cli", "help", "scoop"});
}

}  // namespace tw
