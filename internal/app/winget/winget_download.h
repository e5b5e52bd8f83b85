// The download engine as the WinGet workflows run it: in process, in auto
// mode, never starting the service, within 300 s, into one file. The typed
// result is read back and kept, with the engine's progress lines, among the
// workspace's diagnostics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "downloadcmd/download.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/json.h"

namespace tw {

// The options of one WinGet download: DefaultOptions with mode "auto", the
// service never started, an overall limit of 300 s, and the URL `source`
// written to `destination`, whose transfers fail as soon as they pass
// `limit` bytes (0: no bound). The run's context comes from the operation.
downloadcmd::Options wingetDownloadOptions(const std::string& destination, const std::string& source,
                                           std::uint64_t limit = 0);

// The engine's strategy runner in process, under the operation's context:
// its progress lines go to `progress`, the body only to the options' output
// file. Process-wide; tests replace it.
using wingetDownloadEngine =
    std::function<downloadcmd::Result(const Context& ctx, downloadcmd::Options, Writer& progress)>;
extern wingetDownloadEngine runWingetDownloadEngine;

// Runs the engine from `source` into `destination`, at most `limit` bytes,
// and keeps what it reported as DIAGNOSTICS.stdout (the result document, as
// the download command prints it) and DIAGNOSTICS.stderr (its progress
// lines).
downloadcmd::Result runWingetDownload(const Context& ctx, const std::string& destination, const std::string& source,
                                      const std::string& diagnostics, std::uint64_t limit);

// The engine's "selected" route as the receipts' label.
Expected<std::string> wingetAccelerationValidation(std::string_view selected);

// How one verified file came through the engine, as the receipts record it.
struct wingetDownloadRecord {
  std::string mode;  // "auto"
  std::string selected;
  std::string strategy;
  std::string accelerationValidation;
  std::int64_t bytes = 0;
  std::string sha256;
};

// The record's members and the owner's `more`, keys ascending.
json::Value wingetDownloadRecordJSON(const wingetDownloadRecord& record,
                                     std::map<std::string, json::Value> more = {});

// The failure texts of one kind of verified download.
struct wingetVerifiedDownloadTexts {
  std::string notRouted;     // the engine's status is not "ok"
  std::string noReceipt;     // its result is no valid successful receipt
  std::string noFile;        // no regular file of 1 to `limit` bytes at the stage path
  std::string hashMismatch;  // the bytes have another digest
};

// A download that passed its checks, still at its stage path.
struct wingetVerifiedDownload {
  fs::TempFile stage;  // removed unless released after the move into place
  wingetDownloadRecord record;

  // Renames the stage file to `target`, which then holds the verified bytes;
  // on a failure the stage file is still removed with this value.
  Error moveTo(const std::string& target);
};

// Creates the empty stage file ROOT/STAGE_PREFIX<random>, runs the engine
// into it, keeps its report as DIAGNOSTICS.stdout and DIAGNOSTICS.stderr,
// and accepts the result only with status "ok", a valid receipt, a known
// route and a regular file of 1 to `limit` bytes whose SHA-256 is
// `expected`; a transfer passing `limit` fails while it runs. On every
// failure the stage file is gone.
Expected<wingetVerifiedDownload> runWingetVerifiedDownload(const Context& ctx, const std::string& root,
                                                           const std::string& stagePrefix,
                                                           const std::string& source, const std::string& expected,
                                                           const std::string& diagnostics, std::uint64_t limit,
                                                           const wingetVerifiedDownloadTexts& texts);

}  // namespace tw
