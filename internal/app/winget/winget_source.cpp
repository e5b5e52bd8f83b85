// `winget source update`: the option check and the refresh of the
// registered community source from a verified source package.
#include "app/winget/winget_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "app/core/cli_failure.h"
#include "app/core/output.h"
#include "app/winget/winget_capture.h"
#include "app/winget/winget_document.h"
#include "app/winget/winget_download.h"
#include "app/winget/winget_file_checks.h"
#include "app/winget/winget_official_source.h"
#include "app/winget/winget_powershell.h"
#include "app/winget/winget_workspace.h"
#include "platform/signals.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/strings.h"

namespace tw {

namespace {

constexpr std::string_view kWorkspacePrefix = "tw-cli-winget-source-";
// The package bound in bytes (32 MiB). It is given to the download and checked again on the file
// afterwards.
constexpr off_t kPackageLimit = 33554432;

std::string sourcePackageAddress() { return wingetSourceBaseAddress() + "source2.msix"; }

// The refresh script's report.
struct refreshReport {
  std::string status;
  std::string catalogSHA256;
  std::string identity;
  std::string sourceVersionBefore;
  std::string sourceVersionAfter;
  std::string deployment;
  std::string signatureKind;
  bool sourceTrustUnchanged = false;
  bool sourceIdentityUnchanged = false;
};

// The report when it decodes and carries complete evidence for `hash`.
std::optional<refreshReport> readRefreshReport(const std::string& text, const std::string& hash) {
  // Text that is not a JSON object yields none rather than an error; the caller reports none as a
  // deployment failure.
  Expected<json::Value> doc = json::parseDocument(text);
  if (!doc || !doc->isObject()) return std::nullopt;
  refreshReport r;
  json::ObjectDecoder d(*doc, "wingetSourceRefreshReport", json::Lenient);
  d.field("status", &r.status);
  d.field("catalog_sha256", &r.catalogSHA256);
  d.field("identity", &r.identity);
  d.field("source_version_before", &r.sourceVersionBefore);
  d.field("source_version_after", &r.sourceVersionAfter);
  d.field("deployment", &r.deployment);
  d.field("signature_kind", &r.signatureKind);
  d.field("source_trust_unchanged", &r.sourceTrustUnchanged);
  d.field("source_identity_unchanged", &r.sourceIdentityUnchanged);
  // Any decoding error reported by finish also yields none.
  if (d.finish()) return std::nullopt;
  // The hash must equal the one computed locally on the downloaded file. Any single unmet
  // condition discards the whole report.
  if (r.status != "passed" || r.catalogSHA256 != hash || r.identity != wingetOfficialSourceIdentity ||
      r.signatureKind != "Store" || !r.sourceTrustUnchanged || !r.sourceIdentityUnchanged ||
      r.sourceVersionBefore.empty() || r.sourceVersionAfter.empty() ||
      (r.deployment != "updated" && r.deployment != "reused")) {
    return std::nullopt;
  }
  return r;
}

class sourceRefresh {
 public:
  sourceRefresh(wingetCaptureRunner& runner, bool jsonOutput)
      : runner_(runner), json_(jsonOutput), ctx_(signals::commandContext().withTimeout(std::chrono::seconds(900))) {}

  // Runs before any workspace exists, so a refused native setup creates nothing.
  Error checks() {
    return wingetNativeChecks(ctx_, runner_, "native WinGet version has no reviewed catalog refresh contract",
                              "preserve the unrecognized registered source");
  }

  // A coded failure inside the workspace names it, as the prepared
  // operation's failures do; the texts that carry their own "private
  // diagnostics" note keep it.
  Error refresh(const std::string& root) {
    const std::string package = hostpath::join(root, "source2.msix");
    // O_EXCL with O_NOFOLLOW fails if anything, a link included, already sits at the path. The
    // file is created empty with mode 0600 and closed; the download then writes to this path.
    int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fs::pathError("open", package, errno);
    ::close(fd);

    downloadcmd::Result result = runWingetDownload(ctx_, package, sourcePackageAddress(), hostpath::join(root, "auto"),
                                                   kPackageLimit);
    if (result.status != downloadcmd::statusOK) {
      return cliError("WINGET_CATALOG_UNAVAILABLE",
                      "tw-cli automatic download could not acquire the official catalog; private diagnostics: " + root);
    }
    // Only an automatic-mode result counts as an acquisition.
    if (result.mode != downloadcmd::modeAuto) {
      return wingetWorkspaceFailure(root, "WINGET_CATALOG_UNAVAILABLE", "no valid original acquisition receipt");
    }
    // The route label is kept for the JSON receipt's download object.
    Expected<std::string> label = wingetAccelerationValidation(result.selected);
    if (!label) {
      return wingetWorkspaceFailure(root, "WINGET_CATALOG_UNAVAILABLE", "unknown automatic download route",
                                    label.error());
    }

    struct stat st;
    // lstat does not follow links, so a link fails S_ISREG. An empty file (size 0) fails the lower
    // bound.
    Error statErr = ::lstat(package.c_str(), &st) == 0 ? Error() : fs::pathError("lstat", package, errno);
    if (statErr || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kPackageLimit) {
      return wingetWorkspaceFailure(root, "WINGET_CATALOG_UNAVAILABLE",
                                    "original catalog is absent, linked or exceeds the reviewed package limit",
                                    statErr);
    }
    Expected<std::string> hash = wingetFileHash(ctx_, package);
    if (!hash) return hash.error();

    // environment_ carries the file and its hash to the script, and the same map goes to the trust
    // check below.
    environment_["TARNWICK_WINGET_CATALOG_FILE"] = package;
    environment_["TARNWICK_WINGET_CATALOG_SHA256"] = *hash;
    std::string out, err;
    Error deployErr = captureWingetScript(ctx_, runner_, wingetSourceRefreshScript, environment_, &out, &err);
    // Output is kept before the error is checked, so a failed deployment still leaves its
    // diagnostics in the workspace's "deployment" path.
    keepWingetDiagnostics(hostpath::join(root, "deployment"), out, err);
    if (deployErr) {
      return cliError("WINGET_CATALOG_DEPLOYMENT_FAILED",
                      "native signed catalog deployment failed; private diagnostics: " + root, deployErr);
    }
    std::optional<refreshReport> report = readRefreshReport(out, *hash);
    if (!report) {
      return cliError("WINGET_CATALOG_DEPLOYMENT_FAILED",
                      "native deployment returned no complete signed catalog evidence; private diagnostics: " + root);
    }
    // Re-checks the registered source after deployment. A change fails the refresh and names the
    // workspace.
    if (Error err = wingetTrustedSourceCheck(ctx_, runner_, environment_,
                                             "registered source changed during refresh" + wingetWorkspaceNote(root))) {
      return err;
    }
    return writeResult(*report, *hash, result, *label);
  }

 private:
  Error writeResult(const refreshReport& report, const std::string& hash, const downloadcmd::Result& result,
                    const std::string& label) {
    // Text mode writes a single line. For example, source version 1.2 and deployment reused give
    // "WinGet official catalog 1.2 (reused)".
    if (!json_) {
      return cliOutput->write(
          terminalLine(format("WinGet official catalog %s (%s)", report.sourceVersionAfter, report.deployment)) + "\n");
    }
    // The unchanged flags are written as constant true because readRefreshReport already refused
    // any report where either was false.
    json::Value download = json::Value::object();
    download.set("acceleration_validation", label);
    download.set("selected", result.selected);
    download.set("strategy", result.strategy);
    json::Value doc = json::Value::object();
    doc.set("catalog_refresh", "native-signed-source-package");
    doc.set("catalog_sha256", hash);
    doc.set("deployment", report.deployment);
    doc.set("download", std::move(download));
    doc.set("operation", "source-update");
    doc.set("schema_version", 1);
    doc.set("source_identity_unchanged", true);
    doc.set("source_trust_unchanged", true);
    doc.set("source_version_after", report.sourceVersionAfter);
    doc.set("source_version_before", report.sourceVersionBefore);
    doc.set("status", "passed");
    doc.set("system_proxy_changed", false);
    return writeWingetDocument(doc);
  }

  wingetCaptureRunner& runner_;
  bool json_;
  Context ctx_;
  std::map<std::string, std::string> environment_;
};

}  // namespace

// Skips the first two words and reads only the options. Any option word repeated is refused, and
// the value after --name must be "winget" and is consumed. For example, source update --name
// winget --verbose-logs passes, while a line without --name fails.
Error validateWingetSourceUpdate(const std::vector<std::string>& args) {
  std::set<std::string> seen;
  bool named = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!seen.insert(word).second) return newError("duplicate source update option");
    if (word == "--name") {
      if (i + 1 >= args.size() || args[i + 1] != "winget") return newError("source update requires --name winget");
      ++i;
      named = true;
    } else if (word != "--disable-interactivity" && word != "--verbose-logs") {
      return newError("unsupported official source update option");
    }
  }
  if (!named) return newError("source update requires --name winget");
  return Error();
}

Error runWingetSourceUpdate(bool jsonOutput) {
  // With no native runner, the command fails before checks or a workspace.
  Expected<std::shared_ptr<wingetCaptureRunner>> runner =
      wingetNativeCaptureRunner("catalog refresh requires native packaged Windows WinGet");
  if (!runner) return runner.error();
  sourceRefresh refresh(**runner, jsonOutput);
  if (Error err = refresh.checks()) return err;
  // The lambda borrows refresh, which lives for the whole workspace run.
  return runInWingetWorkspace(kWorkspacePrefix, "winget source update",
                              [&](const std::string& root) { return refresh.refresh(root); });
}

}  // namespace tw
