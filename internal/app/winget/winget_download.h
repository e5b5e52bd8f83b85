// The download engine as the WinGet workflows run it: in process through the
// frame's download hook, in auto mode, writing one file, with both output
// streams captured and the JSON result read back.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace tw {

struct wingetDownloadRun {
  int exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
};

// Runs `download --allow-start=false --mode=auto --json --timeout=300s -O
// destination source` through runDownloadCLI.
wingetDownloadRun runWingetDownload(const std::string& destination, const std::string& source);

// What the workflows read of the engine's JSON result.
struct wingetDownloadReceipt {
  std::string status;
  std::string mode;
  std::string selected;
  std::string strategy;
};

// The receipt when the result decodes with status "ok" and mode "auto";
// none otherwise.
std::optional<wingetDownloadReceipt> readWingetDownloadReceipt(const std::string& stdoutText);

// Writes the two captured streams as PREFIX.stdout and PREFIX.stderr
// (mode 0600); write failures are ignored, the files being diagnostics.
void keepWingetDiagnostics(const std::string& prefix, const std::string& stdoutText, const std::string& stderrText);

}  // namespace tw
