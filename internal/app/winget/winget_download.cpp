#include "app/winget/winget_download.h"

#include "app/frame/cli.h"
#include "app/tools/tool_command.h"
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

}  // namespace tw
