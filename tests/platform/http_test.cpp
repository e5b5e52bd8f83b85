#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "fixtures/fake_service.h"
#include "platform/http.h"

namespace tw::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// Sets or unsets environment variables for one test and puts them back.
class ScopedEnv {
 public:
  ScopedEnv& set(const char* name, const std::string& value) {
    remember(name);
    setenv(name, value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const char* name) {
    remember(name);
    unsetenv(name);
    return *this;
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(HTTP, StatusLineHeadersAndBody) {
  FakeService svc(R"({"admin": {
    "/custom": {"status": 503, "reason": "Custom Reason", "headers": {"X-Trace": "t1"}, "body": "busy"},
    "/moved": {"status": 302, "headers": {"Location": "/api/summary"}, "body": "moved away"}
  }})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  Context ctx = Context::background();

  auto ok = fetch(ctx, get(svc.adminURL() + "/api/summary"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->code, 200);
  EXPECT_EQ(ok->status, "200 OK");
  EXPECT_EQ(ok->body, R"({"version": "1.2.3", "commit": "abc1234", "build_number": "42"})");
  EXPECT_EQ(ok->header("content-type"), "application/json");
  EXPECT_EQ(ok->contentLength, (long long)ok->body.size());

  auto custom = fetch(ctx, get(svc.adminURL() + "/custom"));
  ASSERT_TRUE(custom) << custom.error().text();
  EXPECT_EQ(custom->code, 503);
  EXPECT_EQ(custom->status, "503 Custom Reason");
  EXPECT_EQ(custom->header("X-TRACE"), "t1");
  EXPECT_EQ(custom->body, "busy");

  auto missing = fetch(ctx, get(svc.adminURL() + "/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, "404 Not Found");

  // The redirect's own body and headers are not part of the answer.
  auto moved = fetch(ctx, get(svc.adminURL() + "/moved"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, "200 OK");
  EXPECT_EQ(moved->body, ok->body);
  EXPECT_EQ(moved->header("Location"), "");
  EXPECT_EQ(moved->effectiveURL, svc.adminURL() + "/api/summary");

  Request noFollow = get(svc.adminURL() + "/moved");
  noFollow.followRedirects = false;
  auto stayed = fetch(ctx, noFollow);
  ASSERT_TRUE(stayed);
  EXPECT_EQ(stayed->status, "302 Found");
  EXPECT_EQ(stayed->body, "moved away");

  // Only what the caller asked for goes out: no Accept or form content type.
  Request post;
  post.method = "POST";
  post.url = svc.adminURL() + "/api/skeinroute/plan";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"url":"x"})";
  ASSERT_TRUE(fetch(ctx, post));
  Request bare = post;
  bare.headers.clear();
  ASSERT_TRUE(fetch(ctx, bare));
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/api/summary");
  EXPECT_EQ(log[0].header("Accept"), "");
  EXPECT_EQ(log[6].method, "POST");
  EXPECT_EQ(log[6].header("Content-Type"), "application/json");
  EXPECT_EQ(log[6].body, R"({"url":"x"})");
  EXPECT_EQ(log[7].header("Content-Type"), "");
  EXPECT_EQ(log[7].header("Expect"), "");
}

TEST(HTTP, BodyLimitsAndTruncation) {
  FakeService svc(R"({"admin": {
    "/big": {"body_size": 5000},
    "/cut": {"body": "only half", "content_length": 100}
  }})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  Context ctx = Context::background();

  Request big = get(svc.adminURL() + "/big");
  big.maxBody = 1000;
  auto refused = fetch(ctx, big);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isError(refused.error(), bodyTooLarge()));
  EXPECT_EQ(refused.error().text(), "Get \"" + big.url + "\": response body exceeds 1000 bytes");

  big.truncateAtMaxBody = true;
  auto cut = fetch(ctx, big);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->body, std::string(1000, 'x'));

  big.maxBody = 5000;
  big.truncateAtMaxBody = false;
  auto exact = fetch(ctx, big);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->body.size(), 5000u);

  Request truncated = get(svc.adminURL() + "/cut");
  auto eof = fetch(ctx, truncated);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().text(), "Get \"" + truncated.url + "\": unexpected EOF");

  truncated.ignoreBodyErrors = true;
  auto partial = fetch(ctx, truncated);
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(partial->code, 200);
  EXPECT_EQ(partial->body, "only half");
}

// A header line over libcurl's limit is said as Go's client says it, by
// fetch() and stream() alike, not as libcurl's "Out of memory".
TEST(HTTP, AResponseHeaderOverTheLimit) {
  FakeService svc(R"({"admin": {"/big-header": {"headers": {"X-Big": ")" + std::string(200000, 'a') + R"("}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string url = svc.adminURL() + "/big-header";
  const std::string want = "Get \"" + url + "\": net/http: server response header exceeded 102400 bytes; aborted";
  auto fetched = fetch(Context::background(), get(url));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text(), want);
  auto streamed = stream(
      Context::background(), get(url), [](const Response&) { return Error(); },
      [](std::string_view) { return Error(); });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(), want);
}

// The head's Content-Length is judged before any of the body counts, by
// fetch() (the service clients) and stream() alike, and a body read
// despite errors does not stand in for a head that cannot be trusted. A
// Transfer-Encoding frames the body, so beside it no length is stated.
TEST(HTTP, DeclaredLengths) {
  FakeService svc(R"({"admin": {
    "/letters": {"body_size": 4000, "headers": [["Content-Length", "12ab"]]},
    "/hex": {"body_size": 4000, "headers": [["Content-Length", "0x3e8"]]},
    "/negative": {"body_size": 4000, "headers": [["Content-Length", "-5"]]},
    "/huge": {"body_size": 4000, "headers": [["Content-Length", "9223372036854775808"]]},
    "/two": {"body_size": 4000, "headers": [["Content-Length", "12"], ["Content-Length", "4000"]]},
    "/same": {"body_size": 4000, "headers": [["Content-Length", "4000"], ["content-length", "4000"]]},
    "/framed": {"body_size": 4000, "chunked": true, "headers": [["Content-Length", "4000"]]}
  }})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  struct Case {
    std::string path;
    std::string error;  // empty: the body is read
    long long length;
  } cases[] = {
      {"/letters", "invalid Content-Length header in response", 0},
      {"/hex", "invalid Content-Length header in response", 0},
      {"/negative", "invalid Content-Length header in response", 0},
      {"/huge", "invalid Content-Length header in response", 0},
      {"/two", "conflicting Content-Length headers in response", 0},
      {"/same", "", 4000},
      {"/framed", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = get(svc.adminURL() + c.path);
    const std::string want = "Get \"" + req.url + "\": " + c.error;
    size_t streamed = 0;
    auto viaStream = stream(
        Context::background(), req, [](const Response&) { return Error(); },
        [&](std::string_view chunk) {
          streamed += chunk.size();
          return Error();
        });
    auto viaFetch = fetch(Context::background(), req);
    req.ignoreBodyErrors = true;
    auto despiteErrors = fetch(Context::background(), req);
    if (!c.error.empty()) {
      for (const auto* r : {&viaStream, &viaFetch, &despiteErrors}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().text(), want);
      }
      EXPECT_EQ(streamed, 0u);
      continue;
    }
    for (const auto* r : {&viaStream, &viaFetch, &despiteErrors}) {
      ASSERT_TRUE(*r) << r->error().text();
      EXPECT_EQ((*r)->contentLength, c.length);
    }
    EXPECT_EQ(streamed, 4000u);
    EXPECT_EQ(viaFetch->body, std::string(4000, 'x'));
  }
}

TEST(HTTP, TimeoutsAndCancellation) {
  FakeService svc(R"({"admin": {
    "/slow": {"delay_ms": 5000, "body": "late"},
    "/slow-body": {"body_delay_ms": 5000, "body": "late"}
  }})");
  ASSERT_TRUE(svc.ok()) << svc.error();

  Request slow = get(svc.adminURL() + "/slow");
  slow.timeout = 200ms;
  auto start = Clock::now();
  auto timedOut = fetch(Context::background(), slow);
  EXPECT_LT(secondsSince(start), 2.0);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(),
            "Get \"" + slow.url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_TRUE(isError(timedOut.error(), contextDeadlineExceeded()));
  EXPECT_TRUE(isTimeout(timedOut.error()));

  Request slowBody = get(svc.adminURL() + "/slow-body");
  slowBody.timeout = 300ms;
  auto midBody = fetch(Context::background(), slowBody);
  ASSERT_FALSE(midBody);
  EXPECT_NE(midBody.error().text().find("Client.Timeout or context cancellation while reading body"), std::string::npos)
      << midBody.error().text();

  start = Clock::now();
  auto expired = fetch(Context::background().withTimeout(200ms), get(slow.url));
  EXPECT_LT(secondsSince(start), 2.0);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "Get \"" + slow.url + "\": context deadline exceeded");
  EXPECT_TRUE(isError(expired.error(), contextDeadlineExceeded()));

  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  start = Clock::now();
  auto canceled = fetch(ctx, get(slow.url));
  canceller.join();
  EXPECT_LT(secondsSince(start), 2.0);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().text(), "Get \"" + slow.url + "\": context canceled");
  EXPECT_TRUE(isError(canceled.error(), contextCanceled()));
  EXPECT_FALSE(isTimeout(canceled.error()));

  // A context that has already ended sends nothing.
  size_t before = svc.requests().size();
  auto early = fetch(ctx, get(svc.adminURL() + "/api/summary"));
  ASSERT_FALSE(early);
  EXPECT_TRUE(isError(early.error(), contextCanceled()));
  EXPECT_EQ(svc.requests().size(), before);
}

// The threads of this process, from /proc.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(HTTP, CancelAndDeadlineEndTheWaitWithoutAThreadPerRequest) {
  FakeService svc(R"({"admin": {"/slow": {"delay_ms": 5000, "body": "late"}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  Request slow = get(svc.adminURL() + "/slow");
  slow.pool = newConnectionPool();

  int before = threadCount();
  std::atomic<int> during{0};
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([&during, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    during = threadCount();
    cancel();
  });
  auto start = Clock::now();
  auto canceled = fetch(ctx, slow);
  double took = secondsSince(start);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(isError(canceled.error(), contextCanceled()));
  // Woken by the cancel, not by the next look at the context (a second).
  EXPECT_LT(took, 0.9);
  EXPECT_EQ(during.load(), before + 1);  // the canceller alone

  start = Clock::now();
  auto expired = fetch(Context::background().withTimeout(300ms), slow);
  took = secondsSince(start);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(isError(expired.error(), contextDeadlineExceeded()));
  EXPECT_LT(took, 0.9);
}

TEST(HTTP, RequestsOfOnePoolKeepTheirConnection) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  auto pool = newConnectionPool();
  Request pooled = get(svc.adminURL() + "/api/summary");
  pooled.pool = pool;
  Request gateway = get(svc.gatewayURL() + "/v2/");
  gateway.insecureSkipVerify = true;
  gateway.pool = pool;
  for (const Request* r : {&pooled, &pooled, &gateway, &gateway}) ASSERT_TRUE(fetch(Context::background(), *r));
  Request alone = get(pooled.url);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch(Context::background(), alone));

  auto log = svc.requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_NE(log[0].clientPort, 0);
  EXPECT_EQ(log[1].clientPort, log[0].clientPort);  // kept alive
  EXPECT_EQ(log[3].clientPort, log[2].clientPort);  // the TLS connection too
  EXPECT_NE(log[4].clientPort, log[0].clientPort);  // without a pool: a connection each
  EXPECT_NE(log[5].clientPort, log[4].clientPort);
}

TEST(HTTP, GatewayCertificate) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  Context ctx = Context::background();
  std::string url = svc.gatewayURL() + "/v2/";

  {
    ScopedEnv env;
    env.set("SSL_CERT_FILE", svc.caFile());
    auto trusted = fetch(ctx, get(url));
    ASSERT_TRUE(trusted) << trusted.error().text();
    EXPECT_EQ(trusted->status, "200 OK");
    EXPECT_EQ(trusted->header("Docker-Distribution-API-Version"), "registry/2.0");
    auto byName = fetch(ctx, get("https://localhost:" + std::to_string(svc.gatewayPort()) + "/v2/"));
    EXPECT_TRUE(byName) << byName.error().text();
  }
  {
    ScopedEnv env;
    env.unset("SSL_CERT_FILE");
    auto untrusted = fetch(ctx, get(url));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().text(),
              "Get \"" + url + "\": tls: failed to verify certificate: x509: certificate signed by unknown authority");

    Request insecure = get(url);
    insecure.insecureSkipVerify = true;
    auto skipped = fetch(ctx, insecure);
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_EQ(skipped->code, 200);
  }
}

TEST(HTTP, LoopbackBypassesProxies) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  ScopedEnv env;
  env.set("HTTP_PROXY", "http://127.0.0.1:1").set("HTTPS_PROXY", "http://127.0.0.1:1");
  env.set("http_proxy", "http://127.0.0.1:1").set("https_proxy", "http://127.0.0.1:1").set("ALL_PROXY", "http://127.0.0.1:1");
  env.unset("NO_PROXY").unset("no_proxy").set("SSL_CERT_FILE", svc.caFile());
  Context ctx = Context::background();
  for (const std::string& url : {svc.adminURL() + "/api/summary", svc.gatewayURL() + "/v2/",
                                 "http://localhost:" + std::to_string(svc.adminPort()) + "/api/summary"}) {
    auto resp = fetch(ctx, get(url));
    ASSERT_TRUE(resp) << url << ": " << resp.error().text();
    EXPECT_EQ(resp->code, 200) << url;
  }
}

// A name no resolver knows, dialled at the address given for it, directly
// although a proxy is configured; TLS checks the name itself.
TEST(HTTP, DialAddressesAndNoProxy) {
  FakeService svc(R"({"gateway": {"/pinned": {"body": "pinned"}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  ScopedEnv env;
  env.set("HTTPS_PROXY", "http://127.0.0.1:1").set("https_proxy", "http://127.0.0.1:1");
  env.unset("NO_PROXY").unset("no_proxy").set("SSL_CERT_FILE", svc.caFile());
  const std::string port = std::to_string(svc.gatewayPort());
  const std::string url = "https://nodejs.tarnwick.internal:" + port + "/pinned";

  Request pinned = get(url);
  pinned.dialAddresses = {{"nodejs.tarnwick.internal:" + port, "127.0.0.1:" + port}};
  pinned.noProxy = true;
  auto resp = fetch(Context::background(), pinned);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "pinned");
  ASSERT_FALSE(svc.requests().empty());
  EXPECT_EQ(svc.requests().back().header("Host"), "nodejs.tarnwick.internal:" + port);

  // Without noProxy the proxy variables apply again.
  Request proxied = pinned;
  proxied.noProxy = false;
  auto refused = fetch(Context::background(), proxied);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("proxyconnect tcp"), std::string::npos) << refused.error().text();
}

TEST(HTTP, RefusedURLsAndConnections) {
  struct Case {
    const char* url;
    const char* err;
  } cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/hostname", "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
      {"/api/summary", "Get \"/api/summary\": unsupported protocol scheme \"\""},
      {"localhost:5003", "Get \"localhost:5003\": unsupported protocol scheme \"localhost\""},
      {"http:///api/summary", "Get \"http:///api/summary\": http: no Host in request URL"},
      {"127.0.0.1:5003/x", "parse \"127.0.0.1:5003/x\": first path segment in URL cannot contain colon"},
      {"http://:5003/x", "Get \"http://:5003/x\": http: no Host in request URL"},
      {"http://127.0.0.1:70000/x", "parse \"http://127.0.0.1:70000/x\": invalid port \":70000\" after host"},
      {"http://[test.com]:5003/", "parse \"http://[test.com]:5003/\": invalid IPv6 host"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(checkURL(c.url)) << c.url;
    auto resp = fetch(Context::background(), get(c.url));
    ASSERT_FALSE(resp) << c.url;
    EXPECT_EQ(resp.error().text(), c.err);
  }
  EXPECT_FALSE(checkURL("HTTPS://127.0.0.1:5443/v2/"));

  Request injected = get("http://127.0.0.1:1/");
  injected.headers = {{"X-A", "1\r\nX-Injected: 1"}};
  auto refusedHeader = fetch(Context::background(), injected);
  ASSERT_FALSE(refusedHeader);
  EXPECT_EQ(refusedHeader.error().text(), "Get \"http://127.0.0.1:1/\": net/http: invalid header field value for \"X-A\"");
  injected.headers.clear();
  injected.method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(fetch(Context::background(), injected));

  FakeService svc(R"({"admin": {"/to-ftp": {"status": 302, "headers": {"Location": "ftp://127.0.0.1/x"}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  auto redirected = fetch(Context::background(), get(svc.adminURL() + "/to-ftp"));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  std::string down = svc.adminURL() + "/api/summary";
  std::string port = std::to_string(svc.adminPort());
  svc.stop();
  auto refused = fetch(Context::background(), get(down));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Get \"" + down + "\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");

  auto withPassword = fetch(Context::background(), get("http://user:secret@127.0.0.1:" + port + "/"));
  ASSERT_FALSE(withPassword);
  EXPECT_EQ(withPassword.error().text().find("secret"), std::string::npos) << withPassword.error().text();
}

TEST(HTTP, Redirects) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  std::string local = "http://localhost:" + std::to_string(svc.adminPort());
  svc.setScript(R"({"admin": {
    "/loop": {"status": 302, "headers": {"Location": "/loop"}},
    "/see-other": {"status": 303, "headers": {"Location": "/api/summary"}},
    "/temporary": {"status": 307, "headers": {"Location": "/api/echo"}},
    "/elsewhere": {"status": 301, "headers": {"Location": ")" + local + R"(/api/summary"}},
    "/bad-location": {"status": 302, "headers": {"Location": "http://[::1"}},
    "/no-location": {"status": 302, "body": "stay"}
  }})");
  Context ctx = Context::background();

  auto loop = fetch(ctx, get(svc.adminURL() + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "Get \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(svc.requests().size(), 10u);

  Request post;
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"Authorization", "Bearer t"}, {"X-Keep", "1"}};
  post.url = svc.adminURL() + "/see-other";
  ASSERT_TRUE(fetch(ctx, post));
  post.url = svc.adminURL() + "/temporary";
  ASSERT_TRUE(fetch(ctx, post));
  post.url = svc.adminURL() + "/elsewhere";
  auto moved = fetch(ctx, post);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->effectiveURL, local + "/api/summary");

  auto log = svc.requests();
  ASSERT_EQ(log.size(), 16u);
  EXPECT_EQ(log[11].method, "GET");  // 303: GET without the body
  EXPECT_EQ(log[11].path, "/api/summary");
  EXPECT_EQ(log[11].body, "");
  EXPECT_EQ(log[11].header("Authorization"), "Bearer t");
  EXPECT_EQ(log[13].method, "POST");  // 307: the same request again
  EXPECT_EQ(log[13].path, "/api/echo");
  EXPECT_EQ(log[13].body, "payload");
  EXPECT_EQ(log[15].header("Host"), "localhost:" + std::to_string(svc.adminPort()));
  EXPECT_EQ(log[15].header("Authorization"), "") << "credentials stay with the first host";
  EXPECT_EQ(log[15].header("X-Keep"), "1");

  auto bad = fetch(ctx, get(svc.adminURL() + "/bad-location"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Get \"" + svc.adminURL() +
                                    "/bad-location\": failed to parse Location header \"http://[::1\": parse "
                                    "\"http://[::1\": missing ']' in host");

  auto stay = fetch(ctx, get(svc.adminURL() + "/no-location"));
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status, "302 Found");
  EXPECT_EQ(stay->body, "stay");
}

TEST(HTTP, Stream) {
  FakeService svc(R"({"admin": {"/big": {"body_size": 300000, "reason": "Fine"}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  Request req = get(svc.adminURL() + "/big");
  req.maxBody = 10;  // fetch() only

  std::string status;
  size_t bytes = 0;
  auto resp = stream(
      Context::background(), req,
      [&](const Response& head) {
        status = head.status;
        return Error();
      },
      [&](std::string_view chunk) {
        bytes += chunk.size();
        return Error();
      });
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(status, "200 Fine");
  EXPECT_EQ(bytes, 300000u);
  EXPECT_EQ(resp->contentLength, 300000);
  EXPECT_TRUE(resp->body.empty());

  Error stop = newError("enough");
  auto stopped = stream(
      Context::background(), req, [](const Response&) { return Error(); },
      [&](std::string_view) { return stop; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), stop);

  auto refusedHead = stream(
      Context::background(), req, [&](const Response&) { return stop; },
      [&](std::string_view) -> Error {
        ADD_FAILURE() << "body after a refused head";
        return Error();
      });
  ASSERT_FALSE(refusedHead);
  EXPECT_EQ(refusedHead.error(), stop);
}

}  // namespace
}  // namespace tw::http

namespace tw::http {
namespace {

// The fake service's own scripting, which other tests rely on.
TEST(FakeService, ScriptedAnswers) {
  FakeService svc(R"({"admin": {
    "/health": [{"status": 503}, {"status": 500}, {"status": 200, "body": "up"}],
    "/files/*": {"body": "any file"},
    "DELETE /files/x": {"status": 204},
    "/hangup": {"close": true}
  }, "gateway": {"/v2/": {"status": 401, "reason": "Login First"}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  Context ctx = Context::background();
  auto code = [&](Request r) {
    auto resp = fetch(ctx, r);
    return resp ? resp->code : -1;
  };

  Request health = get(svc.adminURL() + "/health");
  EXPECT_EQ(code(health), 503);
  EXPECT_EQ(code(health), 500);
  EXPECT_EQ(code(health), 200);
  EXPECT_EQ(code(health), 200);

  EXPECT_EQ(fetch(ctx, get(svc.adminURL() + "/files/a/b?x=1"))->body, "any file");
  Request del = get(svc.adminURL() + "/files/x");
  del.method = "DELETE";
  EXPECT_EQ(code(del), 204);
  Request head = get(svc.adminURL() + "/api/summary");
  head.method = "HEAD";
  auto headResp = fetch(ctx, head);
  ASSERT_TRUE(headResp) << headResp.error().text();
  EXPECT_EQ(headResp->body, "");
  EXPECT_GT(headResp->contentLength, 0);

  auto hangup = fetch(ctx, get(svc.adminURL() + "/hangup"));
  ASSERT_FALSE(hangup);
  EXPECT_EQ(hangup.error().text(), "Get \"" + svc.adminURL() + "/hangup\": EOF");

  Request gateway = get(svc.gatewayURL() + "/v2/");
  gateway.insecureSkipVerify = true;
  EXPECT_EQ(fetch(ctx, gateway)->status, "401 Login First");

  // A new script applies to the next request; answer lists start again.
  ASSERT_TRUE(svc.setScript(R"({"defaults": false, "admin": {"/health": [{"status": 418}]}})"));
  EXPECT_EQ(code(health), 418);
  EXPECT_EQ(code(get(svc.adminURL() + "/api/summary")), 404);

  auto log = svc.requests();
  ASSERT_EQ(log.size(), 11u);
  EXPECT_EQ(log[4].path, "/files/a/b?x=1");
  EXPECT_EQ(log[8].server, "gateway");
  EXPECT_EQ(log[8].header("Host"), "127.0.0.1:" + std::to_string(svc.gatewayPort()));
}

}  // namespace
}  // namespace tw::http
