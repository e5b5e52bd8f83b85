// The strategies end to end: a local origin, a fake admin API answering
// plans (whose route is served by the same fake), the command in process
// with its JSON result and NDJSON events. Race timing is decided by gates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>

#include "download_support.h"
#include "downloadcmd/race.h"
#include "platform/format.h"
#include "platform/process.h"
#include "test_server.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

const std::string kProxyBody = testBytes(2 * 1048576 + 77, 7);
const std::string kOriginBody = testBytes(3 * 1048576 + 5, 3);

class FakeAdmin {
 public:
  FakeAdmin() {
    server.route("/api/skeinroute/plan", [this](const HTTPRequest&, Conn& c) {
      std::string plan;
      int status;
      {
        std::lock_guard<std::mutex> lock(mu_);
        plan = plan_;
        status = status_;
      }
      c.respond(status, status == 200 ? "OK" : "Service Unavailable", plan, {"Content-Type: application/json"});
    });
  }
  void answer(const std::string& plan, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    plan_ = plan;
    status_ = status;
  }
  // A plan whose route is "/proxy/file" on this server.
  void ready(bool supported = true, bool ready = true, const std::string& proxy = "/proxy/file") {
    std::string candidates = R"([{"type":"origin","url":""})";
    if (!proxy.empty()) candidates += R"(,{"type":"admin_proxy","url":")" + proxy + R"("})";
    candidates += "]";
    answer(std::string(R"({"supported":)") + (supported ? "true" : "false") + R"(,"ready":)" +
           (ready ? "true" : "false") + R"(,"strategy":"race","candidates":)" + candidates + R"(,"reason":"test"})");
  }

 private:
  std::mutex mu_;
  std::string plan_ = "{}";
  int status_ = 200;

 public:
  TestServer server;  // last: its threads stop before the plan goes away
};

struct Fixture {
  TestServer origin;
  FakeAdmin admin;
  fs::TempDir dir = privateDir();
  std::string out() const { return dir.path() + "/out.bin"; }
  std::vector<std::string> args(const std::string& mode, std::vector<std::string> extra = {}) const {
    return argsWithAdmin(admin.server.url(), mode, std::move(extra));
  }
  // The same command line pointed at another admin API.
  std::vector<std::string> argsWithAdmin(const std::string& adminURL, const std::string& mode,
                                         std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--mode", mode, "--json", "--events", "ndjson", "-O", out(), "--admin-url", adminURL};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(origin.url("/file"));
    return a;
  }
};

using Events = std::vector<std::string>;

TEST(DownloadAccelerated, PlanOutcomes) {
  struct Case {
    std::string name;
    std::function<void(FakeAdmin&)> plan;
    int code;
    std::string status, kind, error;
    bool hasPlan;
    Events events;
  } cases[] = {
      {"not ready", [](FakeAdmin& a) { a.ready(true, false); }, 30, "service_not_ready", "service_not_ready",
       "tarnwick service is not ready", true, {}},
      {"neither", [](FakeAdmin& a) { a.ready(false, false); }, 30, "service_not_ready", "service_not_ready",
       "tarnwick service is not ready", true, {}},
      {"unsupported", [](FakeAdmin& a) { a.ready(false, true); }, 40, "failed", "unsupported",
       "url is not supported by skeinroute acceleration", true, {"plan"}},
      {"no route", [](FakeAdmin& a) { a.ready(true, true, ""); }, 40, "failed", "unsupported",
       "url is not supported by skeinroute acceleration", true, {"plan"}},
      {"503 with error", [](FakeAdmin& a) { a.answer(R"({"error":"starting"})", 503); }, 30, "service_not_ready",
       "service_not_ready", "starting", false, {}},
      // A route libcurl would refuse on every attempt is refused once.
      {"route with a port out of range", [](FakeAdmin& a) { a.ready(true, true, "http://127.0.0.1:70000/x"); }, 40,
       "failed", "unknown", "parse \"http://127.0.0.1:70000/x\": invalid port \":70000\" after host", true, {"plan"}},
      {"route with a name in brackets", [](FakeAdmin& a) { a.ready(true, true, "http://[test.com]/x"); }, 40, "failed",
       "unknown", "parse \"http://[test.com]/x\": invalid IPv6 host", true, {"plan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.plan(f.admin);
    WatchingWriter events("", nullptr);
    DownloadRun run = runDownload(f.args("accelerated"), &events);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(text(run.result, "status"), c.status);
    EXPECT_EQ(text(run.result, "strategy"), "accelerated");
    EXPECT_EQ(text(run.result, "error_kind"), c.kind);
    EXPECT_EQ(text(run.result, "error"), c.error);
    EXPECT_EQ(run.result.find("plan") != nullptr, c.hasPlan);
    EXPECT_EQ(text(run.result, "next_action"), c.code == 30 ? "start_tarnwick_service" : "");
    EXPECT_EQ(eventNames(events.str()), c.events);
    EXPECT_EQ(f.origin.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(f.out()));
  }
}

TEST(DownloadAccelerated, ServiceDownAndRouteSuccess) {
  Fixture f;
  DownloadRun stopped = runDownload(f.argsWithAdmin("http://127.0.0.1:" + std::to_string(closedPort()), "accelerated"));
  EXPECT_EQ(stopped.code, 30);
  EXPECT_EQ(text(stopped.result, "status"), "service_not_ready");
  EXPECT_EQ(text(stopped.result, "error_kind"), "service_not_ready");
  EXPECT_NE(text(stopped.result, "error").find("connection refused"), std::string::npos);
  EXPECT_EQ(stopped.result.find("plan"), nullptr);
  EXPECT_EQ(stopped.err, "");  // no event without a plan

  f.admin.ready(true, true, "/proxy/file?u=x");
  f.admin.server.route("/proxy/file", serveBody(kProxyBody));
  WatchingWriter events("", nullptr);
  DownloadRun run = runDownload(f.args("accelerated"), &events);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(text(run.result, "strategy"), "accelerated");
  EXPECT_EQ(text(run.result, "selected"), "admin_proxy");
  EXPECT_TRUE(readFileOr(f.out()) == kProxyBody);
  ASSERT_EQ(attempts(run.result).size(), 1u);
  EXPECT_EQ(text(attempts(run.result)[0], "url"), f.admin.server.url("/proxy/file?u=x"));
  EXPECT_EQ(eventNames(events.str()), (Events{"plan", "done"}));
  EXPECT_EQ(f.origin.requests().size(), 0u);

  // Only http and https are fetched, whatever the plan names.
  f.admin.ready(true, true, "file:///etc/passwd");
  DownloadRun local = runDownload(f.args("accelerated", {"--retry", "0"}));
  EXPECT_EQ(local.code, 40);
  EXPECT_EQ(text(local.result, "error"), "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
  EXPECT_TRUE(readFileOr(f.out()) == kProxyBody);  // the earlier file stays
}

TEST(DownloadAuto, ServiceDownFallsBackToTheOrigin) {
  for (std::string mode : {"auto", "race"}) {
    SCOPED_TRACE(mode);
    Fixture f;
    f.origin.route("/file", serveBody(kOriginBody));
    std::vector<std::string> args = f.argsWithAdmin("http://127.0.0.1:" + std::to_string(closedPort()), mode);
    WatchingWriter events("", nullptr);
    DownloadRun run = runDownload(args, &events);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(text(run.result, "status"), "ok");
    EXPECT_EQ(text(run.result, "strategy"), "direct_fallback");
    EXPECT_EQ(text(run.result, "selected"), "origin");
    EXPECT_TRUE(text(run.result, "fallback_reason").starts_with("tarnwick_plan_unavailable: Post \""));
    EXPECT_EQ(text(run.result, "next_action"), "start_tarnwick_service");
    EXPECT_EQ(run.result.find("error"), nullptr);
    EXPECT_EQ(run.result.find("error_kind"), nullptr);
    EXPECT_EQ(eventNames(events.str()), (Events{"fallback:tarnwick_plan_unavailable", "done"}));
    EXPECT_TRUE(readFileOr(f.out()) == kOriginBody);
  }
}

TEST(DownloadAuto, UnusablePlans) {
  Fixture f;
  f.origin.route("/file", serveBody(kOriginBody));
  f.admin.ready(true, false);
  WatchingWriter events("", nullptr);
  DownloadRun run = runDownload(f.args("race"), &events);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(text(run.result, "strategy"), "direct");
  EXPECT_NE(run.result.find("plan"), nullptr);
  EXPECT_EQ(run.result.find("fallback_reason"), nullptr);
  EXPECT_EQ(run.result.find("next_action"), nullptr);
  EXPECT_EQ(eventNames(events.str()), (Events{"plan", "done"}));

  f.admin.ready(true, true, "");
  DownloadRun noRoute = runDownload(f.args("auto"));
  EXPECT_EQ(noRoute.code, 40);
  EXPECT_EQ(text(noRoute.result, "strategy"), "race");
  EXPECT_EQ(text(noRoute.result, "error"), "plan has no admin_proxy candidate");
  EXPECT_EQ(f.origin.hits("/file"), 1);

  // A route that does not parse is refused before the race: no attempt.
  f.admin.ready(true, true, "http://127.0.0.1:5003http:/x");
  DownloadRun badRoute = runDownload(f.args("race"));
  EXPECT_EQ(badRoute.code, 40);
  EXPECT_EQ(text(badRoute.result, "strategy"), "race");
  EXPECT_EQ(text(badRoute.result, "error"),
            "parse \"http://127.0.0.1:5003http:/x\": invalid port \":5003http:\" after host");
  EXPECT_EQ(badRoute.result.find("attempts"), nullptr);
  EXPECT_EQ(f.origin.hits("/file"), 1);
}

TEST(DownloadAuto, FastOriginIsKeptOnOneRequest) {
  Fixture f;
  f.origin.route("/file", serveBody(kOriginBody));
  f.admin.ready();
  f.admin.server.route("/proxy/file", serveBody(kProxyBody));
  WatchingWriter events("", nullptr);
  DownloadRun run = runDownload(f.args("auto", {"--interval", "1ns"}), &events);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(text(run.result, "strategy"), "adaptive_direct");
  EXPECT_EQ(text(run.result, "selected"), "origin");
  EXPECT_EQ(number(run.result, "bytes"), static_cast<long long>(kOriginBody.size()));
  ASSERT_EQ(attempts(run.result).size(), 1u);
  EXPECT_EQ(keys(attempts(run.result)[0]).back(), "selected");
  EXPECT_EQ(number(attempts(run.result)[0], "bytes"), static_cast<long long>(kOriginBody.size()));
  EXPECT_TRUE(readFileOr(f.out()) == kOriginBody);
  EXPECT_EQ(synLeftovers(f.dir.path()), std::vector<std::string>{});
  EXPECT_EQ(f.origin.hits("/file"), 1);
  EXPECT_EQ(f.admin.server.hits("/proxy/file"), 0);
  EXPECT_EQ(eventNames(events.str()), (Events{"plan", "race:origin", "selected:origin", "done"}));
  // Progress never goes backwards and continues from the probe's prefix.
  long long last = -1;
  std::string all = events.str();
  for (size_t pos = 0; (pos = all.find("\"event\":\"progress\"", pos)) != std::string::npos; ++pos) {
    size_t b = all.find("\"bytes\":", pos);
    long long bytes = std::atoll(all.c_str() + b + 8);
    EXPECT_GE(bytes, last);
    EXPECT_GE(bytes, 1048576);
    last = bytes;
  }
  EXPECT_EQ(last, static_cast<long long>(kOriginBody.size()));
}

TEST(DownloadAuto, SlowOriginRaces) {
  Fixture f;
  auto stall = f.origin.gate();
  f.origin.route("/file", serveGated(kOriginBody, 1000, stall));
  f.admin.ready();
  f.admin.server.route("/proxy/file", serveBody(kProxyBody));
  WatchingWriter events("", nullptr);
  DownloadRun run = runDownload(f.args("auto", {"--probe-timeout", "400ms"}), &events);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(text(run.result, "strategy"), "adaptive_race");
  EXPECT_EQ(text(run.result, "selected"), "admin_proxy");
  EXPECT_TRUE(readFileOr(f.out()) == kProxyBody);
  EXPECT_EQ(eventNames(events.str()), (Events{"plan", "race:origin", "fallback:direct_probe_slow", "race:origin",
                                              "race:admin_proxy", "selected:admin_proxy"}));
  EXPECT_NE(events.str().find("\"message\":\"direct probe did not meet auto speed threshold\""), std::string::npos);
  EXPECT_LE(f.origin.hits("/file"), 2);  // the race's origin may be cancelled before it is sent
  auto list = attempts(run.result);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(text(list[0], "type"), "origin");
  EXPECT_EQ(list[0].find("selected"), nullptr);
  EXPECT_NE(list[1].find("selected"), nullptr);
}

TEST(DownloadAuto, AnySpeedAcceptedWithoutThreshold) {
  Fixture f;
  auto rest = f.origin.gate();
  f.origin.route("/file", serveGated(kOriginBody, 1000, rest));
  f.admin.ready();
  WatchingWriter events("\"event\":\"selected\"", [&] { rest->open(); });
  // Long enough for the first bytes to arrive even on a loaded machine.
  DownloadRun run = runDownload(f.args("auto", {"--probe-timeout", "1500ms", "--auto-direct-min-speed", "0"}), &events);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(text(run.result, "strategy"), "adaptive_direct");
  EXPECT_TRUE(readFileOr(f.out()) == kOriginBody);
  EXPECT_EQ(f.origin.hits("/file"), 1);
}

TEST(DownloadAuto, FailingOriginProbe) {
  Fixture f;
  f.origin.route("/file", serveStatus(404, "Not Found"));
  f.admin.ready();
  f.admin.server.route("/proxy/file", serveBody(kProxyBody));
  WatchingWriter events("", nullptr);
  DownloadRun run = runDownload(f.args("auto"), &events);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(text(run.result, "strategy"), "adaptive_race");
  EXPECT_EQ(text(run.result, "selected"), "admin_proxy");
  EXPECT_NE(events.str().find(R"({"event":"fallback","reason":"direct_probe_slow","message":"all race candidates failed"})"),
            std::string::npos)
      << events.str();
  EXPECT_NE(events.str().find(R"("message":"unexpected HTTP status 404 Not Found")"), std::string::npos);
}

// The race's winner (the route) breaks off after its prefix. The origin
// stalls after 1000 bytes until the race has chosen the route, so its probe
// is too slow and its later requests are served whole.
struct BrokenRace {
  explicit BrokenRace(Fixture& f) : release(f.origin.gate()) {
    f.origin.route("/file", serveGated(kOriginBody, 1000, release));
    f.admin.ready();
    f.admin.server.route("/proxy/file", serveTruncated(kProxyBody, 1536 * 1024));
  }
  std::shared_ptr<Gate> release;
  WatchingWriter events{"\"selected\":\"admin_proxy\"", [this] { release->open(); }};
};

TEST(DownloadAuto, FailedRaceFallsBackToTheOrigin) {
  Fixture f;
  BrokenRace broken(f);
  // Probe windows long enough for the route to send its prefix even on a
  // loaded machine.
  DownloadRun run = runDownload(f.args("auto", {"--probe-timeout", "1500ms"}), &broken.events);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(text(run.result, "strategy"), "direct_fallback");
  EXPECT_EQ(text(run.result, "fallback_reason"), "adaptive_race_failed: unexpected EOF");
  EXPECT_NE(run.result.find("plan"), nullptr);
  EXPECT_TRUE(readFileOr(f.out()) == kOriginBody);

  Fixture g;
  BrokenRace streamed(g);
  DownloadRun run2 = runDownload({"--mode", "auto", "--events", "ndjson", "--probe-timeout", "1500ms", "-O", "-",
                                  "--admin-url", g.admin.server.url(), g.origin.url("/file")},
                                 &streamed.events);
  EXPECT_EQ(run2.code, 40);
  EXPECT_TRUE(streamed.events.str().ends_with("download failed: unexpected EOF\n"));
  EXPECT_TRUE(run2.out == kProxyBody.substr(0, 1536 * 1024));
  // Bytes on the stream cannot be taken back: no request after the race.
  EXPECT_LE(g.origin.hits("/file"), 2);
}

TEST(DownloadAuto, RunDeadlineIsShared) {
  Fixture f;
  f.origin.route("/file", serveBody(kOriginBody));
  f.admin.server.route("/api/skeinroute/plan", serveAfter(f.admin.server.gate(), serveBody("{}")));
  auto start = Clock::now();
  DownloadRun run = runDownload(f.args("auto", {"--timeout", "300ms"}));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(run.code, 40);
  EXPECT_EQ(text(run.result, "strategy"), "direct_fallback");
  EXPECT_EQ(text(run.result, "status"), "failed");
  EXPECT_EQ(text(run.result, "error_kind"), "timeout");
  EXPECT_EQ(f.origin.hits("/file"), 0);
}

// Each duration flag at the largest value it takes is a limit that never
// passes, in every mode that fetches: nothing times out at once.
TEST(DownloadDurations, LargestLimitsNeverPass) {
  // The largest; the largest less 2 s, which the plan's exchange limit
  // (connect-timeout + 2 s) reaches; the hours alone.
  const std::string values[] = {"2562047h47m16.854775807s", "2562047h47m14s", "2562047h"};
  struct Mode {
    std::string mode, strategy;
  } modes[] = {{"direct", "direct"}, {"accelerated", "accelerated"}, {"race", "race"}, {"auto", "adaptive_direct"}};
  for (const std::string flag :
       {"--timeout", "--read-timeout", "--connect-timeout", "--probe-timeout", "--low-speed-time", "--interval"}) {
    for (const std::string& value : values) {
      for (const Mode& m : modes) {
        SCOPED_TRACE(flag + " " + value + " " + m.mode);
        Fixture f;
        f.origin.route("/file", serveBody(kOriginBody));
        f.admin.ready();
        f.admin.server.route("/proxy/file", serveBody(kProxyBody));
        DownloadRun run = runDownload(f.args(m.mode, {flag, value}));
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(text(run.result, "status"), "ok");
        EXPECT_EQ(text(run.result, "strategy"), m.strategy);
      }
    }
  }
}

TEST(DownloadRace, RouteWinsByProbeSize) {
  Fixture f;
  f.origin.route("/file", serveGated(kOriginBody, 0, f.origin.gate()));
  f.admin.ready();
  f.admin.server.route("/proxy/file", serveBody(kProxyBody));
  WatchingWriter events("", nullptr);
  DownloadRun run = runDownload(f.args("race"), &events);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(text(run.result, "strategy"), "race");
  EXPECT_EQ(text(run.result, "selected"), "admin_proxy");
  EXPECT_TRUE(readFileOr(f.out()) == kProxyBody);
  auto list = attempts(run.result);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(text(list[0], "type"), "origin");
  EXPECT_EQ(list[0].find("selected"), nullptr);
  EXPECT_EQ(text(list[1], "type"), "admin_proxy");
  EXPECT_EQ(number(list[1], "bytes"), static_cast<long long>(kProxyBody.size()));
  EXPECT_EQ(eventNames(events.str()), (Events{"plan", "race:origin", "race:admin_proxy", "selected:admin_proxy", "done"}));
}

TEST(DownloadRace, Outcomes) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, std::shared_ptr<Gate>&)> serve;
    int code;
    std::string selected, error, body;
  } cases[] = {
      {"all failed",
       [](Fixture& f, auto&) {
         f.origin.route("/file", serveStatus(404, "Not Found"));
         f.admin.server.route("/proxy/file", serveStatus(500, "Internal Server Error"));
       },
       40, "", "all race candidates failed", "<missing>"},
      {"empty origin",
       [](Fixture& f, auto&) {
         f.origin.route("/file", serveBody(""));
         f.admin.server.route("/proxy/file", serveAfter(f.admin.server.gate(), serveBody(kProxyBody)));
       },
       0, "origin", "", ""},
      {"most bytes at the probe time-out",
       [](Fixture& f, std::shared_ptr<Gate>& release) {
         f.origin.route("/file", serveGated(kOriginBody, 10, f.origin.gate()));
         release = f.admin.server.gate();
         f.admin.server.route("/proxy/file", serveGated(kProxyBody, 20, release));
       },
       0, "admin_proxy", "", kProxyBody},
      {"a tie goes to the origin",
       [](Fixture& f, std::shared_ptr<Gate>& release) {
         release = f.origin.gate();
         f.origin.route("/file", serveGated(kOriginBody, 20, release));
         f.admin.server.route("/proxy/file", serveGated(kProxyBody, 20, f.admin.server.gate()));
       },
       0, "origin", "", kOriginBody},
      {"no data",
       [](Fixture& f, auto&) {
         f.origin.route("/file", serveGated(kOriginBody, 0, f.origin.gate()));
         f.admin.server.route("/proxy/file", serveGated(kProxyBody, 0, f.admin.server.gate()));
       },
       40, "", "no candidate produced data before probe timeout", "<missing>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.admin.ready();
    std::shared_ptr<Gate> release;
    c.serve(f, release);
    // The gated winner sends the rest once the race has chosen it.
    WatchingWriter events("\"event\":\"selected\"", [&] {
      if (release) release->open();
    });
    // The gated cases are decided by the bytes each probe holds when the
    // probe time-out ends; it is long enough for both to have them even on a
    // loaded machine or under ThreadSanitizer.
    DownloadRun run = runDownload(f.args("race", {"--probe-timeout", "1500ms"}), &events);
    EXPECT_EQ(run.code, c.code) << run.out;
    EXPECT_EQ(text(run.result, "selected"), c.selected);
    EXPECT_EQ(text(run.result, "error"), c.error);
    EXPECT_EQ(attempts(run.result).size(), 2u);
    EXPECT_TRUE(readFileOr(f.out()) == c.body) << readFileOr(f.out()).size();
    EXPECT_EQ(synLeftovers(f.dir.path()), std::vector<std::string>{});
    EXPECT_EQ(f.origin.hits("/file"), 1);
    if (c.code != 0) {
      EXPECT_EQ(run.result.find("strategy"), nullptr);
    }
  }
}

// A probe that is not chosen goes away with the race: one that became ready
// and was never taken off the ready queue (a loser finishing after the
// choice), and one still waiting on a stalled body, whose verdict must wake
// its read long before the read time-out.
TEST(DownloadRace, LosingProbesAreReleased) {
  for (bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "ended before the verdict" : "stalled body");
    TestServer origin;
    auto gate = origin.gate();
    origin.route("/file", ended ? serveBody("") : serveGated(kOriginBody, 10, gate));
    auto ready = std::make_shared<downloadcmd::readyQueue>();
    auto started = downloadcmd::startRaceProbe(Context::background(), downloadcmd::DefaultOptions(),
                                               {"origin", origin.url("/file")}, ready);
    ASSERT_TRUE(started) << started.error().text();
    auto probe = std::move(*started);
    std::weak_ptr<downloadcmd::raceProbe> weak = probe;
    auto until = std::chrono::steady_clock::now() + 10s;
    auto received = [&] { return ended ? probe->doneCleanly() : probe->snapshotBytes() == 10; };
    while (!received() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(received());
    probe->setVerdict(false);
    probe.reset();
    ready.reset();
    while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
    gate->open();
  }
}

// The race waits for its probes' threads on the way out, so no probe (and
// none of its libcurl handles) outlives it, even one stalled mid-body.
TEST(DownloadRace, ProbeThreadsEndWithTheirScope) {
  TestServer origin;
  auto gate = origin.gate();
  origin.route("/file", serveGated(kOriginBody, 10, gate));
  std::weak_ptr<downloadcmd::raceProbe> weak;
  {
    auto ready = std::make_shared<downloadcmd::readyQueue>();
    std::vector<std::shared_ptr<downloadcmd::raceProbe>> probes;
    downloadcmd::probeThreadsJoin join(probes, true);
    auto started = downloadcmd::startRaceProbe(Context::background(), downloadcmd::DefaultOptions(),
                                               {"origin", origin.url("/file")}, ready);
    ASSERT_TRUE(started) << started.error().text();
    probes.push_back(std::move(*started));
    weak = probes.front();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (probes.front()->snapshotBytes() < 10 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(probes.front()->snapshotBytes(), 10);
  }
  EXPECT_TRUE(weak.expired());
  gate->open();
}

TEST(DownloadRace, FailedCandidateDetails) {
  Fixture f;
  // The origin holds back until it is chosen, so the route's answer is in.
  auto rest = f.origin.gate();
  f.origin.route("/file", serveGated(kOriginBody, 10, rest));
  f.admin.ready();
  f.admin.server.route("/proxy/file", serveStatus(404, "Not Found"));
  WatchingWriter events("\"event\":\"selected\"", [&] { rest->open(); });
  DownloadRun run = runDownload(f.args("race", {"--probe-timeout", "2s"}), &events);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(text(run.result, "selected"), "origin");
  auto list = attempts(run.result);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(number(list[1], "http_status"), 404);
  EXPECT_EQ(text(list[1], "error_kind"), "http_status");
  EXPECT_EQ(text(list[1], "error"), "unexpected HTTP status 404 Not Found");
  EXPECT_TRUE(readFileOr(f.out()) == kOriginBody);
}

}  // namespace
}  // namespace tw::test

namespace tw::test {
namespace {

// A probe whose body stalls past the read timeout fails with its own idle
// text, which wraps no time-out: kind "unknown", unlike the transfer's.
TEST(DownloadRace, StalledProbesFailOnTheirIdleLimit) {
  Fixture f;
  f.origin.route("/file", serveGated(kOriginBody, 10, f.origin.gate()));
  f.admin.ready();
  f.admin.server.route("/proxy/file", serveGated(kProxyBody, 30, f.admin.server.gate()));
  // Each probe gets its first bytes well inside the idle limit, even on a
  // loaded machine, and then stalls.
  DownloadRun run = runDownload(f.args("race", {"--read-timeout", "1s", "--probe-timeout", "1m"}));
  EXPECT_EQ(run.code, 40);
  EXPECT_EQ(text(run.result, "error"), "all race candidates failed");
  auto list = attempts(run.result);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& a : list) {
    EXPECT_EQ(text(a, "error"), "read timeout after 1s");
    EXPECT_EQ(text(a, "error_kind"), "unknown");
  }
  EXPECT_EQ(number(list[0], "bytes"), 10);
  EXPECT_EQ(number(list[1], "bytes"), 30);
  EXPECT_FALSE(fs::exists(f.out()));
  EXPECT_EQ(synLeftovers(f.dir.path()), std::vector<std::string>{});
}

// A probe's idle limit counts from its last bytes, not from its start: an
// origin that sends a little at a steady pace, for longer than the limit
// all told, wins the race and is written whole.
TEST(DownloadRace, ASteadyProbeRearmsItsIdleLimit) {
  // Before the fixture: its servers' threads send from it until they end.
  const std::string body = testBytes(40 * 1000, 5);
  Fixture f;
  f.origin.route("/file", [&](const HTTPRequest&, Conn& c) {
    if (!c.head(200, "OK", std::int64_t(body.size()))) return;
    for (size_t at = 0; at < body.size(); at += 1000) {
      if (!c.send(std::string_view(body).substr(at, 1000)) || !c.sleepFor(50ms)) return;
    }
  });
  f.admin.ready(true, true, "/proxy/missing");
  f.admin.server.route("/proxy/missing", [](const HTTPRequest&, Conn& c) { c.respond(404, "Not Found", ""); });
  // 2 s of sending all told, never more than 50 ms between two pieces.
  DownloadRun run = runDownload(f.args("race", {"--read-timeout", "700ms", "--probe-size", "30000",
                                                "--probe-timeout", "1m", "--low-speed-limit", "0"}));
  EXPECT_EQ(run.code, 0) << text(run.result, "error");
  EXPECT_EQ(text(run.result, "selected"), "origin");
  std::string saved = readFileOr(f.out());
  EXPECT_TRUE(saved == body) << saved.size() << " bytes";
}

// The output rules hold for both writers of a file: the transfer (direct)
// and the race's handoff. Race runs here get a plan whose route fails, so the
// origin named on the command line wins as soon as it has sent a little.
std::vector<std::string> outputArgs(const Fixture& f, const std::string& mode, const std::string& out,
                                    const std::string& url) {
  return {"--mode", mode, "--json", "--progress=none", "--low-speed-limit=0", "--probe-size=1000",
          "--admin-url", f.admin.server.url(), "-O", out, url};
}

long long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST(DownloadOutput, ConcurrentDownloadsToOneOutputEachWriteTheirOwnFile) {
  const std::string bodyA = testBytes(200000, 11), bodyB = testBytes(200000, 12);
  const size_t half = 100000;
  for (std::string mode : {"direct", "race"}) {
    SCOPED_TRACE(mode);
    Fixture f;
    auto gate = f.origin.gate();
    f.origin.route("/a", serveGated(bodyA, half, gate));
    f.origin.route("/b", serveBody(bodyB));
    f.admin.ready();
    f.admin.server.route("/proxy/file", serveStatus(404, "Not Found"));

    DownloadRun first;
    std::thread a([&] { first = runDownload(outputArgs(f, mode, f.out(), f.origin.url("/a"))); });
    // A has written the first half into its temporary file and waits.
    auto until = Clock::now() + 20s;
    std::string partial;
    while (partial.empty() && Clock::now() < until) {
      for (const auto& name : dirNames(f.dir.path()))
        if (name != "out.bin" && fileSize(f.dir.path() + "/" + name) == static_cast<long long>(half)) partial = name;
      if (partial.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(partial.starts_with("out.bin")) << partial;

    DownloadRun second = runDownload(outputArgs(f, mode, f.out(), f.origin.url("/b")));
    EXPECT_EQ(text(second.result, "status"), "ok") << second.out;
    EXPECT_TRUE(readFileOr(f.out()) == bodyB);
    EXPECT_EQ(readFileOr(f.dir.path() + "/" + partial).size(), half);

    gate->open();
    a.join();
    EXPECT_EQ(text(first.result, "status"), "ok") << first.out;
    EXPECT_TRUE(readFileOr(f.out()) == bodyA);  // the last rename wins
    EXPECT_EQ(dirNames(f.dir.path()), std::vector<std::string>{"out.bin"});
  }
}

// An output that exists and is no regular file is written into, never
// replaced; a directory stays an error.
TEST(DownloadOutput, DevicesAndFIFOsAreWrittenInPlace) {
  const std::string body = testBytes(300000, 13);
  for (std::string mode : {"direct", "race"}) {
    SCOPED_TRACE(mode);
    Fixture f;
    f.origin.route("/f", serveBody(body));
    f.admin.ready();
    f.admin.server.route("/proxy/file", serveStatus(404, "Not Found"));

    // A FIFO with a reader. The extra link lets the test release a reader
    // left waiting if the FIFO was replaced.
    const std::string fifo = f.dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::link(fifo.c_str(), (fifo + ".keep").c_str()), 0);
    std::string got;
    std::thread reader([&] {
      int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
    DownloadRun run = runDownload(outputArgs(f, mode, fifo, f.origin.url("/f")));
    if (int w = ::open((fifo + ".keep").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) ::close(w);
    reader.join();
    EXPECT_EQ(text(run.result, "status"), "ok") << run.out;
    EXPECT_EQ(text(run.result, "output_path"), fifo);
    EXPECT_EQ(number(run.result, "bytes"), static_cast<long long>(body.size()));
    EXPECT_TRUE(got == body) << got.size();
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dirNames(f.dir.path()), (std::vector<std::string>{"fifo", "fifo.keep"}));

    // A device: a private null device where this user may make one, else
    // the system's own, which only a privileged run could replace.
    std::string device = f.dir.path() + "/null";
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) device = ::geteuid() == 0 ? "" : "/dev/null";
    if (device.empty()) {
      // Root without the right to make devices: the system's own device is not risked.
      std::cerr << "note: no device can be made here; the device case is left out\n";
    } else {
      run = runDownload(outputArgs(f, mode, device, f.origin.url("/f")));
      EXPECT_EQ(text(run.result, "status"), "ok") << run.out;
      EXPECT_EQ(number(run.result, "bytes"), static_cast<long long>(body.size()));
      ASSERT_EQ(::lstat(device.c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      EXPECT_EQ(st.st_rdev, makedev(1, 3));
      EXPECT_EQ(synLeftovers(f.dir.path()), std::vector<std::string>{});
    }

    // A socket cannot be opened for writing: an error at once, the socket kept.
    const std::string sock = f.dir.path() + "/sock";
    int sfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sfd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    run = runDownload(outputArgs(f, mode, sock, f.origin.url("/f")));
    ::close(sfd);
    EXPECT_EQ(text(run.result, "error"), "open " + sock + ": no such device or address");
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(::unlink(sock.c_str()), 0);

    const std::string sub = f.dir.path() + "/sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    int hitsBefore = f.origin.hits("/f");
    run = runDownload(outputArgs(f, mode, sub, f.origin.url("/f")));
    EXPECT_EQ(text(run.result, "status"), "failed");
    EXPECT_EQ(text(run.result, "error"), "open " + sub + ": is a directory");
    EXPECT_TRUE(fs::isDir(sub));
    EXPECT_EQ(dirNames(sub), std::vector<std::string>{});
    // The transfer looks before it fetches; the race only once it has a winner.
    EXPECT_EQ(f.origin.hits("/f") - hitsBefore, mode == "direct" ? 0 : 1);
    EXPECT_EQ(synLeftovers(f.dir.path()), std::vector<std::string>{});
  }
}

// In a folder that is sticky and writable by others, as /tmp, an output
// that stands there already is written in place only where the kernel
// would let an open that creates it through: a FIFO or a link owned by
// neither this user nor the folder's owner is refused before anything is
// opened or fetched, and receives nothing. The line of a download written
// in place says what it went into.
TEST(DownloadOutput, AnotherUsersSpecialFileInASharedFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  constexpr uid_t other = 65534;
  const std::string body = testBytes(1000, 14);
  for (std::string mode : {"direct", "race"}) {
    SCOPED_TRACE(mode);
    Fixture f;
    f.origin.route("/f", serveBody(body));
    f.admin.ready();
    f.admin.server.route("/proxy/file", serveStatus(404, "Not Found"));
    // The shared folder is root's; a second one belongs to the other user,
    // whose own FIFO there may be written.
    const std::string shared = f.dir.path() + "/shared", theirs = f.dir.path() + "/theirs";
    const std::string hidden = f.dir.path() + "/hidden";
    for (const std::string& d : {shared, theirs}) ASSERT_EQ(::mkdir(d.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);

    struct Case {
      const char* name;
      std::string output;  // what the download is told to write
      std::string fifo;    // the FIFO it would reach
      uid_t fifoOwner;
      std::string link;  // a link to the FIFO at the output, owned by the other user
      std::string refusal;
    } cases[] = {
        {"another user's FIFO", shared + "/fifo", shared + "/fifo", other, "",
         format("refusing to write into %q: a FIFO owned by uid 65534 in %q, a folder that is sticky and writable by "
                "others (owned by uid 0); write to a path of your own with -O",
                shared + "/fifo", shared)},
        {"another user's link to root's FIFO that they cannot open", shared + "/link", hidden + "/fifo", 0,
         shared + "/link",
         format("refusing to write through %q: a link owned by uid 65534 in %q, a folder that is sticky and writable "
                "by others (owned by uid 0); write to a path of your own with -O",
                shared + "/link", shared)},
        {"root's own FIFO", shared + "/mine", shared + "/mine", 0, "", ""},
        {"the folder owner's FIFO", theirs + "/fifo", theirs + "/fifo", other, "", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0666), 0);
      ASSERT_EQ(::chown(c.fifo.c_str(), c.fifoOwner, c.fifoOwner), 0);
      if (!c.link.empty()) {
        ASSERT_EQ(::symlink(c.fifo.c_str(), c.link.c_str()), 0);
        ASSERT_EQ(::lchown(c.link.c_str(), other, other), 0);
      }
      // A reader waits, so a write would go through at once (the body fits
      // the pipe's buffer).
      int reader = ::open(c.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      const int hitsBefore = f.origin.hits("/f");
      DownloadRun run = runDownload({"--mode", mode, "--progress=none", "--low-speed-limit=0", "--probe-size=100",
                                     "--admin-url", f.admin.server.url(), "-O", c.output, f.origin.url("/f")});
      std::string got(2 * body.size(), '\0');
      ssize_t n = ::read(reader, got.data(), got.size());
      ::close(reader);
      got.resize(n > 0 ? size_t(n) : 0);
      if (c.refusal.empty()) {
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(got == body) << got.size();
        EXPECT_TRUE(run.err.ends_with(" output=" + c.output + " (written in place into a FIFO)\n")) << run.err;
      } else {
        EXPECT_EQ(run.code, 40);
        EXPECT_EQ(run.err, "download failed: " + c.refusal + "\n");
        EXPECT_EQ(got, "");
        if (mode == "direct") {
          EXPECT_EQ(f.origin.hits("/f"), hitsBefore) << "fetched before the refusal";
        }
      }
      struct stat st;
      ASSERT_EQ(::lstat(c.fifo.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_EQ(synLeftovers(shared), std::vector<std::string>{});

    // The system's null device stays an output, and so does standard
    // output by its name: the built program's, a pipe, reached through
    // /proc/self/fd/1.
    DownloadRun run = runDownload({"--mode", mode, "--progress=none", "--low-speed-limit=0", "--probe-size=100",
                                   "--admin-url", f.admin.server.url(), "-O", "/dev/null", f.origin.url("/f")});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with(" output=/dev/null (written in place into a character device)\n")) << run.err;
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = {"download", "--mode", mode, "--progress=none", "--low-speed-limit=0", "--probe-size=100",
                "--admin-url", f.admin.server.url(), "-O", "/dev/stdout", f.origin.url("/f")};
    cmd.input = proc::Command::Input::Null;
    cmd.out.mode = proc::Output::Mode::Capture;
    cmd.err.mode = proc::Output::Mode::Capture;
    proc::Result result;
    Error err = proc::run(Context::background().withTimeout(60s), cmd, &result);
    EXPECT_FALSE(err) << err.text() << result.err;
    EXPECT_TRUE(result.out == body) << result.out.size();
    EXPECT_TRUE(result.err.ends_with(" output=/dev/stdout (written in place into a FIFO)\n")) << result.err;

    // Standard output redirected to a file with >>: a name of that
    // descriptor writes where it goes, after what the file held, and no
    // temporary file is made beside the name (in /proc or /dev).
    const std::string appended = shared + "/appended";
    ASSERT_FALSE(fs::writeFile(appended, "head\n"));
    for (const char* name : {"/dev/fd/1", "/proc/self/fd/1"}) {
      SCOPED_TRACE(name);
      UniqueFd file(::open(appended.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_TRUE(file.valid());
      FdWriter toFile(file.get());
      cmd.args[cmd.args.size() - 2] = name;
      cmd.out.mode = proc::Output::Mode::ToWriter;
      cmd.out.writer = &toFile;
      Error err = proc::run(Context::background().withTimeout(60s), cmd, &result);
      EXPECT_FALSE(err) << err.text() << result.err;
      EXPECT_TRUE(result.err.ends_with(std::string(" output=") + name + " (written in place into a regular file)\n"))
          << result.err;
    }
    const std::string held = readFileOr(appended);
    EXPECT_TRUE(held == "head\n" + body + body) << held.size();
  }
}

}  // namespace
}  // namespace tw::test
