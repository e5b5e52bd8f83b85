// What a download tells while it runs: text lines or NDJSON events on one
// writer. A plain value: each attempt gets its own copy, so progress
// throttling starts afresh with every attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "downloadcmd/download.h"
#include "platform/context.h"
#include "platform/io.h"

namespace tw::downloadcmd {

struct progressEvent {
  std::string event;
  std::string candidate;
  std::optional<bool> supported;
  std::vector<std::string> candidates;
  std::string reason;
  std::int64_t bytes = 0;
  std::int64_t totalBytes = 0;
  double percent = 0;
  std::int64_t speedBPS = 0;
  std::int64_t avgBPS = 0;
  std::int64_t etaSeconds = 0;
  std::string selected;
  std::string outputPath;
  std::string message;
};

// The event as one compact JSON object with its trailing newline.
std::string encodeEvent(const progressEvent& ev);

// "%dB" below 1024, else one decimal and KB, MB, GB, TB or PB.
std::string formatBytes(std::int64_t n);

class Reporter {
 public:
  Reporter() = default;
  Reporter(const Options& opts, Writer* w);

  void Plan(const std::optional<PlanResponse>& plan);
  void RaceProbe(const std::vector<Attempt>& attempts);
  void Selected(const std::string& candidate);
  void Fallback(const std::string& reason, const std::string& message);
  void Done(const Result& res);
  void Progress(const std::string& candidate, std::int64_t bytes, std::int64_t total, Clock::time_point started);

  bool shouldEmit(Clock::time_point now) const;
  void emit(const progressEvent& ev);

  // Whether a reporter for `opts` writes anything: events, or progress lines.
  static bool writesAnything(const Options& opts);

 private:
  bool quiet_ = false;
  std::string progress_ = "none";
  std::string events_ = "none";
  Duration interval_{0};
  Writer* w_ = nullptr;
  std::optional<Clock::time_point> last_;
};

inline Reporter NewReporter(const Options& opts, Writer* w) { return Reporter(opts, w); }

}  // namespace tw::downloadcmd
