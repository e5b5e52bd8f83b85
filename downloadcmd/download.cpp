/*
 * Builds the download command's records and runs one candidate's transfer into a destination.
 * Default options, JSON encoding of plans, attempts and results, and error construction and
 * classification feed the result a run reports. singleDownloader::download starts a probeStream,
 * rejects any head outside 2xx, then copyWithLimits writes each delivered chunk straight to the
 * writer while enforcing the read timeout and the low-speed rule. writeCandidateToDestination
 * wraps that in retries on one destination: every try is a begin/end pair, the loop stops on
 * success or once bytes went to a stream that cannot take them back, and commit comes only after
 * that.
 */
#include "downloadcmd/download.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "downloadcmd/destination.h"
#include "downloadcmd/probe_stream.h"
#include "downloadcmd/reporter.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "platform/url.h"
#include "platform/http.h"

namespace tw::downloadcmd {
namespace {

// An optional sign and decimal digits that fit 64 bits.
bool isDecimalInteger(const std::string& s) {
  // Skips one leading sign; a bare "+" or "-" leaves i at the end and fails the next check, as
  // does an empty string.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size()) return false;
  unsigned long long value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned digit = static_cast<unsigned>(s[i] - '0');
    // Guards against passing 2^63, the magnitude of the lowest 64-bit value, before multiplying:
    // with value 922337203685477580 the digit 8 gives (9223372036854775800)/10 =
    // 922337203685477580, accepted, while 9 gives 922337203685477579, rejected.
    if (value > (9223372036854775808ULL - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // 2^63 itself passes only with a minus sign, so "-9223372036854775808" is accepted and
  // "9223372036854775808" is not.
  return value <= 9223372036854775807ULL || s[0] == '-';
}

// The read timeout bounds the wait for headers; an overall exchange timeout is set only for a
// positive timeout, and maxBody is clamped so a 64-bit maxBytes cannot wrap a narrower size_t.
exchangeLimits limitsOf(const Options& opts) {
  exchangeLimits limits;
  limits.connectTimeout = opts.connectTimeout;
  limits.headerTimeout = opts.readTimeout;
  if (opts.timeout > Duration::zero()) limits.exchangeTimeout = opts.timeout;
  limits.maxBody = static_cast<std::size_t>(std::min<std::uint64_t>(opts.maxBytes, SIZE_MAX));
  return limits;
}

}  // namespace

// ---- Records ----

std::string defaultAdminURL() {
  const char* env = std::getenv("TARNWICK_ADMIN_PORT");
  // An unset or blank variable falls back to 5003; any value isDecimalInteger rejects gives the
  // whole default URL, and an accepted one is used as written.
  std::string port = trimSpace(env ? env : "");
  if (port.empty()) port = "5003";
  if (!isDecimalInteger(port)) return "http://127.0.0.1:5003";
  return "http://127.0.0.1:" + port;
}

Options DefaultOptions() {
  using namespace std::chrono_literals;
  Options o;
  o.mode = modeAuto;
  o.adminURL = defaultAdminURL();
  // Zero leaves limitsOf without an exchange timeout, so the whole run has no overall limit.
  o.timeout = Duration::zero();
  o.connectTimeout = 5s;
  o.readTimeout = 30s;
  o.lowSpeedLimit = 16384;
  o.lowSpeedTime = 10s;
  o.probeSize = 1048576;
  o.probeTimeout = 30s;
  o.autoDirectMinSpeed = 524288;
  // The retry loop runs while i <= retry, so 2 means up to three tries.
  o.retry = 2;
  o.progress = "auto";
  o.events = "none";
  o.interval = 1s;
  return o;
}

json::Value toJSON(const PlanResponse& plan) {
  json::Value v = json::Value::object();
  // supported and ready are always written; every other field only when non-empty.
  v.set("supported", plan.supported);
  v.set("ready", plan.ready);
  if (!plan.strategy.empty()) v.set("strategy", plan.strategy);
  if (!plan.candidates.empty()) {
    json::Value list = json::Value::array();
    for (const auto& c : plan.candidates) {
      json::Value item = json::Value::object();
      item.set("type", c.type);
      item.set("url", c.url);
      list.push(std::move(item));
    }
    v.set("candidates", std::move(list));
  }
  if (!plan.reason.empty()) v.set("reason", plan.reason);
  if (!plan.error.empty()) v.set("error", plan.error);
  return v;
}

json::Value toJSON(const Attempt& a) {
  json::Value v = json::Value::object();
  v.set("type", a.type);
  if (!a.url.empty()) v.set("url", a.url);
  // Zero counters are left out, so an attempt that failed before its head has no bytes, status or
  // speed.
  if (a.httpStatus != 0) v.set("http_status", a.httpStatus);
  if (a.bytes != 0) v.set("bytes", static_cast<long long>(a.bytes));
  if (a.durationMS != 0) v.set("duration_ms", static_cast<long long>(a.durationMS));
  if (a.speedBPS != 0) v.set("speed_bps", static_cast<long long>(a.speedBPS));
  if (!a.errorKind.empty()) v.set("error_kind", a.errorKind);
  if (!a.error.empty()) v.set("error", a.error);
  if (a.selected) v.set("selected", true);
  return v;
}

json::Value toJSON(const Result& r) {
  json::Value v = json::Value::object();
  v.set("status", r.status);
  v.set("url", r.url);
  v.set("mode", r.mode);
  if (!r.strategy.empty()) v.set("strategy", r.strategy);
  if (!r.selected.empty()) v.set("selected", r.selected);
  if (!r.fallback.empty()) v.set("fallback_reason", r.fallback);
  if (!r.outputPath.empty()) v.set("output_path", r.outputPath);
  if (r.bytes != 0) v.set("bytes", static_cast<long long>(r.bytes));
  if (r.durationMS != 0) v.set("duration_ms", static_cast<long long>(r.durationMS));
  if (r.speedBPS != 0) v.set("speed_bps", static_cast<long long>(r.speedBPS));
  if (!r.attempts.empty()) {
    json::Value list = json::Value::array();
    for (const auto& a : r.attempts) list.push(toJSON(a));
    v.set("attempts", std::move(list));
  }
  // The plan is nested only when the run fetched one.
  if (r.plan) v.set("plan", toJSON(*r.plan));
  if (!r.nextAction.empty()) v.set("next_action", r.nextAction);
  if (!r.errorKind.empty()) v.set("error_kind", r.errorKind);
  if (!r.error.empty()) v.set("error", r.error);
  return v;
}

std::string encodeResult(const Result& result) {
  json::EncodeOptions options;
  // Ends the encoding with a newline, so the result is one complete line.
  options.escapeHTML = true;
  options.trailingNewline = true;
  return json::encode(toJSON(result), options);
}

Error newHTTPStatusError(int code, std::string status) {
  return Error(std::make_shared<httpStatusError>(code, std::move(status)));
}

int statusCodeFromError(const Error& err) {
  // Finds an httpStatusError anywhere in err's chain; 0 when there is none.
  if (auto* e = findError<httpStatusError>(err)) return e->code();
  return 0;
}

Error newTimeoutError(std::string text, Error cause) {
  return Error(std::make_shared<timeoutError>(std::move(text), std::move(cause)));
}

Error ioTimeout() {
  // Never destroyed: abandoned workers may still use it while the process exits.
  static const Error* e = new Error(newTimeoutError("i/o timeout"));
  return *e;
}

Error endOfData() {
  // Never destroyed: abandoned workers may still use it while the process exits.
  static const Error* e = new Error(newError("EOF"));
  return *e;
}

bool errorsIsTimeout(const Error& err) {
  if (!err) return false;
  // A timeoutError anywhere in the chain counts, which covers read timeouts built with %w around
  // ioTimeout().
  if (isError(err, contextDeadlineExceeded()) || http::isTimeout(err)) return true;
  return findError<timeoutError>(err) != nullptr;
}

std::string classifyError(const Error& err) {
  if (!err) return "";
  // Checked first: a timeout is "timeout" whatever its text says; after that the first matching
  // substring of the lowercased text wins, e.g. "download speed 900 B/s below limit 16384 B/s"
  // gives "low_speed".
  if (errorsIsTimeout(err)) return "timeout";
  std::string text = toLower(err.text());
  if (text.find("context canceled") != std::string::npos) return "canceled";
  if (text.find("no such host") != std::string::npos) return "dns";
  if (text.find("below limit") != std::string::npos) return "low_speed";
  if (text.find("http status") != std::string::npos) return "http_status";
  if (text.find("connection refused") != std::string::npos || text.find("unexpected eof") != std::string::npos ||
      text.find("connection reset") != std::string::npos)
    return "connection";
  return "unknown";
}

std::int64_t wholeMillis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::int64_t speedOf(std::int64_t bytes, std::int64_t durationMS) {
  if (bytes <= 0) return 0;
  // Durations under a millisecond count as one: 5000 bytes in 0 ms gives 5000 / 0.001 = 5,000,000
  // B/s; no bytes gives 0.
  double seconds = static_cast<double>(std::max<std::int64_t>(durationMS, 1)) / 1000.0;
  return static_cast<std::int64_t>(static_cast<double>(bytes) / seconds);
}

Attempt attemptFrom(const Candidate& candidate, std::int64_t bytes, Clock::time_point start, const Error& err) {
  Attempt a;
  a.type = candidate.type;
  a.url = candidate.url;
  a.bytes = bytes;
  auto elapsed = Clock::now() - start;
  a.durationMS = wholeMillis(elapsed);
  // Speed here uses the exact elapsed time, not whole milliseconds; a zero elapsed time gives 0.
  double seconds = std::chrono::duration<double>(elapsed).count();
  a.speedBPS = seconds > 0 ? static_cast<std::int64_t>(static_cast<double>(bytes) / seconds) : 0;
  // Error fields are filled only for a failed attempt.
  if (err) {
    a.error = err.text();
    a.errorKind = classifyError(err);
    a.httpStatus = statusCodeFromError(err);
  }
  return a;
}

// ---- Output files ----

std::string defaultOutputPath(const std::string& url) {
  const std::string fallback = "index.html";
  auto u = net::parseURL(url);
  // An unparseable URL gets the fallback name.
  if (!u) return fallback;
  // The decoded path's last element: "%2F" has become a separator by now.
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string name = trimSpace(slash == std::string::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return fallback;
  // A name from a URL never leaves the current directory or changes meaning.
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) return fallback;
#ifdef _WIN32
  if (name.find('\\') != std::string::npos) return fallback;
#endif
  return name;
}

// ---- One transfer ----

singleDownloader::singleDownloader(const Options& opts) : opts_(opts), pool_(connectionPool::make()) {}

singleDownloader::~singleDownloader() = default;

std::shared_ptr<probeStream> singleDownloader::start(const Context& ctx, const Candidate& candidate) const {
  exchangeRequest request;
  request.url = candidate.url;
  // The service's route is taken only from the service; the origin is
  // whatever the user named.
  request.localService = candidate.type == candidateAdminProxy;
  return probeStream::start(ctx, limitsOf(opts_), std::move(request), pool_);
}

downloadOutcome singleDownloader::download(const Context& ctx, const Candidate& candidate, Writer& w,
                                           Reporter reporter, Error* err) {
  auto start = Clock::now();
  // A URL that does not parse ends before any stream starts, giving a default outcome.
  if (auto parsed = net::parseURL(candidate.url); !parsed) {
    *err = parsed.error();  // the request cannot be built
    return {};
  }
  auto stream = this->start(ctx, candidate);
  auto head = stream->head();
  if (!head) {
    *err = head.error();
    stream->close();
    return {attemptFrom(candidate, 0, start, *err)};
  }
  // Any status outside 200–299 fails with no bytes written, closing the stream first.
  if (head->code < 200 || head->code > 299) {
    *err = newHTTPStatusError(head->code, head->status);
    stream->close();
    return {attemptFrom(candidate, 0, start, *err)};
  }
  Error copyErr;
  // Progress starts from zero bytes for this attempt and uses the head's content length as the
  // total.
  std::int64_t n = copyWithLimits(ctx, w, *stream, opts_.lowSpeedLimit, opts_.lowSpeedTime, opts_.readTimeout,
                                  head->contentLength, candidate.type, start, &reporter, 0, &copyErr);
  stream->close();
  *err = copyErr;
  return {attemptFrom(candidate, n, start, copyErr)};
}

namespace {

// readWithTimeout without the copy: the bytes stay in the stream's chunk.
std::string_view readViewWithTimeout(const Context& ctx, probeStream& src, std::size_t size, Duration timeout,
                                     Error* err) {
  probeStream::viewResult r;
  if (timeout <= Duration::zero()) {
    r = src.readView(size);
  } else {
    r = src.readView(size, deadlineAfter(timeout));
    // A timed-out read becomes an error wrapping ioTimeout(), so classifyError reports "timeout".
    if (r.timedOut) {
      *err = errorf("read timeout after %s: %w", formatDuration(timeout), ioTimeout());
      return {};
    }
  }
  // An interrupted read yields nothing and no error.
  if (r.interrupted) {
    *err = Error();
    return {};
  }
  // An empty read failing with something other than end of data reports the context's error when
  // the context is done, so cancellation shows as such.
  if (r.data.empty() && r.err && r.err != endOfData()) {
    if (Error ctxErr = ctx.err()) {
      *err = ctxErr;
      return {};
    }
  }
  *err = r.err;
  return r.data;
}

}  // namespace

std::size_t readWithTimeout(const Context& ctx, probeStream& src, char* buf, std::size_t size, Duration timeout,
                            Error* err) {
  std::string_view data = readViewWithTimeout(ctx, src, size, timeout, err);
  // Copies the view into buf, which must hold as many bytes as the view can carry.
  if (!data.empty()) std::memcpy(buf, data.data(), data.size());
  return data.size();
}

std::int64_t copyWithLimits(const Context& ctx, Writer& dst, probeStream& src, std::int64_t lowLimit,
                            Duration lowWindow, Duration readTimeout, std::int64_t totalBytes,
                            const std::string& candidate, Clock::time_point started, Reporter* reporter,
                            std::int64_t priorBytes, Error* err) {
  std::int64_t total = 0;
  auto windowStart = Clock::now();
  std::int64_t windowBytes = 0;
  // Setting either the limit or the window to zero turns the speed rule off.
  bool checkSpeed = lowLimit > 0 && lowWindow > Duration::zero();
  // After every read, also one that brought nothing: progress, then the
  // low-speed rule once the window is due.
  auto afterRead = [&](std::int64_t n) -> Error {
    if (n > 0) {
      windowBytes += n;
      if (reporter) reporter->Progress(candidate, priorBytes + total, totalBytes, started);
    }
    if (!checkSpeed) return Error();
    auto now = Clock::now();
    auto elapsed = now - windowStart;
    // The window runs from its last reset: with 16384 B/s over 10 s, 100000 bytes in 10.2 s is
    // 9803 B/s and fails; a passing window restarts at now with zero bytes.
    if (elapsed < lowWindow) return Error();
    double seconds = std::chrono::duration<double>(elapsed).count();
    auto speed = static_cast<std::int64_t>(static_cast<double>(windowBytes) / seconds);
    if (speed < lowLimit) return errorf("download speed %d B/s below limit %d B/s", speed, lowLimit);
    windowStart = now;
    windowBytes = 0;
    return Error();
  };
  // Each of libcurl's deliveries is one read, written to the destination
  // straight from libcurl's buffer; a failure here ends the transfer and is
  // the copy's error.
  Error copyErr;
  // Bytes count only after a successful write, and a write or speed failure is kept in copyErr so
  // the loop can tell it from the stream's own failure.
  auto sink = [&](std::string_view data) -> Error {
    if (Error e = dst.write(data)) return copyErr = e;
    auto n = static_cast<std::int64_t>(data.size());
    total += n;
    if (Error e = afterRead(n)) return copyErr = e;
    return Error();
  };
  for (;;) {
    // Checked before each delivery, so a cancelled run stops between chunks.
    if (Error ctxErr = ctx.err()) {
      *err = ctxErr;
      return total;
    }
    std::optional<Clock::time_point> until;
    // Each delivery gets a fresh deadline, so the timeout bounds one wait, not the transfer.
    if (readTimeout > Duration::zero()) until = deadlineAfter(readTimeout);
    probeStream::deliverResult r = src.deliver(sink, until);
    // A sink failure wins over a timeout or stream error of the same delivery.
    if (copyErr) {
      *err = copyErr;
      return total;
    }
    if (r.timedOut) {
      *err = errorf("read timeout after %s: %w", formatDuration(readTimeout), ioTimeout());
      return total;
    }
    Error readErr = r.err;
    if (readErr && readErr != endOfData() && r.n == 0) {
      if (Error ctxErr = ctx.err()) readErr = ctxErr;
    }
    // Empty deliveries still feed the speed rule, so a stalled stream fails once its window is
    // due.
    if (r.n == 0) {
      if (Error speedErr = afterRead(0)) {
        *err = speedErr;
        return total;
      }
    }
    // End of data ends the copy successfully with the bytes written so far.
    if (readErr == endOfData()) {
      *err = Error();
      return total;
    }
    if (readErr) {
      *err = readErr;
      return total;
    }
  }
}

transferResult writeCandidateToDestination(const Context& ctx, const Options& opts, const Candidate& candidate,
                                           destination& dest, const Reporter& reporter) {
  transferResult result;
  singleDownloader downloader(opts);
  for (int i = 0; i <= opts.retry; ++i) {
    // A failed begin, including a kept open or commit failure, ends the loop with that error.
    auto w = dest.begin(ctx);
    if (!w) {
      result.err = w.error();
      break;
    }
    Error err;
    downloadOutcome outcome = downloader.download(ctx, candidate, **w, reporter, &err);
    // The attempt is kept only when its download succeeded; the close's error counts only then.
    Error closeErr = dest.end(!err);
    result.attempts.push_back(outcome.attempt);
    result.outcome = outcome;
    result.err = err ? err : closeErr;
    // Stops on success, or once bytes went to a stream that cannot take them back, since no
    // further try may follow them.
    if (!result.err || dest.writtenForGood()) break;
  }
  // Commit runs only after a successful attempt, and its failure becomes the result's error.
  if (!result.err) result.err = dest.commit();
  // Path and kind are reported whether or not the transfer succeeded.
  result.outputPath = dest.outputPath();
  result.outputKind = dest.outputKind();
  return result;
}

}  // namespace tw::downloadcmd
