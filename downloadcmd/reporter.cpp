/*
 * Turns download milestones into NDJSON events or readable text lines on one writer, depending on
 * the events and progress options. Each public method builds a progressEvent and hands it to emit,
 * which chooses the format. Only Progress is throttled, through shouldEmit and last_, the time of
 * the last progress that went out. Write failures are ignored.
 */
#include "downloadcmd/reporter.h"

#include "platform/format.h"
#include "platform/json.h"

namespace tw::downloadcmd {

std::string encodeEvent(const progressEvent& ev) {
  json::Value v = json::Value::object();
  v.set("event", ev.event);
  // Empty strings and zero numbers are left out, so an event with 0 bytes has no bytes field.
  // supported appears whenever it is set, false included.
  if (!ev.candidate.empty()) v.set("candidate", ev.candidate);
  if (ev.supported) v.set("supported", *ev.supported);
  if (!ev.candidates.empty()) v.set("candidates", ev.candidates);
  if (!ev.reason.empty()) v.set("reason", ev.reason);
  if (ev.bytes != 0) v.set("bytes", static_cast<long long>(ev.bytes));
  if (ev.totalBytes != 0) v.set("total_bytes", static_cast<long long>(ev.totalBytes));
  if (ev.percent != 0) v.set("percent", ev.percent);
  if (ev.speedBPS != 0) v.set("speed_bps", static_cast<long long>(ev.speedBPS));
  if (ev.avgBPS != 0) v.set("avg_bps", static_cast<long long>(ev.avgBPS));
  if (ev.etaSeconds != 0) v.set("eta_seconds", static_cast<long long>(ev.etaSeconds));
  if (!ev.selected.empty()) v.set("selected", ev.selected);
  if (!ev.outputPath.empty()) v.set("output_path", ev.outputPath);
  if (!ev.message.empty()) v.set("message", ev.message);
  json::EncodeOptions options;
  options.escapeHTML = true;
  // The trailing newline ends each event's NDJSON line.
  options.trailingNewline = true;
  return json::encode(v, options);
}

std::string formatBytes(std::int64_t n) {
  // Negative values also take this branch.
  if (n < 1024) return format("%dB", n);
  static const char* suffixes[] = {"KB", "MB", "GB", "TB", "PB"};
  double unit = 1024;
  int step = 0;
  // The unit grows while n reaches the next one, up to PB: 1536 gives 1.5KB, 5242880 gives 5.0MB,
  // and anything from 1024 PB up stays in PB.
  while (static_cast<double>(n) >= unit * 1024 && step < 4) {
    unit *= 1024;
    ++step;
  }
  return format("%.1f%s", static_cast<double>(n) / unit, suffixes[step]);
}

Reporter::Reporter(const Options& opts, Writer* w)
    : quiet_(opts.quiet), progress_(opts.progress), events_(opts.events), interval_(opts.interval), w_(w) {}

bool Reporter::writesAnything(const Options& opts) {
  // Events are written even when quiet, while text lines need quiet off and a progress other than
  // none.
  return opts.events == "ndjson" || (!opts.quiet && opts.progress != "none");
}

bool Reporter::shouldEmit(Clock::time_point now) const {
  // Due on the first progress, or once interval_ has passed since the last one; an interval of 0
  // makes every call due.
  auto due = [&] { return !last_ || now - *last_ >= interval_; };
  // ndjson ignores quiet and progress.
  if (events_ == "ndjson") return due();
  if (quiet_ || progress_ == "none") return false;
  return due();
}

// Progress lines and events are diagnostics on the error stream: a failed
// write there does not stop or fail the download.
void Reporter::emit(const progressEvent& ev) {
  if (!w_) return;
  // ndjson writes every event kind, including kinds that have no text line.
  if (events_ == "ndjson") {
    (void)w_->write(encodeEvent(ev));  // progress is best effort: a closed stream never stops the download
    return;
  }
  if (quiet_ || progress_ == "none") return;
  std::string line;
  if (ev.event == "done") {
    if (ev.speedBPS > 0)
      line = format("[done] %s %s avg %s/s", ev.outputPath, formatBytes(ev.bytes), formatBytes(ev.speedBPS));
    else
      line = format("[done] %s %s", ev.outputPath, formatBytes(ev.bytes));
  } else if (ev.event == "plan") {
    std::string joined;
    for (size_t i = 0; i < ev.candidates.size(); ++i) {
      if (i) joined += ",";
      joined += ev.candidates[i];
    }
    // supported prints false when the plan did not state it.
    line = format("[plan] supported=%v candidates=%s %s", ev.supported.value_or(false), joined, ev.reason);
  } else if (ev.event == "race") {
    // An attempt with an error shows the error instead of a speed.
    if (!ev.message.empty())
      line = format("[race] %s failed: %s", ev.candidate, ev.message);
    else
      line = format("[race] %s %s/s", ev.candidate, formatBytes(ev.speedBPS));
  } else if (ev.event == "fallback") {
    line = format("[fallback] %s %s", ev.reason, ev.message);
  } else if (ev.event == "progress") {
    // Without a known total, only bytes and average speed are shown.
    if (ev.totalBytes <= 0)
      line = format("[download] %s avg %s/s", formatBytes(ev.bytes), formatBytes(ev.avgBPS));
    else
      line = format("[download] %s/%s %.1f%% avg %s/s eta %ds", formatBytes(ev.bytes), formatBytes(ev.totalBytes),
                    ev.percent, formatBytes(ev.avgBPS), ev.etaSeconds);
  } else if (ev.event == "selected") {
    line = format("[race] selected %s", ev.selected);
  } else {
    // Event kinds with no text form are dropped.
    return;
  }
  // Plans and failures carry the service's and the origin's texts, and the
  // output's name may come from the URL: the line is written escaped as a
  // whole.
  (void)w_->write(terminalLine(line) + "\n");
}

void Reporter::Plan(const std::optional<PlanResponse>& plan) {
  if (!plan) return;
  progressEvent ev;
  ev.event = "plan";
  ev.supported = plan->supported;
  for (const auto& c : plan->candidates) ev.candidates.push_back(c.type);
  ev.reason = plan->reason;
  emit(ev);
}

void Reporter::RaceProbe(const std::vector<Attempt>& attempts) {
  // One event per attempt, in the order given.
  for (const auto& a : attempts) {
    progressEvent ev;
    ev.event = "race";
    ev.candidate = a.type;
    ev.bytes = a.bytes;
    ev.speedBPS = a.speedBPS;
    ev.message = a.error;
    emit(ev);
  }
}

void Reporter::Selected(const std::string& candidate) {
  progressEvent ev;
  ev.event = "selected";
  ev.selected = candidate;
  emit(ev);
}

void Reporter::Fallback(const std::string& reason, const std::string& message) {
  progressEvent ev;
  ev.event = "fallback";
  ev.reason = reason;
  ev.message = message;
  emit(ev);
}

void Reporter::Done(const Result& res) {
  progressEvent ev;
  ev.event = "done";
  ev.selected = res.selected;
  ev.bytes = res.bytes;
  ev.outputPath = res.outputPath;
  ev.speedBPS = res.speedBPS;
  emit(ev);
}

void Reporter::Progress(const std::string& candidate, std::int64_t bytes, std::int64_t total,
                        Clock::time_point started) {
  auto now = Clock::now();
  // last_ moves only when an event goes out, so skipped calls do not push the next one back.
  if (!shouldEmit(now)) return;
  last_ = now;
  double seconds = std::chrono::duration<double>(now - started).count();
  std::int64_t avg = seconds > 0 ? static_cast<std::int64_t>(static_cast<double>(bytes) / seconds) : 0;
  // A negative total, such as -1 for an unstated Content-Length, becomes 0, which leaves the size
  // out of the event.
  std::int64_t length = total < 0 ? 0 : total;
  progressEvent ev;
  ev.event = "progress";
  ev.candidate = candidate;
  ev.bytes = bytes;
  ev.totalBytes = length;
  ev.avgBPS = avg;
  // E.g. 1000 of 4000 bytes at 100 bytes per second give 25% and an ETA of 3000 / 100 = 30 s.
  // There is no ETA without a speed or once bytes reach the total.
  if (length > 0) {
    ev.percent = static_cast<double>(bytes) * 100 / static_cast<double>(length);
    if (avg > 0 && bytes < length) ev.etaSeconds = (length - bytes) / avg;
  }
  emit(ev);
}

}  // namespace tw::downloadcmd
