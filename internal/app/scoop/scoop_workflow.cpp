/*
 * Drives the Scoop payload workflow. Parsed options are checked, then executeScoopWorkflow calls
 * its hooks in a fixed order: plan; prefetch, or a not-applied receipt list when the policy is
 * "none"; re-hash the planned manifests; run native Scoop; and, except for download, verify the
 * installed layout. The process-wide hooks default to the real planner, downloader, verifiers and
 * native runner, and they are copied into a scoopWorkflowDeps for each command. A run ends in a
 * receipt that must pass its own parser before it is returned, written to a new file or printed.
 */
#include "app/scoop/scoop_workflow.h"

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/output.h"
#include "app/scoop/scoop_cache_seed.h"
#include "app/scoop/scoop_contract.h"
#include "app/scoop/scoop_native_state.h"
#include "app/scoop/scoop_planner.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/io.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/strings.h"

namespace tw {

// Each hook defaults to the real step, and the prefetch hook binds downloadScoopPayload as its
// fetcher.
std::function<Expected<scoopPlan>(const Context&, const scoopWorkflowOptions&)> planScoopWorkflow =
    runScoopMetadataAdapter;
std::function<Expected<std::vector<scoopPackageReceipt>>(const Context&, const scoopPlan&, const std::string&)>
    prefetchScoopWorkflow = [](const Context& ctx, const scoopPlan& plan, const std::string& policy) {
      return prefetchScoopPlan(ctx, plan, policy, downloadScoopPayload);
    };
std::function<Error(const scoopPlan&)> verifyScoopWorkflowPlan = verifyScoopPlanManifest;
std::function<Error(const Context&, const scoopWorkflowOptions&)> runNativeScoopWorkflow = executeNativeScoop;
std::function<Error(const scoopPlan&)> verifyNativeScoopWorkflow = verifyNativeScoopState;

namespace {

// Repeats the command-line checks for callers that build options themselves. ReceiptPath is not
// examined here.
bool validOptions(const scoopWorkflowOptions& opts) {
  return isOneOf(opts.Operation, {"install", "download", "update"}) &&
         fullMatch(scoopIdentityPattern(), opts.Target) &&
         isOneOf(opts.Architecture, {"64bit", "32bit", "arm64"}) && isOneOf(opts.Policy, {"required", "auto", "none"});
}

// The explain document holds schema_version 1, read_only true, the policy and the plan. It is
// indented, HTML-escaped and ends with a newline.
std::string encodeExplain(const scoopWorkflowOptions& opts, const scoopPlan& plan) {
  json::Value doc = json::Value::object();
  doc.set("schema_version", 1);
  doc.set("read_only", true);
  doc.set("acceleration_policy", opts.Policy);
  doc.set("plan", scoopPlanJSON(plan));
  return json::encode(doc, {.indent = true, .escapeHTML = true, .trailingNewline = true});
}

// Policy "none": nothing is fetched and every payload says so.
std::vector<scoopPackageReceipt> notAppliedReceipts(const scoopPlan& plan) {
  std::vector<scoopPackageReceipt> out;
  for (const scoopPackagePlan& pkg : plan.Packages) {
    // Every payload of every planned package is listed with status "not-applied", so the receipt
    // still accounts for each one.
    scoopPackageReceipt receipt{pkg.Identity, pkg.Version, {}};
    for (const scoopPayloadPlan& payload : pkg.Payloads)
      receipt.Payloads.push_back(scoopPayloadReceipt{payload.ID, "not-applied", 0, false, false});
    out.push_back(std::move(receipt));
  }
  return out;
}

}  // namespace

Expected<scoopWorkflowOptions> parseScoopWorkflowOptions(const std::string& operation,
                                                         const std::vector<std::string>& args) {
  // The help topic for this operation, attached to every usage failure below.
  const std::vector<std::string> help = {"tw-cli", "help", "scoop", operation};
  scoopWorkflowOptions opts;
  opts.Operation = operation;
  bool jsonFlag = false;  // JSON mode is the frame's decision
  FlagSet fs("scoop " + operation);
  // The FlagSet prints nothing itself. Its parse errors come back as INVALID_ARGUMENT failures.
  fs.setOutput(&discardWriter());
  fs.stringVar(&opts.Architecture, "architecture", "64bit", "Scoop architecture: 64bit, 32bit, arm64");
  fs.stringVar(&opts.Policy, "policy", "auto", "acceleration policy: required, auto, none");
  fs.stringVar(&opts.ReceiptPath, "receipt", "", "optional absolute receipt JSON path");
  fs.boolVar(&jsonFlag, "json", false, "print machine-readable receipt");
  if (Error err = fs.parse(args)) return cliError("INVALID_ARGUMENT", err.text(), err, help);
  // Exactly one positional argument, BUCKET/APP, must remain after the flags. Zero or two are both
  // usage errors.
  if (fs.args().size() != 1)
    return cliError("INVALID_ARGUMENT",
                    "usage: tw-cli scoop " + operation +
                        " [--architecture ARCH] [--policy required|auto|none] [--receipt ABSOLUTE_JSON] BUCKET/APP",
                    Error(), help);
  opts.Target = fs.args()[0];
  if (!fullMatch(scoopIdentityPattern(), opts.Target) || !isOneOf(opts.Architecture, {"64bit", "32bit", "arm64"}) ||
      !isOneOf(opts.Policy, {"required", "auto", "none"}))
    return cliError("INVALID_ARGUMENT", "invalid Scoop target, architecture, or policy", Error(), help);
  if (!opts.ReceiptPath.empty()) {
    // The path is cleaned before the absolute check, and the cleaned form is the one later written
    // to.
    opts.ReceiptPath = hostpath::clean(opts.ReceiptPath);
    if (!hostpath::isAbsolute(opts.ReceiptPath))
      return cliError("INVALID_ARGUMENT", "--receipt must be absolute", Error(), help);
  }
  return opts;
}

Error runScoopPayloadWorkflow(const Context& ctx, const scoopWorkflowOptions& opts, bool explain, bool jsonOutput) {
  // Explain only plans. Nothing is fetched, installed or written, which matches read_only in its
  // output.
  if (explain) {
    auto plan = planScoopWorkflow(ctx, opts);
    if (!plan) return plan.error();
    return cliOutput->write(encodeExplain(opts, *plan));
  }
  // The hooks are copied here, so replacing a global hook after this point does not change this
  // run.
  const scoopWorkflowDeps deps{planScoopWorkflow, prefetchScoopWorkflow, verifyScoopWorkflowPlan,
                               runNativeScoopWorkflow, verifyNativeScoopWorkflow};
  auto receipt = executeScoopWorkflow(ctx, opts, deps);
  if (!receipt) return receipt.error();
  const std::string data = encodeScoopDocument(*receipt);
  if (!opts.ReceiptPath.empty()) {
    // The receipt is written only after the whole pipeline has passed, so a failed run leaves no
    // receipt file.
    if (Error err = writeNewFileAtomic(opts.ReceiptPath, data))
      return scoopContractFailure("SCOOP_ROLLBACK_FAILED", "write Scoop receipt: %v", err.text());
  }
  // Without JSON mode, a successful run prints nothing here.
  if (jsonOutput) return cliOutput->write(data);
  return Error();
}

Expected<scoopReceipt> executeScoopWorkflow(const Context& ctx, const scoopWorkflowOptions& opts,
                                            const scoopWorkflowDeps& deps) {
  // Options are checked again because this function can be called with options that did not come
  // from the parser.
  if (!validOptions(opts)) return scoopContractFailure(errorcode::scoopContractInvalid, "invalid Scoop workflow options");
  auto plan = deps.Plan(ctx, opts);
  if (!plan) return plan.error();
  // A plan for another request is refused. For example, if main/git was asked for, a plan for
  // main/7zip fails here.
  if (plan->Operation != opts.Operation || plan->Target != opts.Target || plan->Architecture != opts.Architecture)
    return scoopContractFailure(errorcode::scoopContractInvalid, "metadata adapter returned a plan for a different request");

  std::vector<scoopPackageReceipt> packages;
  // With policy "none", the prefetch hook is never called.
  if (opts.Policy == "none") {
    packages = notAppliedReceipts(*plan);
  } else {
    auto prefetched = deps.Prefetch(ctx, *plan, opts.Policy);
    if (!prefetched) return prefetched.error();
    packages = std::move(*prefetched);
  }
  // Manifests are re-hashed after prefetch and just before native Scoop runs, so a manifest
  // changed in the meantime never reaches it.
  if (Error err = deps.VerifyPlan(*plan)) return err;
  if (Error err = deps.Native(ctx, opts))
    return scoopContractFailure("SCOOP_NATIVE_FAILED", "native Scoop handoff failed: %v", err.text());
  // A download installs nothing, so there is no layout to verify. An empty VerifyNative hook skips
  // this step as well.
  if (opts.Operation != "download" && deps.VerifyNative) {
    if (Error err = deps.VerifyNative(*plan))
      return scoopContractFailure("SCOOP_NATIVE_FAILED", "native Scoop postcondition failed: %v", err.text());
  }

  scoopReceipt receipt;
  receipt.SchemaVersion = 1;
  receipt.Status = "passed";
  receipt.Tool = "scoop";
  receipt.Operation = opts.Operation;
  receipt.Target = opts.Target;
  receipt.Architecture = opts.Architecture;
  receipt.BucketCommit = plan->Bucket.Commit;
  receipt.AccelerationPolicy = opts.Policy;
  receipt.Integrity = "manifest-hash-and-native-scoop";
  receipt.Packages = std::move(packages);
  // A receipt leaves only after passing its own validator.
  if (auto checked = parseScoopReceipt(encodeScoopDocument(receipt)); !checked) return checked.error();
  return receipt;
}

Error verifyScoopPlanManifest(const scoopPlan& plan) {
  for (const scoopPackagePlan& pkg : plan.Packages) {
    // Each manifest is read again as a regular file, up to scoopManifestLimit, and its SHA-256 hex
    // is compared with the planner's. The first failure stops the loop.
    auto data = fs::readRegularFile(pkg.ManifestPath, scoopManifestLimit);
    if (!data) return scoopContractFailure(errorcode::scoopContractInvalid, "read planned manifest for %s: %v", pkg.Identity, data.error().text());
    if (sha256Hex(*data) != pkg.ManifestSHA256)
      return scoopContractFailure(errorcode::scoopContractInvalid, "manifest changed after planning for %s", pkg.Identity);
  }
  return Error();
}

}  // namespace tw
