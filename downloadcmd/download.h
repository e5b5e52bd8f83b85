// The download engine's records and the single-candidate transfer.
//
// Options describe one download, Result is its document. In-process callers
// take DefaultOptions(), change a few fields, run Runner::Run (runner.h) and
// read Status ("ok" means success), Selected, Bytes and Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"
#include "platform/json.h"

namespace tw::downloadcmd {

using Duration = std::chrono::nanoseconds;

// Value sets: texts compared exactly.
using Mode = std::string;          // "probe", "direct", "accelerated", "race", "auto"
using Status = std::string;        // "ok", "failed", "service_not_ready"
using ProgressMode = std::string;  // "auto", "bar", "plain", "none"
using EventsMode = std::string;    // "none", "ndjson"

inline const std::string modeProbe = "probe";
inline const std::string modeDirect = "direct";
inline const std::string modeAccelerated = "accelerated";
inline const std::string modeRace = "race";
inline const std::string modeAuto = "auto";

inline const std::string statusOK = "ok";
inline const std::string statusFailed = "failed";
inline const std::string statusServiceNotReady = "service_not_ready";

inline const std::string candidateOrigin = "origin";
inline const std::string candidateAdminProxy = "admin_proxy";

struct Options {
  std::string url;
  std::string outputPath;  // empty: a name derived from the URL
  bool outputStdout = false;
  bool json = false;
  bool quiet = false;
  Mode mode = modeAuto;
  std::string adminURL;
  bool allowStart = false;  // accepted and kept; the engine never starts the service
  Duration timeout{0};
  Duration connectTimeout{0};
  Duration readTimeout{0};
  std::int64_t lowSpeedLimit = 0;
  Duration lowSpeedTime{0};
  std::int64_t probeSize = 0;
  Duration probeTimeout{0};
  std::int64_t autoDirectMinSpeed = 0;
  int retry = 0;
  ProgressMode progress = "auto";
  EventsMode events = "none";
  Duration interval{0};
  // Body bytes one transfer may bring before it fails as it passes them
  // (0: no bound). No flag sets it: in-process callers bound their files.
  std::uint64_t maxBytes = 0;
};

Options DefaultOptions();

// "http://127.0.0.1:" and TARNWICK_ADMIN_PORT (trimmed) when it is a decimal
// integer; "http://127.0.0.1:5003" otherwise.
std::string defaultAdminURL();

struct Candidate {
  std::string type;
  std::string url;
};

struct PlanCandidate {
  std::string type;
  std::string url;
};

struct PlanResponse {
  bool supported = false;
  bool ready = false;
  std::string strategy;
  std::vector<PlanCandidate> candidates;
  std::string reason;
  std::string error;
};

struct Attempt {
  std::string type;
  std::string url;
  int httpStatus = 0;
  std::int64_t bytes = 0;
  std::int64_t durationMS = 0;
  std::int64_t speedBPS = 0;
  std::string errorKind;
  std::string error;
  bool selected = false;
};

// The last attempt of a transfer.
struct downloadOutcome {
  Attempt attempt;
};

struct Result {
  Status status;
  std::string url;
  Mode mode;
  std::string strategy;
  std::string selected;
  std::string fallback;  // "fallback_reason"
  std::string outputPath;
  // What the output path was written as, when it was no file saved under
  // its name but written in place ("FIFO", "character device"); not part
  // of the document.
  std::string outputKind;
  // Whether that output is the stream of the run's error writer (-q -O
  // /dev/stderr): nothing more may be written there. Not part of the
  // document.
  bool outputIntoErrorStream = false;
  std::int64_t bytes = 0;
  std::int64_t durationMS = 0;
  std::int64_t speedBPS = 0;
  std::vector<Attempt> attempts;
  std::optional<PlanResponse> plan;
  std::string nextAction;
  std::string errorKind;
  std::string error;
};

json::Value toJSON(const PlanResponse& plan);
json::Value toJSON(const Attempt& attempt);
json::Value toJSON(const Result& result);
// One compact line with HTML escaping and a trailing newline.
std::string encodeResult(const Result& result);

// The failure for a response whose status is outside 200..299: "unexpected
// HTTP status 404 Not Found".
class httpStatusError final : public ErrorNode {
 public:
  httpStatusError(int code, std::string status) : code_(code), status_(std::move(status)) {}
  std::string text() const override { return "unexpected HTTP status " + status_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string status_;
};
Error newHTTPStatusError(int code, std::string status);
int statusCodeFromError(const Error& err);

// A network-layer failure that reports itself as a time-out.
class timeoutError final : public ErrorNode {
 public:
  timeoutError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  Error cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};
Error newTimeoutError(std::string text, Error cause = Error());

// The platform's deadline-exceeded error of a read ("i/o timeout").
Error ioTimeout();
// The end of a body.
Error endOfData();

bool errorsIsTimeout(const Error& err);
// "", "timeout", "canceled", "dns", "low_speed", "http_status", "connection", "unknown".
std::string classifyError(const Error& err);

Attempt attemptFrom(const Candidate& candidate, std::int64_t bytes, Clock::time_point start, const Error& err);
std::int64_t wholeMillis(Clock::duration d);
// bytes / max(durationMS, 1) seconds, truncated; 0 without bytes.
std::int64_t speedOf(std::int64_t bytes, std::int64_t durationMS);

class Reporter;
class probeStream;
class connectionPool;

// The file name used when OutputPath is empty: the last element of the
// decoded URL path, or "index.html" when that is empty, ".", "..", or holds
// a NUL or a path separator.
std::string defaultOutputPath(const std::string& url);

// The HTTP client of one transfer.
class singleDownloader {
 public:
  explicit singleDownloader(const Options& opts);
  ~singleDownloader();
  singleDownloader(const singleDownloader&) = delete;
  singleDownloader& operator=(const singleDownloader&) = delete;

  // One GET of candidate.url, the body copied into `w`.
  downloadOutcome download(const Context& ctx, const Candidate& candidate, Writer& w, Reporter reporter,
                           Error* err);
  // Starts one GET of the candidate's URL on a worker of its own; the
  // service's route ("admin_proxy") only from the service's listener.
  std::shared_ptr<probeStream> start(const Context& ctx, const Candidate& candidate) const;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
  std::shared_ptr<connectionPool> pool_;  // shared by the attempts of this transfer
};

struct transferResult {
  downloadOutcome outcome;
  std::vector<Attempt> attempts;
  std::string outputPath;
  std::string outputKind;  // as in Result
  Error err;
};

class destination;

// The attempts of one transfer into `dest` (destination.h), each fetching the
// whole body: at most Retry + 1, stopping at the first success, and after a
// failed attempt once bytes went where they cannot be taken back.
transferResult writeCandidateToDestination(const Context& ctx, const Options& opts, const Candidate& candidate,
                                           destination& dest, const Reporter& reporter);

// Copies src into dst under the low-speed rule and the per-read time-out
// (each of libcurl's deliveries is one read, written as it arrives); gives
// the bytes written.
std::int64_t copyWithLimits(const Context& ctx, Writer& dst, probeStream& src, std::int64_t lowLimit,
                            Duration lowWindow, Duration readTimeout, std::int64_t totalBytes,
                            const std::string& candidate, Clock::time_point started, Reporter* reporter,
                            std::int64_t priorBytes, Error* err);

// One read of at most `size` bytes bounded by `timeout` (0 or less: none).
std::size_t readWithTimeout(const Context& ctx, probeStream& src, char* buf, std::size_t size, Duration timeout,
                            Error* err);

}  // namespace tw::downloadcmd
