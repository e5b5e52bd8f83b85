// `tw-cli scoop`: picks the kind of work by the first word, hands the rest
// to that work's parser, routes the global explain request and prints the
// bootstrap receipt in JSON mode.
#include "app/scoop/scoop_adapter.h"

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/output.h"
#include "app/scoop/scoop_bootstrap.h"
#include "app/scoop/scoop_bucket.h"
#include "app/scoop/scoop_contract.h"
#include "app/scoop/scoop_workflow.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/io.h"
#include "platform/strings.h"

namespace tw {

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
      return cliError(errorcode::unsupportedOption,
                      "scoop bucket update does not support --explain; use --policy none for an origin-only update",
                      Error(), {"tw-cli", "help", "scoop", "bucket", "update"});
    return runScoopBucketCommand(ctx, rest, jsonOutput);
  }
  if (first == "bootstrap") {
    auto opts = parseScoopBootstrapOptions(rest, explain);
    if (!opts) return opts.error();
    if (explain) {
      auto summary = explainScoopBootstrap(*opts);
      if (!summary) return summary.error();
      // A JSON document: its line breaks are the encoder's own.
      std::string out;
      for (const std::string& line : split(*summary, "\n")) appendTerminalLine(out, line);
      return cliOutput->write(out);
    }
    auto receipt = executeScoopBootstrap(ctx, *opts);
    if (!receipt) return receipt.error();
    // In text mode the receipt file is the record of the run.
    if (jsonOutput) return cliOutput->write(encodeScoopDocument(*receipt));
    return Error();
  }
  return cliError(errorcode::invalidArgument, "usage: tw-cli scoop bootstrap|install|download|update|bucket [options]",
                  Error(), {"tw-cli", "help", "scoop"});
}

}  // namespace tw
