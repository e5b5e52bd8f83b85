// Downloads with the built tw-cli against answers a hostile or broken peer
// gives: a plan answer that never ends, and bodies whose Content-Length is
// not one valid decimal number.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "support/cli_runner.h"
#include "support/read_file.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::TempDir;

std::vector<std::string> answersEnvironment(const TempDir& dir) {
  return {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "TMPDIR=" + dir.path()};
}

struct answeredRun {
  test::ProcessRun run;
  json::Value result;
  std::chrono::milliseconds took{0};
};

answeredRun runAnswered(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"download", "--json", "--progress", "none", "-O", dir.file("out.bin")};
  all.insert(all.end(), args.begin(), args.end());
  auto start = std::chrono::steady_clock::now();
  answeredRun d;
  d.run = test::runCLI(all, answersEnvironment(dir));
  d.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (auto v = json::parse(d.run.out)) d.result = *v;
  return d;
}

std::string savedContent(const std::string& path) {
  auto text = test::readFile(path);
  return text ? *text : "";
}

std::string resultText(const json::Value& v, const std::string& key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? m->asString() : std::string();
}

// Nothing but the finished file (or nothing at all) in the folder: no
// temporary file stays behind.
std::vector<std::string> strayFiles(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name != "out.bin") names.push_back(name);
  }
  return names;
}

// A service that answers the plan request with 200 and one JSON value that
// never ends, as fast as it is read: the plan request fails on the answer's
// size bound at once (far sooner than its 7 s limit, and holding at most
// 1 MiB), and each mode takes the road of a failed plan request.
TEST(DownloadAnswers, PlanAnswerThatNeverEndsFailsThePlanRequest) {
  FakeService svc(R"({"admin": {
    "POST /api/skeinroute/plan": {"body": "{\"candidates\": [", "repeat": "{\"type\": \"origin\", \"url\": \"/x\"}, "},
    "/file": {"body": "the origin's bytes"}
  }})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string tooLarge = "Post \"" + svc.adminURL() + "/api/skeinroute/plan\": response body exceeds 1048576 bytes";
  struct Case {
    std::string mode;
    int code;
    std::string status, strategy;
  } cases[] = {
      {"accelerated", 30, "service_not_ready", "accelerated"},
      {"race", 0, "ok", "direct_fallback"},
      {"auto", 0, "ok", "direct_fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    answeredRun d = runAnswered(dir, {"--mode", c.mode, "--admin-url", svc.adminURL(), svc.adminURL() + "/file"});
    EXPECT_LT(d.took, 5s);
    EXPECT_EQ(d.run.exitCode, c.code) << d.run.out << d.run.err;
    EXPECT_EQ(resultText(d.result, "status"), c.status);
    EXPECT_EQ(resultText(d.result, "strategy"), c.strategy);
    if (c.code == 0) {
      EXPECT_EQ(resultText(d.result, "fallback_reason"), "tarnwick_plan_unavailable: " + tooLarge);
      EXPECT_EQ(savedContent(dir.file("out.bin")), "the origin's bytes");
    } else {
      EXPECT_EQ(resultText(d.result, "error"), tooLarge);
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.bin")));
    }
  }
}

// A plan answer one byte longer than its bound fails on the bound, also when
// its last byte would complete the value.
TEST(DownloadAnswers, PlanAnswerOneByteOverItsBound) {
  const std::string head = "{\"candidates\": [], \"reason\": \"";
  json::Value answer = json::Value::object();
  answer.set("body", head + std::string(1048577 - head.size() - 2, 'r') + "\"}");
  FakeService svc(testing::adminRouteScript("POST /api/skeinroute/plan", answer));
  ASSERT_TRUE(svc.ok()) << svc.error();
  TempDir dir;
  answeredRun d = runAnswered(dir, {"--mode", "accelerated", "--admin-url", svc.adminURL(), svc.adminURL() + "/file"});
  EXPECT_EQ(d.run.exitCode, 30) << d.run.out << d.run.err;
  EXPECT_EQ(resultText(d.result, "error"),
            "Post \"" + svc.adminURL() + "/api/skeinroute/plan\": response body exceeds 1048576 bytes");
}

// The Content-Length of an answer is one decimal number or the answer is a
// failed attempt, named after the header, with nothing saved; two equal
// values count as one.
TEST(DownloadAnswers, ContentLengthMustBeOneValidDecimal) {
  const std::string body(4000, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> lengths;
    std::string error;  // empty: the download succeeds
  } cases[] = {
      {"digits then letters", {"12ab"}, "invalid Content-Length header in response"},
      {"digits with a blank inside", {"40 00"}, "invalid Content-Length header in response"},
      {"two different values", {"12", "4000"}, "conflicting Content-Length headers in response"},
      {"a list of two different values", {"4000, 12"}, "conflicting Content-Length headers in response"},
      {"hexadecimal", {"0x3e8"}, "invalid Content-Length header in response"},
      {"past 63 bits", {"9223372036854775808"}, "invalid Content-Length header in response"},
      {"past 64 bits", {"99999999999999999999"}, "invalid Content-Length header in response"},
      {"negative", {"-5"}, "invalid Content-Length header in response"},
      {"empty", {""}, "invalid Content-Length header in response"},
      {"leading plus", {"+12"}, "invalid Content-Length header in response"},
      {"two equal values", {"4000", "4000"}, ""},
      {"a list of equal values", {"4000, 4000"}, ""},
      {"leading zeros", {"0004000"}, ""},
      {"leading zeros past 19 digits", {"00000000000000000000004000"}, ""},
  };
  // One route per case, "/file/N".
  json::Value routes = json::Value::object();
  for (size_t i = 0; i < std::size(cases); ++i) {
    json::Value headers = json::Value::array();
    for (const auto& length : cases[i].lengths) {
      json::Value pair = json::Value::array();
      pair.push(std::string("Content-Length"));
      pair.push(length);
      headers.push(pair);
    }
    json::Value answer = json::Value::object();
    answer.set("body", body);
    answer.set("headers", headers);
    routes.set("/file/" + std::to_string(i), answer);
  }
  json::Value script = json::Value::object();
  script.set("admin", routes);
  FakeService origin(json::encode(script));
  ASSERT_TRUE(origin.ok()) << origin.error();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string url = origin.adminURL() + "/file/" + std::to_string(i);
    TempDir dir;
    answeredRun d = runAnswered(dir, {"--mode", "direct", "--retry", "1", url});
    if (c.error.empty()) {
      EXPECT_EQ(d.run.exitCode, 0) << d.run.out << d.run.err;
      EXPECT_EQ(savedContent(dir.file("out.bin")), body);
      continue;
    }
    EXPECT_EQ(d.run.exitCode, 40) << d.run.out << d.run.err;
    EXPECT_EQ(resultText(d.result, "status"), "failed");
    EXPECT_EQ(resultText(d.result, "error"), "Get \"" + url + "\": " + c.error);
    const json::Value* attempts = d.result.find("attempts");
    ASSERT_NE(attempts, nullptr);
    EXPECT_EQ(attempts->size(), 2u);  // each attempt fails the same way
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.bin")));
    EXPECT_EQ(strayFiles(dir), std::vector<std::string>{});
  }
}

// A race probe judges the length too: an origin that states a wrong one
// fails its probe, and the service's route wins.
TEST(DownloadAnswers, RaceProbeWithAWrongLengthFails) {
  FakeService svc(R"({"admin": {
    "POST /api/skeinroute/plan": {"plan_to": "/origin"},
    "/origin/file": {"body": "origin bytes that say otherwise", "headers": [["Content-Length", "12ab"]]},
    "/proxy/file": {"body_size": 200000, "delay_ms": 300}
  }})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  TempDir dir;
  // The service's route answers late, so the origin's refusal is recorded
  // before the race has a winner and lets go of the origin.
  answeredRun d = runAnswered(dir, {"--mode", "race", "--admin-url", svc.adminURL(), svc.adminURL() + "/file"});
  EXPECT_EQ(d.run.exitCode, 0) << d.run.out << d.run.err;
  EXPECT_EQ(resultText(d.result, "strategy"), "race");
  EXPECT_EQ(resultText(d.result, "selected"), "admin_proxy");
  EXPECT_EQ(savedContent(dir.file("out.bin")), std::string(200000, 'x'));
  const json::Value* attempts = d.result.find("attempts");
  ASSERT_NE(attempts, nullptr);
  ASSERT_EQ(attempts->size(), 2u);
  EXPECT_EQ(resultText(attempts->items()[0], "error"),
            "Get \"" + svc.adminURL() + "/origin/file\": invalid Content-Length header in response");
}

}  // namespace
}  // namespace tw
