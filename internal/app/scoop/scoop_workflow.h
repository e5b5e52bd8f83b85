// `tw-cli scoop install|download|update BUCKET/APP`: every payload that
// native Scoop would fetch is fetched first, verified against the hash its
// manifest publishes and placed in Scoop's own cache; native Scoop then runs
// against that cache with a private configuration, and its installed layout
// is verified. The pipeline's five steps are replaceable hooks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/scoop/scoop_documents.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

struct scoopWorkflowOptions {
  std::string Operation;     // "install", "download" or "update"
  std::string Target;        // BUCKET/APP
  std::string Architecture;  // "64bit", "32bit" or "arm64"
  std::string Policy;        // "required", "auto" or "none"
  std::string ReceiptPath;   // absolute and cleaned, or empty
};

struct scoopWorkflowDeps {
  std::function<Expected<scoopPlan>(const Context&, const scoopWorkflowOptions&)> Plan;
  std::function<Expected<std::vector<scoopPackageReceipt>>(const Context&, const scoopPlan&, const std::string& policy)>
      Prefetch;
  std::function<Error(const scoopPlan&)> VerifyPlan;
  std::function<Error(const Context&, const scoopWorkflowOptions&)> Native;
  std::function<Error(const scoopPlan&)> VerifyNative;  // may be empty: the step is skipped
};

// The words after the operation word; failures are INVALID_ARGUMENT cliFailures.
Expected<scoopWorkflowOptions> parseScoopWorkflowOptions(const std::string& operation,
                                                         const std::vector<std::string>& args);

// With `explain` only the planner runs and the plan is printed; otherwise
// the pipeline runs, the receipt is written to a new file when asked and,
// in JSON mode, printed.
Error runScoopPayloadWorkflow(const Context& ctx, const scoopWorkflowOptions& opts, bool explain, bool jsonOutput);

// The whole pipeline, every step taken from `deps`.
Expected<scoopReceipt> executeScoopWorkflow(const Context& ctx, const scoopWorkflowOptions& opts,
                                            const scoopWorkflowDeps& deps);

// Hashes every planned manifest again: a manifest changed after planning
// stops the workflow before native Scoop sees it.
Error verifyScoopPlanManifest(const scoopPlan& plan);

// Runs `scoop` with the arguments of nativeScoopArgs and a private
// configuration directory (XDG_CONFIG_HOME) that is removed afterwards.
Error executeNativeScoop(const Context& ctx, const scoopWorkflowOptions& opts);
std::vector<std::string> nativeScoopArgs(const scoopWorkflowOptions& opts);
// The private config.json: last_update (RFC 3339, local time), no_junction, use_lessmsi.
Expected<std::string> nativeScoopConfig(std::chrono::system_clock::time_point now);

// Process-wide hooks read once per command; tests replace them.
extern std::function<Expected<scoopPlan>(const Context&, const scoopWorkflowOptions&)> planScoopWorkflow;
extern std::function<Expected<std::vector<scoopPackageReceipt>>(const Context&, const scoopPlan&, const std::string&)>
    prefetchScoopWorkflow;
extern std::function<Error(const scoopPlan&)> verifyScoopWorkflowPlan;
extern std::function<Error(const Context&, const scoopWorkflowOptions&)> runNativeScoopWorkflow;
extern std::function<Error(const scoopPlan&)> verifyNativeScoopWorkflow;

}  // namespace tw
