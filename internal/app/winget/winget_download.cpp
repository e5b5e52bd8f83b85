#include "app/winget/winget_download.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "app/frame/cli.h"
#include "app/tools/tool_command.h"
#include "app/winget/winget_preparation.h"
#include "platform/fs.h"
#include "platform/json_decode.h"

namespace tw {

wingetDownloadRun runWingetDownload(const std::string& destination, const std::string& source) {
  wingetOutputBuffer out, err;
  wingetDownloadRun run;
  run.exitCode = runDownloadCLI({"--allow-start=false", "--mode=auto", "--json", "--timeout=300s", "-O", destination,
                                 source},
                                out, err);
  run.stdoutText = out.take();
  run.stderrText = err.take();
  return run;
}

std::optional<wingetDownloadReceipt> readWingetDownloadReceipt(const std::string& stdoutText) {
  Expected<json::Value> doc = json::parseDocument(stdoutText);
  if (!doc || !doc->isObject()) return std::nullopt;
  wingetDownloadReceipt receipt;
  json::ObjectDecoder d(*doc, "downloadResult", json::Lenient);
  d.field("status", &receipt.status);
  d.field("mode", &receipt.mode);
  d.field("selected", &receipt.selected);
  d.field("strategy", &receipt.strategy);
  if (d.finish() || receipt.status != "ok" || receipt.mode != "auto") return std::nullopt;
  return receipt;
}

void keepWingetDiagnostics(const std::string& prefix, const std::string& stdoutText, const std::string& stderrText) {
  (void)fs::writeFile(prefix + ".stdout", stdoutText, 0600);
  (void)fs::writeFile(prefix + ".stderr", stderrText, 0600);
}

Error wingetVerifiedDownload::moveTo(const std::string& target) {
  if (::rename(stage.path().c_str(), target.c_str()) != 0) {
    return fs::pathError("rename " + stage.path(), target, errno);
  }
  (void)stage.release();
  return Error();
}

Expected<wingetVerifiedDownload> runWingetVerifiedDownload(const std::string& root, const std::string& stagePrefix,
                                                           const std::string& source, const std::string& expected,
                                                           const std::string& diagnostics, std::uint64_t limit,
                                                           const wingetVerifiedDownloadTexts& texts) {
  Expected<fs::TempFile> stage = fs::createTempFile(root, stagePrefix);
  if (!stage) return stage.error();
  if (Error err = stage->close()) return err;

  wingetDownloadRun run = runWingetDownload(stage->path(), source);
  keepWingetDiagnostics(diagnostics, run.stdoutText, run.stderrText);
  if (run.exitCode != 0) return newError(texts.notRouted);
  std::optional<wingetDownloadReceipt> receipt = readWingetDownloadReceipt(run.stdoutText);
  if (!receipt) return newError(texts.noReceipt);
  Expected<std::string> label = wingetAccelerationValidation(receipt->selected);
  if (!label) return label.error();

  struct stat st;
  if (::lstat(stage->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > limit) {
    return newError(texts.noFile);
  }
  Expected<std::string> hash = wingetFileHash(stage->path());
  if (!hash || *hash != expected) return newError(texts.hashMismatch);
  return wingetVerifiedDownload{std::move(*stage), std::move(*receipt), std::move(*label),
                                static_cast<std::int64_t>(st.st_size), std::move(*hash)};
}

}  // namespace tw
