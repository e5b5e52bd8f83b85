// The mise download observer: its rewrites and pins, forwarding to the fake
// gateway under the pinned gateway names, the progress lines and closing.
#include <gtest/gtest.h>

#include <thread>

#include "app/tools/mise_progress.h"
#include "support/raw_socket.h"
#include "support/service_test_support.h"  // ScopedEnv
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "fixtures/fake_service.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/strings.h"

namespace tw {
namespace {

using env = std::map<std::string, std::string>;
using tw::testing::FakeService;
using tw::testing::ScopedEnv;

// Short timings keep the progress reporter's periodic lines frequent enough that repeated lines
// show up within one test; the slow route's 5000 ms delay, for example, spans several of them.
constexpr miseProgressTiming fastTiming{std::chrono::milliseconds(100), std::chrono::milliseconds(3000)};

// The mise profile's two variables for a gateway port.
env profileEnvironment(const std::string& port) {
  // The two variables the observer rewrites; after rewriting, the Go mirror becomes route 7, past
  // the seven URL replacements numbered 0 to 6.
  return {{"MISE_GO_DOWNLOAD_MIRROR", toolGatewayURL(goSDKGatewayHost, port)},
          {"MISE_URL_REPLACEMENTS", miseURLReplacementsForPort(port)}};
}

// Empty pieces are dropped, so the output's final newline adds no empty last element and back() is
// the last printed line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : split(text, "\n")) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Progress lines end in rates and times that vary from run to run, so most checks match only their
// fixed start.
bool hasLineStartingWith(const std::vector<std::string>& all, const std::string& prefix) {
  for (const std::string& line : all) {
    if (hasPrefix(line, prefix)) return true;
  }
  return false;
}

// Each test gets its own fake gateway with the routes below and a fresh output buffer; SetUp stops
// the test if the fake service did not start.
class MiseProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.error(); }

  std::string port() const { return std::to_string(service_.gatewayPort()); }

  // On failure this records a test failure and returns nullptr, so callers must ASSERT_NE before
  // using the proxy; `rewritten`, when given, receives the environment mise would run with.
  std::unique_ptr<miseProgressProxy> start(const env& environment, env* rewritten = nullptr) {
    auto started = startMiseProgress(environment, output_, fastTiming);
    EXPECT_TRUE(started.ok()) << started.error().text();
    if (!started.ok()) return nullptr;
    if (rewritten) *rewritten = started->environment;
    return std::move(started->proxy);
  }

  // Redirects are not followed, so the test sees the observer's own status codes; `method` lets
  // the same helper send POST and HEAD.
  Expected<http::Response> get(const miseProgressProxy& proxy, const std::string& path,
                               const std::string& method = "GET") {
    http::Request request;
    request.method = method;
    request.url = "http://" + proxy.address() + path;
    request.followRedirects = false;
    return http::fetch(Context::background().withTimeout(std::chrono::seconds(20)), request);
  }

  // body_size 1000 yields 1000 'x' bytes; body_delay_ms 400 holds the body back so a 0/1000 line
  // appears; short declares 100 bytes but sends 5, giving 5/100 (5.0%); slow answers only after
  // 5000 ms.
  FakeService service_{R"({"gateway": {
      "/dist/release/node.tar.gz": {"body_size": 1000, "body_delay_ms": 400},
      "/dist/missing.tar.gz": {"status": 404, "body": "not here", "body_delay_ms": 400},
      "/dist/chunked.tar.gz": {"body": "chunked body", "chunked": true},
      "/dist/short.tar.gz": {"body": "short", "content_length": 100},
      "/dist/slow.tar.gz": {"body": "late", "delay_ms": 5000},
      "/go1.22.0.linux-amd64.tar.gz": {"body": "go"}
  }})"};
  // Declared after service_ because member initialisation follows declaration order and caFile()
  // needs the running service; the proxy variables are unset so fetches go straight to the
  // observer.
  ScopedEnv certs_{"SSL_CERT_FILE", service_.caFile()};
  ScopedEnv proxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv lowerProxy_{"https_proxy", std::nullopt};
  BufferWriter output_;
};

// Port 5443 need not be listening: this test checks only the rewritten environment, the pins and
// the output, with no download.
TEST_F(MiseProgressTest, RewritesRoutesAndPins) {
  env rewritten;
  auto proxy = start(profileEnvironment("5443"), &rewritten);
  ASSERT_NE(proxy, nullptr);
  const std::string base = "http://" + proxy->address();

  EXPECT_EQ(rewritten.at("MISE_RAW"), "1");
  EXPECT_EQ(rewritten.at("MISE_GO_DOWNLOAD_MIRROR"), base + "/7");
  auto doc = json::parse(rewritten.at("MISE_URL_REPLACEMENTS"));
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> values;
  std::string previousKey;
  // The replacement keys must come out in strictly ascending order, and the route numbers 0 to 6
  // follow that order; the empty previousKey makes the first comparison pass.
  for (const auto& [key, value] : doc->members()) {
    EXPECT_LT(previousKey, key);
    previousKey = key;
    values.push_back(value.asString());
  }
  EXPECT_EQ(values, (std::vector<std::string>{base + "/0/$1", base + "/1/$1", base + "/2/data/$1",
                                               base + "/3/tools/$1", base + "/4/dist/$1", base + "/5/$1",
                                               base + "/6/$1"}));

  std::map<std::string, std::string> expectedPins;
  for (std::string_view host : {githubReleaseGatewayHost, goSDKGatewayHost, githubAPIGatewayHost, nodejsGatewayHost,
                                sigstoreTUFGatewayHost, miseVersionsGatewayHost, nodeUnofficialGatewayHost}) {
    expectedPins[std::string(host) + ":5443"] = "127.0.0.1:5443";
  }
  EXPECT_EQ(proxy->pins(), expectedPins);

  // Closing with an empty Error prints the "complete" line; any transfer would have added lines
  // between the two.
  proxy->close(Error());
  EXPECT_EQ(output_.str(),
            "[tw-cli] observing mise downloads; original verification remains enabled\n"
            "[tw-cli] mise command complete\n");
}

// The node download is transfer #1 and the Go mirror request is #2, so the lines checked below are
// numbered in request order.
TEST_F(MiseProgressTest, DownloadThroughThePinnedGateway) {
  auto proxy = start(profileEnvironment(port()));
  ASSERT_NE(proxy, nullptr);
  auto resp = get(*proxy, "/4/dist/release/node.tar.gz");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->code, 200);
  EXPECT_EQ(resp->body, std::string(1000, 'x'));

  // The gateway saw the request under the Node.js gateway name, prefix removed.
  auto logged = service_.requests();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().path, "/dist/release/node.tar.gz");
  EXPECT_EQ(logged.back().header("Host"), std::string(nodejsGatewayHost) + ":" + port());
  EXPECT_EQ(logged.back().header("X-Forwarded-For"), "");

  // The Go download mirror is route 7.
  resp = get(*proxy, "/7/go1.22.0.linux-amd64.tar.gz");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->body, "go");
  EXPECT_EQ(service_.requests().back().header("Host"), std::string(goSDKGatewayHost) + ":" + port());

  // A non-empty error makes the last line report failure while keeping mise's exit status.
  proxy->close(newError("exit status 1"));
  auto all = lines(output_.str());
  ASSERT_GE(all.size(), 6u) << output_.str();
  EXPECT_EQ(all.front(), "[tw-cli] observing mise downloads; original verification remains enabled");
  // The first progress line is exact because it is printed as the transfer starts, before any time
  // has passed or data has arrived.
  EXPECT_EQ(all[1], "[tw-cli] download #1 waiting for gateway response; elapsed 0s; no file data received");
  // While the body is held back, the reporter shows the declared total.
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #1 download: 0/1000 bytes (0.0%), ")) << output_.str();
  EXPECT_TRUE(hasLineStartingWith(
      all, "[tw-cli] download #1 received complete; mise may still verify/extract: 1000/1000 bytes (100.0%), "))
      << output_.str();
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #2 waiting for gateway response; elapsed 0s"));
  EXPECT_TRUE(hasLineStartingWith(
      all, "[tw-cli] download #2 received complete; mise may still verify/extract: 2/2 bytes (100.0%), "));
  EXPECT_EQ(all.back(), "[tw-cli] mise command failed; original exit status preserved");

  // Only the first close prints.
  proxy->close(Error());
  EXPECT_EQ(lines(output_.str()).size(), all.size());
}

// The 404 becomes transfer #1, the chunked body #2 and the short body #3.
TEST_F(MiseProgressTest, GatewayErrorsAndBrokenBodies) {
  auto proxy = start(profileEnvironment(port()));
  ASSERT_NE(proxy, nullptr);

  // A 404 goes to mise unchanged.
  auto resp = get(*proxy, "/4/dist/missing.tar.gz");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->code, 404);
  EXPECT_EQ(resp->body, "not here");

  // No declared length: the total is unknown, the end of the body completes.
  resp = get(*proxy, "/4/dist/chunked.tar.gz");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->body, "chunked body");

  // A body shorter than declared: mise's connection is dropped.
  resp = get(*proxy, "/4/dist/short.tar.gz");
  EXPECT_FALSE(resp.ok());
  proxy->close(Error());

  auto all = lines(output_.str());
  // An HTTP error is still counted as a transfer, and it ends as failed with zero bytes.
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #1 gateway returned HTTP 404; mise will handle the error"));
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #1 HTTP error: 0 bytes, total unknown, 0 B/s"))
      << output_.str();
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #1 failed: 0 bytes, total unknown, ")) << output_.str();
  EXPECT_TRUE(hasLineStartingWith(
      all, "[tw-cli] download #2 received complete; mise may still verify/extract: 12 bytes, total unknown, "))
      << output_.str();
  // The short body reports the 5 bytes it got against the declared 100, which is 5.0%.
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #3 failed: 5/100 bytes (5.0%), ")) << output_.str();

  // The order of one transfer's lines: waiting (repeated by the reporter
  // until the gateway answers), the error, its state each tick, the end.
  std::vector<std::string> first;
  for (const std::string& line : all) {
    if (!hasPrefix(line, "[tw-cli] download #1 ")) continue;
    // The prefix "[tw-cli] download #1 " is 9 + 9 + 3 = 21 characters, so the substring starts at
    // the message itself.
    std::string text = line.substr(21);
    // Only the first waiting line is kept, so first[1] must be the 404 line whatever the reporter
    // repeated before it.
    if (!first.empty() && hasPrefix(text, "waiting for gateway response")) continue;
    first.push_back(text);
  }
  ASSERT_GE(first.size(), 4u);
  EXPECT_TRUE(hasPrefix(first.front(), "waiting for gateway response")) << first.front();
  EXPECT_TRUE(hasPrefix(first[1], "gateway returned HTTP 404")) << first[1];
  // Every line between the 404 and the final line is a per-tick error state; with exactly four
  // lines, indexes 2 and 3 are checked here and by the last expectation.
  for (size_t i = 2; i + 1 < first.size(); ++i) EXPECT_TRUE(hasPrefix(first[i], "HTTP error: ")) << first[i];
  EXPECT_TRUE(hasPrefix(first.back(), "failed: ")) << first.back();
}

// Refused methods, paths that match no numbered route (none, out of range, without a path, a
// leading zero, not a number) and HEAD requests must all pass without starting a numbered
// transfer.
TEST_F(MiseProgressTest, RefusalsAndUnobservedRequests) {
  auto proxy = start(profileEnvironment(port()));
  ASSERT_NE(proxy, nullptr);

  auto post = get(*proxy, "/4/dist/release/node.tar.gz", "POST");
  ASSERT_TRUE(post.ok()) << post.error().text();
  EXPECT_EQ(post->code, 405);
  EXPECT_EQ(post->body, "method not allowed\n");
  EXPECT_EQ(post->header("Allow"), "GET, HEAD");

  for (const char* path : {"/", "/9/x", "/4", "/04/dist/x", "/x/dist"}) {
    auto missing = get(*proxy, path);
    ASSERT_TRUE(missing.ok()) << path << ": " << missing.error().text();
    EXPECT_EQ(missing->code, 404) << path;
    EXPECT_EQ(missing->body, "404 page not found\n") << path;
  }

  // HEAD is forwarded without a transfer.
  auto head = get(*proxy, "/4/dist/release/node.tar.gz", "HEAD");
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->code, 200);
  EXPECT_EQ(head->header("Content-Length"), "1000");
  EXPECT_EQ(service_.requests().back().method, "HEAD");

  proxy->close(Error());
  // No "download #" line at all shows that none of these requests was counted as a transfer.
  EXPECT_EQ(output_.str().find("download #"), std::string::npos) << output_.str();
}

// A request body is never kept: a GET's is read and dropped before the
// request goes on (after "100 Continue" when the client waits for one), one
// past 1 MiB is refused, and another method's is not read at all.
TEST_F(MiseProgressTest, RequestBodiesAreDroppedOrRefused) {
  auto proxy = start(profileEnvironment(port()));
  ASSERT_NE(proxy, nullptr);
  // Raw sockets on the observer's port let the test control framing and timing that http::fetch
  // would hide.
  const int observer = test::portOf(proxy->address());
  const std::string get = "GET /4/dist/release/node.tar.gz HTTP/1.1\r\nHost: x\r\n";

  // The body arrives only after the interim answer, which comes at once.
  test::Socket waiting = test::dialLoopback(observer);
  auto asked = Clock::now();
  waiting.send(get + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(waiting.receiveUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // The interim answer must come well before 900 ms, so the observer is not waiting on a timeout
  // before sending it.
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(900));
  waiting.send("hello");
  std::string answer = waiting.receiveUntil("\r\n\r\n");
  EXPECT_TRUE(hasPrefix(answer, "HTTP/1.1 200 OK\r\n")) << answer;
  // After the dropped body, the full 1000-byte answer still follows the 200 head.
  EXPECT_EQ(waiting.receive(1000).size(), 1000u);
  // The connection goes on.
  waiting.send(get + "\r\n");
  EXPECT_TRUE(hasPrefix(waiting.receiveUntil("\r\n"), "HTTP/1.1 200 OK")) << "a next request";

  struct row {
    std::string name;
    std::string request;
    std::string status;
  };
  // 1048577 is 1 MiB plus one byte; the chunk size 100001 in hex is that same number.
  const row rows[] = {
      {"a chunked body", get + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200"},
      {"a declared length past 1 MiB", get + "Content-Length: 1048577\r\n\r\n", "413"},
      {"a chunked body past 1 MiB",
       get + "Transfer-Encoding: chunked\r\n\r\n100001\r\n" + std::string(0x100001, 'b') + "\r\n0\r\n\r\n", "413"},
      {"a POST's body, not read", "POST /4/dist/release/node.tar.gz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "405"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test::Socket s = test::dialLoopback(observer);
    // The send runs on its own thread, so the status line can be read even if the observer answers
    // before taking in a request of more than 1 MiB.
    std::thread sender([&] { s.send(r.request); });
    std::string reply = s.receiveUntil("\r\n");
    sender.join();
    EXPECT_TRUE(hasPrefix(reply, "HTTP/1.1 " + r.status + " ")) << reply;
  }
  proxy->close(Error());
  // Whatever the client sent as a body, the gateway received none.
  for (const auto& logged : service_.requests()) EXPECT_EQ(logged.body, "") << logged.path;
}

TEST_F(MiseProgressTest, UnreachableGatewayAndPlainHTTP) {
  // Keys "a" and "b" become routes 0 and 1; port 1 is expected to refuse the connection, and the
  // plain-http entry points at the fake service's admin port.
  env environment = {{"MISE_URL_REPLACEMENTS",
                      R"({"a": "https://nodejs.tarnwick.internal:1/$1", "b": "http://127.0.0.1:)" +
                          std::to_string(service_.adminPort()) + R"(/api/$1"})"}};
  auto proxy = start(environment);
  ASSERT_NE(proxy, nullptr);
  // Only the https gateway host is pinned.
  EXPECT_EQ(proxy->pins(), (std::map<std::string, std::string>{{"nodejs.tarnwick.internal:1", "127.0.0.1:1"}}));

  auto refused = get(*proxy, "/0/x");
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_EQ(refused->code, 502);
  EXPECT_EQ(refused->body, "download gateway unavailable\n");

  // Route 1 forwards to the plain-http URL with its path and query kept; it is not pinned, yet it
  // is still a numbered transfer.
  auto summary = get(*proxy, "/1/api/summary?x=1");
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  EXPECT_EQ(summary->code, 200);
  EXPECT_EQ(service_.requests().back().path, "/api/summary?x=1");
  proxy->close(Error());

  auto all = lines(output_.str());
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #1 failed: 0 bytes, total unknown, 0 B/s"))
      << output_.str();
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #2 received complete; mise may still verify/extract: "));
}

// Two downloads at once get their own numbers; closing cancels one in flight.
TEST_F(MiseProgressTest, ConcurrentTransfersAndCloseCancelsInFlight) {
  auto proxy = start(profileEnvironment(port()));
  ASSERT_NE(proxy, nullptr);
  std::thread slow([&] { (void)get(*proxy, "/4/dist/slow.tar.gz"); });
  auto resp = get(*proxy, "/4/dist/release/node.tar.gz");
  EXPECT_TRUE(resp.ok());

  auto started = Clock::now();
  proxy->close(Error());
  // Closing must not wait out the slow gateway's 5 s delay.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 2.0);
  slow.join();

  auto all = lines(output_.str());
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #1 "));
  EXPECT_TRUE(hasLineStartingWith(all, "[tw-cli] download #2 "));
  // The slow transfer was still waiting; the reporter repeated that, and
  // closing ended it as failed.
  int waitingSlow = 0;
  std::string slowNumber;
  for (const std::string& line : all) {
    // "[tw-cli] download " is 18 characters, so the three characters taken are the number with its
    // trailing space, such as "#1 ", and "waiting" follows it directly below.
    if (line.find("failed: 0 bytes, total unknown") != std::string::npos) slowNumber = line.substr(18, 3);
  }
  ASSERT_FALSE(slowNumber.empty()) << output_.str();
  for (const std::string& line : all) {
    if (hasPrefix(line, "[tw-cli] download " + slowNumber + "waiting")) ++waitingSlow;
  }
  // At least two waiting lines show that the reporter repeated the state while the gateway held
  // its answer.
  EXPECT_GE(waitingSlow, 2) << output_.str();
  EXPECT_EQ(all.back(), "[tw-cli] mise command complete");
}

// Each malformed environment must fail to start with the exact message shown, and nothing may be
// printed; an absent MISE_URL_REPLACEMENTS is reported as empty JSON input.
TEST(MiseProgressStart, InvalidInputs) {
  BufferWriter output;
  struct Case {
    env environment;
    std::string error;
  };
  const Case cases[] = {
      {{}, "cannot observe mise downloads: invalid URL replacements: unexpected end of JSON input"},
      {{{"MISE_URL_REPLACEMENTS", "[]"}},
       "cannot observe mise downloads: invalid URL replacements: json: cannot unmarshal array into Go value of type "
       "map[string]string"},
      {{{"MISE_URL_REPLACEMENTS", R"({"a": 1})"}},
       "cannot observe mise downloads: invalid URL replacements: json: cannot unmarshal number into Go value of type "
       "string"},
      {{{"MISE_URL_REPLACEMENTS", R"({"a": "https://user@nodejs.tarnwick.internal:5443/$1"})"}},
       "cannot observe mise downloads: invalid gateway URL"},
      {{{"MISE_URL_REPLACEMENTS", R"({"a": "ftp://nodejs.tarnwick.internal/$1"})"}},
       "cannot observe mise downloads: invalid gateway URL"},
      {{{"MISE_URL_REPLACEMENTS", R"({"a": "/relative/$1"})"}}, "cannot observe mise downloads: invalid gateway URL"},
      {{{"MISE_URL_REPLACEMENTS", R"({"a": null})"}}, "cannot observe mise downloads: invalid gateway URL"},
      {{{"MISE_URL_REPLACEMENTS", "{}"}, {"MISE_GO_DOWNLOAD_MIRROR", "go-sdk.tarnwick.internal"}},
       "cannot observe mise downloads: invalid gateway URL"},
  };
  for (const Case& c : cases) {
    // No timing is passed here, so whatever default startMiseProgress has applies; no case gets
    // far enough to use it.
    auto started = startMiseProgress(c.environment, output);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), c.error);
  }
  EXPECT_EQ(output.str(), "");
}

}  // namespace
}  // namespace tw
