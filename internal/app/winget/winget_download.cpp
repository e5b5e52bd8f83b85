/*
 * Fetches one payload with the automatic downloader into a staged file in a given root.
 * Diagnostics are kept for every attempt. The file is accepted only when the run succeeded in
 * automatic mode, its selected route is known, and the file is a regular file of 1 to limit bytes
 * whose hash equals the expected one. The verified result owns the stage until moveTo renames it
 * into place. The engine is a replaceable function value.
 */
#include "app/winget/winget_download.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "app/tools/tool_command.h"
#include "app/winget/winget_document.h"
#include "app/winget/winget_file_checks.h"
#include "app/winget/winget_workspace.h"
#include "downloadcmd/runner.h"
#include "platform/strings.h"

namespace tw {

wingetDownloadEngine runWingetDownloadEngine = [](const Context& ctx, downloadcmd::Options opts, Writer& progress) {
  // The downloader's normal output is discarded; only progress goes to the caller's writer.
  return downloadcmd::Runner().Run(ctx, std::move(opts), discardWriter(), progress);
};

downloadcmd::Options wingetDownloadOptions(const std::string& destination, const std::string& source,
                                           std::uint64_t limit) {
  downloadcmd::Options opts = downloadcmd::DefaultOptions();
  opts.url = source;
  opts.outputPath = destination;
  opts.mode = downloadcmd::modeAuto;
  opts.allowStart = false;
  opts.timeout = std::chrono::seconds(300);
  opts.maxBytes = limit;
  return opts;
}

downloadcmd::Result runWingetDownload(const Context& ctx, const std::string& destination, const std::string& source,
                                      const std::string& diagnostics, std::uint64_t limit) {
  wingetOutputBuffer progress;
  downloadcmd::Result result =
      runWingetDownloadEngine(ctx, wingetDownloadOptions(destination, source, limit), progress);
  // The diagnostics are kept before any status check, so failed runs are recorded too.
  keepWingetDiagnostics(diagnostics, downloadcmd::encodeResult(result), progress.take());
  return result;
}

Expected<std::string> wingetAccelerationValidation(std::string_view selected) {
  // The origin candidate must match exactly, while the admin-proxy candidate matches by prefix.
  // Any other route is refused, so the label never claims acceleration for an unknown route.
  if (selected == downloadcmd::candidateOrigin) return std::string("direct-selected-no-acceleration-claim");
  if (hasPrefix(selected, downloadcmd::candidateAdminProxy)) return std::string("tarnwick-route-selected");
  return newError("automatic downloader returned an unknown selected route");
}

json::Value wingetDownloadRecordJSON(const wingetDownloadRecord& record, std::map<std::string, json::Value> more) {
  // emplace never overwrites, so a key the caller already put in `more` keeps the caller's value.
  more.emplace("acceleration_validation", record.accelerationValidation);
  more.emplace("bytes", static_cast<long long>(record.bytes));
  more.emplace("mode", record.mode);
  more.emplace("selected", record.selected);
  more.emplace("sha256", record.sha256);
  more.emplace("strategy", record.strategy);
  return wingetRecordObject(std::move(more));
}

Error wingetVerifiedDownload::moveTo(const std::string& target) {
  // The stage is released only after a successful rename, so a failed move leaves it as it was.
  if (::rename(stage.path().c_str(), target.c_str()) != 0) {
    return fs::pathError("rename " + stage.path(), target, errno);
  }
  (void)stage.release();
  return Error();
}

Expected<wingetVerifiedDownload> runWingetVerifiedDownload(const Context& ctx, const std::string& root,
                                                           const std::string& stagePrefix,
                                                           const std::string& source, const std::string& expected,
                                                           const std::string& diagnostics, std::uint64_t limit,
                                                           const wingetVerifiedDownloadTexts& texts) {
  Expected<fs::TempFile> stage = fs::createTempFile(root, stagePrefix);
  if (!stage) return stage.error();
  // The stage is closed before the downloader writes to its path.
  if (Error err = stage->close()) return err;

  downloadcmd::Result result = runWingetDownload(ctx, stage->path(), source, diagnostics, limit);
  if (result.status != downloadcmd::statusOK) return newError(texts.notRouted);
  if (result.mode != downloadcmd::modeAuto) return newError(texts.noReceipt);
  Expected<std::string> label = wingetAccelerationValidation(result.selected);
  if (!label) return label.error();

  struct stat st;
  // lstat does not follow links, so a symlink at the stage path fails the regular-file test.
  if (::lstat(stage->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > limit) {
    return newError(texts.noFile);
  }
  Expected<std::string> hash = wingetFileHash(ctx, stage->path());
  // When the hash fails because the context ended, that error is returned rather than the mismatch
  // text.
  if (!hash && wingetContextEnded(ctx, hash.error())) return hash.error();
  if (!hash || *hash != expected) return newError(texts.hashMismatch);
  return wingetVerifiedDownload{std::move(*stage),
                                {result.mode, result.selected, result.strategy, std::move(*label),
                                 static_cast<std::int64_t>(st.st_size), std::move(*hash)}};
}

}  // namespace tw
