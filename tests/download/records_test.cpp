// The engine's pure rules: defaults, classification, sizes, output names,
// the result document and the reporter's lines and events.
#include <gtest/gtest.h>

#include <cstdlib>

#include "downloadcmd/download.h"
#include "downloadcmd/reporter.h"
#include "platform/format.h"

namespace tw::downloadcmd {
namespace {

using namespace std::chrono_literals;

// The variable is cleared first because DefaultOptions takes its admin URL from
// TARNWICK_ADMIN_PORT, as the next test shows; the other values are fixed defaults.
TEST(DownloadRecords, DefaultOptions) {
  ::unsetenv("TARNWICK_ADMIN_PORT");
  Options o = DefaultOptions();
  EXPECT_EQ(o.mode, "auto");
  EXPECT_EQ(o.progress, "auto");
  EXPECT_EQ(o.events, "none");
  EXPECT_EQ(o.timeout, 0s);
  EXPECT_EQ(o.connectTimeout, 5s);
  EXPECT_EQ(o.readTimeout, 30s);
  EXPECT_EQ(o.lowSpeedLimit, 16384);
  EXPECT_EQ(o.lowSpeedTime, 10s);
  EXPECT_EQ(o.probeSize, 1048576);
  EXPECT_EQ(o.probeTimeout, 30s);
  EXPECT_EQ(o.autoDirectMinSpeed, 524288);
  EXPECT_EQ(o.retry, 2);
  EXPECT_EQ(o.interval, 1s);
  EXPECT_EQ(o.adminURL, "http://127.0.0.1:5003");
  EXPECT_FALSE(o.allowStart || o.json || o.quiet || o.outputStdout);
}

// The value is trimmed and used when it parses as an integer: " 6003 " gives 6003, "+7" is kept as
// written and 70000 passes with no range check, while "60a3", a blank value and a number too large
// to parse fall back to 5003.
TEST(DownloadRecords, DefaultAdminURLFromEnvironment) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {nullptr, "http://127.0.0.1:5003"},  {"  ", "http://127.0.0.1:5003"},
      {" 6003 ", "http://127.0.0.1:6003"}, {"60a3", "http://127.0.0.1:5003"},
      {"70000", "http://127.0.0.1:70000"}, {"+7", "http://127.0.0.1:+7"},
      {"99999999999999999999", "http://127.0.0.1:5003"},
  };
  for (const auto& c : cases) {
    // The third argument 1 overwrites the value left by the previous row.
    if (c.value) ::setenv("TARNWICK_ADMIN_PORT", c.value, 1);
    else ::unsetenv("TARNWICK_ADMIN_PORT");
    EXPECT_EQ(defaultAdminURL(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TARNWICK_ADMIN_PORT");
}

// Timeouts are recognised from a wrapped ioTimeout or a context deadline through any wrapping, not
// from the words: a plain "read timeout after 30s" is "unknown". Text rules are checked in order,
// so "context canceled" wins over "no such host", and "Unexpected EOF" still counts as a
// connection error.
TEST(DownloadRecords, ClassifyError) {
  Error readTimeout = errorf("read timeout after %s: %w", "30s", ioTimeout());
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Error(), ""},
      {readTimeout, "timeout"},
      {wrapError("copy", readTimeout), "timeout"},
      {contextDeadlineExceeded(), "timeout"},
      {errorf("Get %q: %w", "http://x", contextDeadlineExceeded()), "timeout"},
      {newError("context canceled while no such host"), "canceled"},
      {newError("dial tcp: lookup x: no such host"), "dns"},
      {newError("download speed 1000 B/s below limit 16384 B/s"), "low_speed"},
      {newHTTPStatusError(404, "404 Not Found"), "http_status"},
      {newError("Unexpected EOF"), "connection"},
      {newError("dial tcp 127.0.0.1:1: connect: connection refused"), "connection"},
      {newError("read: connection reset by peer"), "connection"},
      {newError("read timeout after 30s"), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyError(c.err), c.want) << c.err.text();
}

// A start in the future gives speed 0 rather than a negative rate. 1048576 bytes over 2 s gives
// 524288 B/s, with 600 B/s allowed for the clock moving between calls. The HTTP status is found
// through the "get" wrapper.
TEST(DownloadRecords, AttemptFrom) {
  Candidate c{"origin", "http://127.0.0.1/x"};
  Attempt zero = attemptFrom(c, 100, Clock::now() + 1h, Error());
  EXPECT_EQ(zero.speedBPS, 0);
  Attempt two = attemptFrom(c, 1048576, Clock::now() - 2s, Error());
  EXPECT_EQ(two.durationMS, 2000);
  EXPECT_NEAR(static_cast<double>(two.speedBPS), 524288, 600);
  Attempt failed = attemptFrom(c, 0, Clock::now(), wrapError("get", newHTTPStatusError(503, "503 Busy")));
  EXPECT_EQ(failed.httpStatus, 503);
  EXPECT_EQ(failed.errorKind, "http_status");
  EXPECT_EQ(failed.error, "get: unexpected HTTP status 503 Busy");
}

// Values below 1024 print as whole bytes with their sign. Larger values are divided by 1024 per
// unit and printed with one decimal, and rounding never moves them up a unit: 1048575 prints
// 1024.0KB. PB is the last unit, so 2^60 prints 1024.0PB.
TEST(DownloadRecords, FormatBytes) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0B"},          {-5, "-5B"},          {1023, "1023B"},
      {1024, "1.0KB"},    {1536, "1.5KB"},      {1048575, "1024.0KB"},
      {1048576, "1.0MB"}, {1073741824, "1.0GB"}, {1125899906842624LL * 1024, "1024.0PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

// The name is the last path segment after percent-decoding, with the query and fragment dropped. A
// decoded "/" splits it again, so "..%2F..%2Fetc%2Fpasswd" gives "passwd". A blank or ".." name,
// one holding NUL, or a URL that does not parse gives "index.html".
TEST(DownloadRecords, DefaultOutputPath) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://example.test/a/b.tar.gz", "b.tar.gz"},
      {"https://example.test/a/b.tar.gz?name=c.zip#frag", "b.tar.gz"},
      {"https://example.test/dir/", "dir"},
      {"https://example.test", "index.html"},
      {"https://example.test/", "index.html"},
      {"https://example.test/my%20file.txt", "my file.txt"},
      {"https://example.test/%20%20", "index.html"},
      // A name from a URL never leaves the current directory.
      {"https://example.test/a/%2e%2e", "index.html"},
      {"https://example.test/a/..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"https://example.test/a/%2E%2E%2F", "index.html"},
      {"https://example.test/a%00b", "index.html"},
      {"https://example.test/a%2Fb", "b"},
      {"http://[::1", "index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultOutputPath(c.url), c.want) << c.url;
}

// Unset fields are left out, so the probe result has only four keys. The key order is fixed, keys
// are snake_case, <, > and & are escaped, and the document ends with a newline.
TEST(DownloadRecords, ResultDocument) {
  Result probe;
  probe.status = "ok";
  probe.url = "https://example.test/a?x=1&y=<2>";
  probe.mode = "probe";
  probe.strategy = "probe";
  EXPECT_EQ(encodeResult(probe),
            "{\"status\":\"ok\",\"url\":\"https://example.test/a?x=1\\u0026y=\\u003c2\\u003e\",\"mode\":\"probe\","
            "\"strategy\":\"probe\"}\n");

  Result full;
  full.status = "failed";
  full.url = "u";
  full.mode = "race";
  full.strategy = "race";
  full.selected = "origin";
  full.fallback = "f";
  full.outputPath = "o";
  full.bytes = 1;
  full.durationMS = 2;
  full.speedBPS = 3;
  Attempt ok;
  ok.type = "origin";
  ok.bytes = 5;
  ok.selected = true;
  Attempt bad;
  bad.type = "admin_proxy";
  bad.httpStatus = 404;
  bad.errorKind = "http_status";
  bad.error = "e";
  full.attempts = {ok, bad};
  PlanResponse plan;
  plan.candidates = {PlanCandidate{"", ""}};
  full.plan = plan;
  full.nextAction = "n";
  full.errorKind = "k";
  full.error = "e";
  // Within an attempt a false `selected` and zero bytes are left out, while the plan always
  // carries "supported" and "ready", even when false, and keeps an empty candidate.
  EXPECT_EQ(encodeResult(full),
            "{\"status\":\"failed\",\"url\":\"u\",\"mode\":\"race\",\"strategy\":\"race\",\"selected\":\"origin\","
            "\"fallback_reason\":\"f\",\"output_path\":\"o\",\"bytes\":1,\"duration_ms\":2,\"speed_bps\":3,"
            "\"attempts\":[{\"type\":\"origin\",\"bytes\":5,\"selected\":true},{\"type\":\"admin_proxy\","
            "\"http_status\":404,\"error_kind\":\"http_status\",\"error\":\"e\"}],"
            "\"plan\":{\"supported\":false,\"ready\":false,\"candidates\":[{\"type\":\"\",\"url\":\"\"}]},"
            "\"next_action\":\"n\",\"error_kind\":\"k\",\"error\":\"e\"}\n");
}

Options reporterOptions(const char* progress, const char* events, bool quiet = false) {
  Options o = DefaultOptions();
  o.progress = progress;
  o.events = events;
  o.quiet = quiet;
  return o;
}

// With "plain" progress and no events, each call writes a text line. The plan line ends in a space
// because the reason is empty, and Plan with no plan writes nothing. 1 MiB of 4 MiB after 2 s
// gives 25.0%, an average of 512 KiB/s and an eta of 3 MiB / 512 KiB/s = 6 s.
TEST(DownloadReporter, TextLines) {
  BufferWriter w;
  Reporter r(reporterOptions("plain", "none"), &w);
  PlanResponse plan;
  plan.supported = false;
  plan.candidates = {{"origin", "a"}, {"admin_proxy", "b"}};
  r.Plan(plan);
  r.Plan(std::nullopt);
  Attempt failed;
  failed.type = "admin_proxy";
  failed.error = "unexpected HTTP status 404 Not Found";
  Attempt fast;
  fast.type = "origin";
  fast.speedBPS = 2048;
  r.RaceProbe({fast, failed});
  r.Selected("origin");
  r.Fallback("direct_probe_slow", "direct probe did not meet auto speed threshold");
  // The service's own words reach the terminal with their control characters escaped.
  r.Fallback("plan_failed", "plan: \x1b]0;owned\a\x1b[2J");
  auto started = Clock::now() - 2s;
  r.Progress("origin", 1048576, 4194304, started);
  r.Progress("origin", 2097152, 4194304, started);  // within the interval: dropped
  Reporter fresh(reporterOptions("bar", "none"), &w);
  // With an unknown total (-1) only bytes and average are shown: 1536000 bytes is 1.5MB, and over
  // 1000 s that is 1536 B/s, printed as 1.5KB/s.
  fresh.Progress("origin", 1536000, -1, Clock::now() - 1000s);
  Result done;
  done.outputPath = "out.bin";
  done.bytes = 2048;
  done.speedBPS = 1024;
  r.Done(done);
  // A zero speed drops the average, and an empty path leaves two spaces after "[done]".
  done.speedBPS = 0;
  done.outputPath.clear();
  r.Done(done);
  EXPECT_EQ(w.str(),
            "[plan] supported=false candidates=origin,admin_proxy \n"
            "[race] origin 2.0KB/s\n"
            "[race] admin_proxy failed: unexpected HTTP status 404 Not Found\n"
            "[race] selected origin\n"
            "[fallback] direct_probe_slow direct probe did not meet auto speed threshold\n"
            "[fallback] plan_failed plan: \\x1b]0;owned\\a\\x1b[2J\n"
            "[download] 1.0MB/4.0MB 25.0% avg 512.0KB/s eta 6s\n"
            "[download] 1.5MB avg 1.5KB/s\n"
            "[done] out.bin 2.0KB avg 1.0KB/s\n"
            "[done]  2.0KB\n");
}

// Quiet silences text lines but not NDJSON events. An event leaves out empty fields, and a
// progress event leaves out total_bytes and percent when the total is 0. A total below the bytes
// gives a percent over 100: 200 of 100 is 200.
TEST(DownloadReporter, EventsAndSilence) {
  BufferWriter w;
  Reporter quietEvents(reporterOptions("none", "ndjson", true), &w);
  PlanResponse plan;
  plan.supported = false;
  plan.reason = "a<b";
  quietEvents.Plan(plan);
  quietEvents.Progress("origin", 10, 0, Clock::now() + 1h);
  Reporter over(reporterOptions("none", "ndjson"), &w);
  over.Progress("admin_proxy", 200, 100, Clock::now() + 1h);
  EXPECT_EQ(w.str(),
            "{\"event\":\"plan\",\"supported\":false,\"reason\":\"a\\u003cb\"}\n"
            "{\"event\":\"progress\",\"candidate\":\"origin\",\"bytes\":10}\n"
            "{\"event\":\"progress\",\"candidate\":\"admin_proxy\",\"bytes\":200,\"total_bytes\":100,"
            "\"percent\":200}\n");

  // With no progress and no events nothing is written, and quiet also silences plain lines such as
  // a fallback.
  BufferWriter silent;
  Reporter none(reporterOptions("none", "none"), &silent);
  none.Plan(plan);
  none.Selected("origin");
  none.Progress("origin", 1, 2, Clock::now());
  Reporter quiet(reporterOptions("plain", "none", true), &silent);
  quiet.Fallback("a", "b");
  EXPECT_EQ(silent.str(), "");
}

}  // namespace
}  // namespace tw::downloadcmd
