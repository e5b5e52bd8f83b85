// The prepared `winget download` or `winget install` of one pinned package:
// the native checks, the workspace, the signed metadata, the loop of native
// download runs that fetches and verifies what WinGet selects, then the
// delivery or the native install, and the receipt.
#include "app/winget/winget_preparation_run.h"

#include <chrono>
#include <functional>
#include <map>

#include "app/core/output.h"
#include "app/winget/winget_capture.h"
#include "app/winget/winget_document.h"
#include "app/winget/winget_export.h"
#include "app/winget/winget_installer.h"
#include "app/winget/winget_logs.h"
#include "app/winget/winget_metadata_fetch.h"
#include "app/winget/winget_selection.h"
#include "app/winget/winget_workspace.h"
#include "platform/signals.h"
#include "platform/format.h"
#include "platform/host_path.h"
#include "platform/json.h"
#include "platform/scope_exit.h"
#include "platform/strings.h"

namespace tw {

namespace {

// Passed to `withTimeout` for the whole operation: metadata, every native run, delivery or
// install.
constexpr auto kDeadline = std::chrono::seconds(1800);
// At most this many native download runs, and this many accepted installers.
constexpr int kNativeRunLimit = 17;
// Checked in `accept` before each new plan. The run limit above is one more than this.
constexpr size_t kPlanLimit = 16;

// Carries state across the native runs: accepted plans, the index that deduplicates them, and
// every metadata record fetched, so that later runs and the final report see all of it.
class preparedOperation {
 public:
  preparedOperation(const wingetPreparationOptions& options, wingetCaptureRunner& runner, const Context& ctx,
                    bool jsonOutput)
      : options_(options), runner_(runner), ctx_(ctx), json_(jsonOutput) {}

  // `root_` is set first because `fail` reports into the workspace it names. The steps run in
  // order: primary metadata, native run loop, export, pin check, then delivery or install, then
  // the report.
  Error run(const std::string& root) {
    root_ = root;
    env_ = wingetWorkspaceEnvironment(root);
    Expected<std::vector<wingetMetadataRecord>> primary =
        prefetchWingetPrimaryMetadata(ctx_, runner_, root, options_.id, options_.version);
    if (!primary) {
      return fail("WINGET_METADATA_UNAVAILABLE",
                  "signed catalog metadata could not be acquired through the automatic downloader", primary.error());
    }
    metadata_ = std::move(*primary);
    export_ = hostpath::join(root, "prepared");
    // Stays at this value unless a run's logs show a failed source update.
    refresh_ = "not-independently-verified";

    if (Error err = prepare()) return err;

    // Exports only the installers accepted in `plans_`.
    Expected<std::vector<std::string>> files = wingetExportFiles(ctx_, export_, plans_);
    if (!files) {
      return fail("WINGET_NATIVE_DOWNLOAD_INCOMPLETE",
                  "native download did not produce verified originals (including cancellation)", files.error());
    }
    // Runs can succeed while selecting only dependencies, so the pinned id and version must appear
    // among the plans.
    if (!pinnedSelected()) return fail("WINGET_METADATA_UNAVAILABLE", "the pinned primary package was not selected");
    if (options_.action == "download") {
      if (Error err = deliverWingetFiles(ctx_, *files, export_, options_.destination)) {
        return fail("WINGET_EXPORT_CONFLICT", "native export was not delivered", err);
      }
    } else if (Error err = install()) {
      return err;
    }
    return report();
  }

 private:
  // The coded failure of a step inside the workspace.
  Error fail(std::string code, const std::string& message, Error cause = Error()) const {
    return wingetWorkspaceFailure(root_, std::move(code), message, std::move(cause));
  }

  // Every native call gets the workspace environment `env_`.
  Error captureWinget(std::vector<std::string> args, std::string* out, std::string* err) {
    return captureWingetChild(ctx_, runner_, "winget", std::move(args), env_, out, err);
  }

  // Gives WinGet every accepted installer again at its temporary download path.
  Error handOff() const {
    // Runs before every native run and before the install, so WinGet finds each installer accepted
    // so far already in place and checked against its SHA-256.
    for (const wingetInstallerSelection& plan : plans_) {
      if (Error err = wingetCopyOwned(ctx_, root_, plan.artifact, plan.cache, plan.SHA256)) return err;
    }
    return Error();
  }

  // Native download runs until one asks for nothing new; the last run's
  // failure, if any, ends the operation.
  Error prepare() {
    // Taken once, so every attempt passes the same start time to the log reader.
    const auto since = std::chrono::system_clock::now();
    Error lastRun;
    for (int attempt = 0;; ++attempt) {
      // Checked before each run, so attempts 0 to 16 run and the eighteenth attempt fails.
      if (attempt >= kNativeRunLimit) {
        return fail("WINGET_DEPENDENCY_LIMIT", "native preparation did not converge within the reviewed bound");
      }
      if (Error err = handOff()) return fail("WINGET_CACHE_CONFLICT", "native cache handoff refused", err);
      std::vector<std::string> args{"download"};
      args.insert(args.end(), options_.selection.begin(), options_.selection.end());
      // Verbose logs are requested because the metadata addresses and selections below are parsed
      // from them.
      args.insert(args.end(), {"--download-directory", export_, "--verbose-logs"});
      std::string out, err;
      // Overwritten each time, so only the run that ends the loop decides success; an earlier
      // failure that led to new metadata is superseded.
      lastRun = captureWinget(std::move(args), &out, &err);
      // Attempts are kept apart as native-00, native-01 and so on.
      keepWingetDiagnostics(hostpath::join(root_, format("native-%02d", attempt)), out, err);

      Expected<std::string> logs = wingetOwnedLogs(root_, since);
      if (!logs) return fail("WINGET_METADATA_UNAVAILABLE", "native diagnostics could not be read", logs.error());
      // Once set, the flag is never reset by a later clean run.
      if (contains(*logs, "PreIndexedPackageUpdateCheck failed") || contains(*logs, "Failed to update source")) {
        refresh_ = "failed-native-cache-used";
      }
      Expected<wingetMetadataPrefetch> fetched = prefetchWingetMetadataFromLogs(ctx_, runner_, root_, *logs);
      if (!fetched) {
        return fail("WINGET_METADATA_UNAVAILABLE", "native metadata dependencies could not be verified and prefetched",
                    fetched.error());
      }
      metadata_.insert(metadata_.end(), fetched->records.begin(), fetched->records.end());
      // New metadata was placed, so WinGet is rerun before any selection is trusted.
      if (fetched->placed) continue;

      Expected<std::vector<wingetInstallerSelection>> selections = parseWingetSelections(root_, *logs);
      if (!selections) {
        return fail("WINGET_METADATA_UNAVAILABLE", "native selection is incomplete or unsupported", selections.error());
      }
      Expected<bool> accepted = accept(*selections);
      if (!accepted) return accepted.error();
      // The loop converges when a run's selections add no new plan.
      if (!*accepted) break;
    }
    if (lastRun) {
      return fail("WINGET_METADATA_OR_NATIVE_DOWNLOAD_FAILED",
                  "native preparation failed; payload selection cannot replace source or native security checks",
                  lastRun);
    }
    return Error();
  }

  // Merges one run's selections into the plans; true when one was new.
  Expected<bool> accept(std::vector<wingetInstallerSelection>& selections) {
    bool accepted = false;
    for (wingetInstallerSelection& selection : selections) {
      std::string key = toLower(selection.cache);
      if (auto known = index_.find(key); known != index_.end()) {
        const wingetInstallerSelection& plan = plans_[known->second];
        if (selection.url == plan.url && selection.SHA256 == plan.SHA256) continue;
        return fail("WINGET_METADATA_CHANGED", "native selection changed within preparation");
      }
      if (plans_.size() >= kPlanLimit) {
        return fail("WINGET_DEPENDENCY_LIMIT", "native preparation exceeded the reviewed package limit");
      }
      // Only the pinned id is held to the requested version; dependencies may take any version
      // WinGet selects.
      if (selection.ID == options_.id && selection.Version != options_.version) {
        return fail("WINGET_METADATA_CHANGED", "native version differs from the requested pin");
      }
      // The installer is fetched and verified before it becomes a plan, so `handOff` only ever
      // copies verified files.
      if (Error err = prefetchWingetInstaller(ctx_, root_, selection)) {
        return fail("WINGET_ORIGINAL_UNVERIFIED", "automatic original acquisition or integrity validation failed", err);
      }
      // Records the position the plan is about to take.
      index_[key] = plans_.size();
      plans_.push_back(std::move(selection));
      accepted = true;
    }
    return accepted;
  }

  bool pinnedSelected() const {
    for (const wingetInstallerSelection& plan : plans_) {
      if (plan.ID == options_.id && plan.Version == options_.version) return true;
    }
    return false;
  }

  // The native install with the user's own arguments; its output is shown
  // in text mode only once it succeeded.
  Error install() {
    if (Error err = handOff()) return fail("WINGET_CACHE_CONFLICT", "native install handoff refused", err);
    std::string out, err;
    // Uses `original`, which carries the user's own options with the official source appended if
    // none was named.
    Error runErr = captureWinget(options_.original, &out, &err);
    keepWingetDiagnostics(hostpath::join(root_, "install"), out, err);
    if (runErr) {
      return fail("WINGET_NATIVE_INSTALL_FAILED",
                  "verified payload preparation did not imply native installation success", runErr);
    }
    // In JSON mode the native output is withheld, so the only document written is the report.
    if (json_) return Error();
    if (Error writeErr = cliOutput->write(out)) return writeErr;
    return cliErrorOutput->write(err);
  }

  // Reached only after every step succeeded, which is why the exit code and status are fixed. Text
  // mode writes a one-line summary to the error stream.
  Error report() const {
    if (!json_) {
      return cliErrorOutput->write(
          format("tw-cli winget: verified %d original(s); catalog_refresh=%s; Windows default proxy unchanged\n",
                 static_cast<std::int64_t>(plans_.size()), refresh_));
    }
    json::Value downloads = json::Value::array();
    // Includes the primary records and those prefetched from every run.
    for (const wingetMetadataRecord& record : metadata_) downloads.push(wingetMetadataRecordJSON(record));
    json::Value packages = json::Value::array();
    for (const wingetInstallerSelection& plan : plans_) packages.push(wingetInstallerSelectionJSON(plan));
    json::Value doc = json::Value::object();
    doc.set("catalog_refresh", refresh_);
    doc.set("metadata_downloads", std::move(downloads));
    doc.set("metadata_validation", "store-signed-index-sha256-and-native-winget");
    doc.set("native_exit_code", 0);
    doc.set("native_version", wingetNativeVersion);
    doc.set("operation", options_.action);
    doc.set("packages", std::move(packages));
    doc.set("schema_version", 1);
    doc.set("status", "passed");
    doc.set("system_proxy_changed", false);
    doc.set("tool", "winget");
    return writeWingetDocument(doc);
  }

  // A reference: the caller keeps `options` alive for as long as the operation runs.
  const wingetPreparationOptions& options_;
  wingetCaptureRunner& runner_;
  Context ctx_;
  bool json_;

  std::map<std::string, std::string> env_;
  std::string root_;
  std::string export_;
  std::vector<wingetInstallerSelection> plans_;
  std::map<std::string, size_t> index_;  // plans_ by their lower-cased cache path
  std::vector<wingetMetadataRecord> metadata_;
  std::string refresh_;
};

}  // namespace

Error runWingetPreparation(const wingetPreparationOptions& options, bool jsonOutput) {
  Expected<std::shared_ptr<wingetCaptureRunner>> runner =
      wingetNativeCaptureRunner("prepared WinGet operations require native Windows");
  if (!runner) return runner.error();
  std::function<void()> cancel;
  // A single context carries the deadline and the cancel hook for every native call and fetch.
  Context ctx = signals::commandContext().withTimeout(kDeadline).withCancel(&cancel);
  // Runs after the workspace's own cleanup.
  ScopeExit cancelOnExit([&] { cancel(); });

  // Version and source checks run before any workspace is created.
  if (Error err = wingetNativeChecks(ctx, **runner, "native WinGet version has no reviewed preparation contract",
                                     "the registered source is not the trusted official winget catalog")) {
    return err;
  }
  preparedOperation operation(options, **runner, ctx, jsonOutput);
  // The operation's `run` executes inside the workspace and receives its root; the workspace is
  // labelled "winget download" or "winget install".
  return runInWingetWorkspace(wingetWorkspacePrefix, "winget " + options.action,
                              [&](const std::string& root) { return operation.run(root); });
}

}  // namespace tw
