// The download engine as the WinGet workflows run it: in process through the
// frame's download hook, in auto mode, writing one file, with both output
// streams captured and the JSON result read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"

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

// The failure texts of one kind of verified download.
struct wingetVerifiedDownloadTexts {
  std::string notRouted;     // the engine exited with a code other than 0
  std::string noReceipt;     // its result is no valid successful receipt
  std::string noFile;        // no regular file of 1 to `limit` bytes at the stage path
  std::string hashMismatch;  // the bytes have another digest
};

// A download that passed its checks, still at its stage path.
struct wingetVerifiedDownload {
  fs::TempFile stage;  // removed unless released after the move into place
  wingetDownloadReceipt receipt;
  std::string accelerationValidation;
  std::int64_t bytes = 0;
  std::string sha256;

  // Renames the stage file to `target`, which then holds the verified bytes;
  // on a failure the stage file is still removed with this value.
  Error moveTo(const std::string& target);
};

// Creates the empty stage file ROOT/STAGE_PREFIX<random>, runs the engine
// into it, keeps its output as DIAGNOSTICS.stdout and DIAGNOSTICS.stderr,
// and accepts the result only with exit code 0, a valid receipt, a known
// route and a regular file of 1 to `limit` bytes whose SHA-256 is
// `expected`. On every failure the stage file is gone.
Expected<wingetVerifiedDownload> runWingetVerifiedDownload(const std::string& root, const std::string& stagePrefix,
                                                           const std::string& source, const std::string& expected,
                                                           const std::string& diagnostics, std::uint64_t limit,
                                                           const wingetVerifiedDownloadTexts& texts);

}  // namespace tw
