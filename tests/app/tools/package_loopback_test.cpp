// The loopback relay: when it starts, its pins, CONNECT tunnels, refusals,
// plain-HTTP forwarding and closing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/tools/package_loopback.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_profiles.h"
#include "fixtures/fake_service.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/url.h"
#include "support/raw_socket.h"
#include "support/real_programs.h"

namespace tw {
namespace {

using env = std::map<std::string, std::string>;
using test::dialLoopback;
using test::portOf;
using test::Socket;
using test::TestServer;

// Copies each chunk it receives back to the same socket, so a tunnel through the relay returns
// exactly what the client wrote. It returns when the peer closes, when recv fails, or after ten
// seconds with nothing to read. Returning ends the handler, which the tests then wait for through
// upstream.finished().
void echo(Socket& s) {
  char buf[4096];
  for (;;) {
    pollfd p{s.fd(), POLLIN, 0};
    // A poll result of zero is the ten-second timeout and a negative one is an error; both end the
    // echo rather than blocking the server thread for good.
    if (::poll(&p, 1, 10000) <= 0) return;
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) return;
    s.send(std::string(buf, static_cast<size_t>(n)));
  }
}

// Checks the condition up to 500 times, 10 ms apart, which is about five seconds in all. It checks
// once more after the loop so that a condition which becomes true during the last sleep still
// counts.
bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Clears the user proxy variables for each test and restores them after.
class LoopbackTest : public ::testing::Test {
 protected:
  // These are the proxy variables the relay's choices depend on. Each is saved and unset before a
  // test, so a proxy set in the developer's shell cannot change which relay starts or what
  // environment it returns.
  static constexpr const char* kVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                               "ALL_PROXY",   "all_proxy",   "YARN_HTTPS_PROXY"};
  void SetUp() override {
    for (const char* key : kVariables) {
      const char* value = std::getenv(key);
      // Only variables that were set are saved, so a variable that was absent before the test is
      // still absent after TearDown.
      if (value) saved_.emplace_back(key, value);
      unsetenv(key);
    }
  }
  void TearDown() override {
    // Everything is unset first, so a variable that a test set itself, such as YARN_HTTPS_PROXY,
    // does not leak into the next test unless it was present beforehand.
    for (const char* key : kVariables) unsetenv(key);
    for (const auto& [key, value] : saved_) setenv(key.c_str(), value.c_str(), 1);
  }

  // A failed start becomes a non-fatal expectation carrying the error text. The empty
  // packageLoopbackStart returned then has a null relay, so the caller's ASSERT_NE stops the test
  // instead of dereferencing it.
  static packageLoopbackStart start(const env& overrides, const std::vector<std::string>& urls,
                                    const Context& ctx = Context::background()) {
    auto started = startPackageLoopback(ctx, overrides, urls);
    EXPECT_TRUE(started.ok()) << started.error().text();
    return started.ok() ? std::move(*started) : packageLoopbackStart{};
  }

  // Starts a relay that pins the npm gateway host on `port`.
  static packageLoopbackStart pinnedRelay(int port) {
    // The port in the URL decides which host:port pair is pinned. Tests that only forward absolute
    // HTTP URLs pass port 1: they need a running relay, and those requests go to the URL's own
    // authority.
    return start({}, {toolGatewayURL(npmGatewayHost, std::to_string(port), "/")});
  }

  // For "host:5443" this gives "CONNECT host:5443 HTTP/1.1\r\nHost: host:5443\r\n\r\n", a complete
  // head with no body.
  static std::string connectHead(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  }

  // The name and value of each proxy variable that was set when SetUp ran, restored in TearDown.
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LoopbackTest, PinsFromGatewayURLsAndTargetVariables) {
  struct Case {
    env overrides;
    std::vector<std::string> urls;
    std::map<std::string, std::string> pins;  // empty: no relay
  };
  // GOPROXY is pinned from its first comma-separated entry only. PIP_INDEX_URL pins pypi-files as
  // well, although pypi-files given alone as a URL is not pinned. In the last case the unparsable
  // URL is skipped without failing the start, and pins from variables and URLs merge into one map.
  const Case cases[] = {
      {{}, {}, {}},
      {{{"npm_config_registry", "https://registry.npmjs.org"}}, {}, {}},
      {{{"GOPROXY", "https://goproxy.tarnwick.internal:5443,direct"}},
       {},
       {{"goproxy.tarnwick.internal:5443", "127.0.0.1:5443"}}},
      {{{"PIP_INDEX_URL", "https://pypi.tarnwick.internal:5443/simple/"}},
       {},
       {{"pypi.tarnwick.internal:5443", "127.0.0.1:5443"}, {"pypi-files.tarnwick.internal:5443", "127.0.0.1:5443"}}},
      // Not pinned: plain http, user information, no explicit port, another
      // letter case, a gateway host that is never relayed, a variable the
      // relay does not read.
      {{{"npm_config_registry", "http://npm.tarnwick.internal:5443"}}, {}, {}},
      {{}, {"https://user@npm.tarnwick.internal:5443/"}, {}},
      {{}, {"https://npm.tarnwick.internal/"}, {}},
      {{}, {"https://NPM.tarnwick.internal:5443/"}, {}},
      {{}, {"https://brew-api.tarnwick.internal:5443"}, {}},
      {{}, {"https://nodejs.tarnwick.internal:5443/dist/"}, {}},
      {{}, {"https://pypi-files.tarnwick.internal:5443/"}, {}},
      {{{"HOMEBREW_API_DOMAIN", "https://gh.tarnwick.internal:5443"}}, {}, {}},
      {{{"BUN_CONFIG_REGISTRY", "https://npm.tarnwick.internal:6443/"}},
       {"https://gh.tarnwick.internal:5443/owner/repo.git", "not a url", "https://maven.tarnwick.internal:7443/x"},
       {{"gh.tarnwick.internal:5443", "127.0.0.1:5443"},
        {"maven.tarnwick.internal:7443", "127.0.0.1:7443"},
        {"npm.tarnwick.internal:6443", "127.0.0.1:6443"}}},
  };
  for (const Case& c : cases) {
    packageLoopbackStart started = start(c.overrides, c.urls);
    if (c.pins.empty()) {
      // Without pins nothing is added, not even HTTPS_PROXY.
      EXPECT_EQ(started.relay, nullptr);
      EXPECT_EQ(started.environment, c.overrides);
      continue;
    }
    ASSERT_NE(started.relay, nullptr);
    EXPECT_EQ(started.relay->pins(), c.pins);
    std::string proxy = "http://" + started.relay->address();
    EXPECT_TRUE(hasPrefix(proxy, "http://127.0.0.1:"));
    env want = c.overrides;
    want["HTTPS_PROXY"] = proxy;
    want["https_proxy"] = proxy;
    EXPECT_EQ(started.environment, want);
  }
}

// Shows when an existing user proxy takes precedence over a relay, and which variables yarn is
// given when a relay does start.
TEST_F(LoopbackTest, UserProxyAndYarn) {
  const env yarn = {{"YARN_NPM_REGISTRY_SERVER", "https://npm.tarnwick.internal:5443"}};

  // The empty HTTPS_PROXY is passed over and the lower-case all_proxy supplies the user's proxy.
  // For yarn that proxy is copied into YARN_HTTPS_PROXY, and no relay starts.
  setenv("HTTPS_PROXY", "", 1);
  setenv("all_proxy", "http://proxy.local:3128", 1);
  packageLoopbackStart kept = start(yarn, {});
  EXPECT_EQ(kept.relay, nullptr);
  env want = yarn;
  want["YARN_HTTPS_PROXY"] = "http://proxy.local:3128";
  EXPECT_EQ(kept.environment, want);
  // For npm with a user proxy set, no relay starts and nothing is added, so the only entry is the
  // registry override.
  packageLoopbackStart npm = start({{"npm_config_registry", "https://npm.tarnwick.internal:5443"}}, {});
  EXPECT_EQ(npm.relay, nullptr);
  EXPECT_EQ(npm.environment.size(), 1u);

  unsetenv("all_proxy");
  // A YARN_HTTPS_PROXY that the user already set is left to take effect: no relay starts and the
  // environment is not changed.
  setenv("YARN_HTTPS_PROXY", "http://yarn-proxy.local:1", 1);
  packageLoopbackStart own = start(yarn, {});
  EXPECT_EQ(own.relay, nullptr);
  EXPECT_EQ(own.environment, yarn);

  unsetenv("YARN_HTTPS_PROXY");
  // With no user proxy at all, yarn is pointed at the relay through its own variable alone. The
  // relay adds neither HTTP_PROXY nor NO_PROXY.
  packageLoopbackStart relayed = start(yarn, {});
  ASSERT_NE(relayed.relay, nullptr);
  EXPECT_EQ(relayed.environment.at("YARN_HTTPS_PROXY"), "http://" + relayed.relay->address());
  EXPECT_EQ(relayed.environment.count("HTTP_PROXY"), 0u);
  EXPECT_EQ(relayed.environment.count("NO_PROXY"), 0u);
}

TEST_F(LoopbackTest, TunnelToPinnedNameKeepsEarlyBytes) {
  TestServer upstream(echo);
  packageLoopbackStart started = pinnedRelay(upstream.port());
  ASSERT_NE(started.relay, nullptr);

  Socket client = dialLoopback(portOf(started.relay->address()));
  std::string authority = std::string(npmGatewayHost) + ":" + std::to_string(upstream.port());
  // The head and the first tunnel bytes in one write.
  client.send(connectHead(authority) + "early bytes|");
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // The 12 extra bytes are "early bytes|". They arrive back right after the 200 line, which shows
  // that bytes read together with the CONNECT head are forwarded upstream and not dropped while
  // the head is parsed.
  EXPECT_EQ(client.receive(established.size() + 12), established + "early bytes|");
  client.send("second");
  EXPECT_EQ(client.receive(6), "second");
  // Resetting the client's end must also end the upstream connection. The echo handler returning
  // is what makes finished() reach 1.
  client.reset();
  EXPECT_TRUE(waitFor([&] { return upstream.finished() == 1; }));
}

TEST_F(LoopbackTest, Refusals) {
  TestServer upstream(echo);
  packageLoopbackStart started = pinnedRelay(upstream.port());
  ASSERT_NE(started.relay, nullptr);
  int relayPort = portOf(started.relay->address());

  // A port nothing listens on.
  int closedPort;
  {
    TestServer gone([](Socket&) {});
    closedPort = gone.port();
  }
  // Builds the exact refusal the relay writes: a plain-text body of the message plus a newline.
  // For "invalid authority", 17 characters, the Content-Length is 18.
  auto reply = [](unsigned code, const std::string& reason, const std::string& message) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
           std::to_string(message.size() + 1) + "\r\n\r\n" + message + "\n";
  };
  // In order: a CONNECT without a port gets 400; a CONNECT to a closed port gets 502; an
  // origin-form GET gets 400; an absolute https URL outside CONNECT gets 400; an absolute http URL
  // to a closed port gets 502.
  const std::pair<std::string, std::string> cases[] = {
      {connectHead(std::string(npmGatewayHost)), reply(400, "Bad Request", "invalid authority")},
      {connectHead("127.0.0.1:" + std::to_string(closedPort)), reply(502, "Bad Gateway", "upstream unavailable")},
      {"GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n",
       reply(400, "Bad Request", "absolute HTTP URL or CONNECT required")},
      {"GET https://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
       reply(400, "Bad Request", "absolute HTTP URL or CONNECT required")},
      {"GET http://127.0.0.1:" + std::to_string(closedPort) + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
       reply(502, "Bad Gateway", "upstream unavailable")},
  };
  for (const auto& [request, want] : cases) {
    // Each case uses a fresh connection and reads exactly the expected number of bytes, so a
    // longer reply would still show up as a mismatch on later reads only. The comparison itself is
    // exact.
    Socket client = dialLoopback(relayPort);
    client.send(request);
    EXPECT_EQ(client.receive(want.size()), want) << request;
  }
  // The relay keeps serving: a refusal is followed by a working tunnel on the
  // same connection.
  Socket client = dialLoopback(relayPort);
  client.send(connectHead(std::string(npmGatewayHost)));
  // Reading through the end of the refusal body leaves nothing buffered, so the next receive sees
  // only the tunnel's reply.
  client.receiveUntil("invalid authority\n");
  client.send(connectHead(std::string(npmGatewayHost) + ":" + std::to_string(upstream.port())) + "ping");
  // 43 bytes are the 39-byte "Connection Established" head plus the four echoed bytes of "ping".
  EXPECT_EQ(client.receive(43), "HTTP/1.1 200 Connection Established\r\n\r\nping");
}

TEST_F(LoopbackTest, ForwardsAbsoluteHTTPWithoutHopByHopHeaders) {
  std::mutex mu;
  std::string seen;
  // The origin runs on its own thread, so the request it saw is handed over under the mutex. Its
  // reply names X-Reply-Private in Connection to test stripping in the response direction.
  TestServer origin([&](Socket& s) {
    std::string head = s.receiveUntil("\r\n\r\n");
    std::string body = s.receive(5);
    {
      std::lock_guard<std::mutex> lock(mu);
      seen = head + body;
    }
    s.send("HTTP/1.1 201 Created\r\nConnection: X-Reply-Private, keep-alive\r\nX-Reply-Private: 1\r\n"
           "Keep-Alive: timeout=5\r\nx-reply-public: yes\r\nContent-Length: 4\r\n\r\ndone");
  });
  // Port 1 only gives the relay a pin; this request goes to the origin named in its absolute URL.
  packageLoopbackStart started = pinnedRelay(1);
  ASSERT_NE(started.relay, nullptr);

  Socket client = dialLoopback(portOf(started.relay->address()));
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  // Connection names X-Private, so X-Private must go along with the standard hop-by-hop fields.
  // The client's Host value must be replaced by the URL's authority.
  client.send("POST http://" + authority + "/path?q=1 HTTP/1.1\r\nHost: ignored.test\r\n"
              "Connection: X-Private, keep-alive\r\nX-Private: secret\r\nKeep-Alive: 30\r\n"
              "Proxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\n"
              "X-Public: kept\r\nContent-Length: 5\r\n\r\nhello");
  std::string response = client.receiveUntil("done");

  std::string request;
  {
    std::lock_guard<std::mutex> lock(mu);
    request = seen;
  }
  // The absolute URL is rewritten to origin form, keeping both the path and the query.
  EXPECT_TRUE(hasPrefix(request, "POST /path?q=1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: " + authority + "\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("X-Public: kept\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\n\r\nhello"), std::string::npos) << request;
  for (const char* gone : {"X-Private", "Keep-Alive", "Connection", "Proxy-Authorization", "Proxy-Connection",
                           "TE:", "Te:", "ignored.test"}) {
    EXPECT_EQ(request.find(gone), std::string::npos) << gone << " in " << request;
  }

  EXPECT_TRUE(hasPrefix(response, "HTTP/1.1 201 Created\r\n")) << response;
  // The origin sent "x-reply-public" in lower case. The relay writes field names in canonical
  // case, as canonicalHeaderKey does below.
  EXPECT_NE(response.find("X-Reply-Public: yes\r\n"), std::string::npos) << response;
  EXPECT_NE(response.find("Content-Length: 4\r\n"), std::string::npos) << response;
  EXPECT_EQ(response.find("X-Reply-Private"), std::string::npos) << response;
  EXPECT_EQ(response.find("Keep-Alive"), std::string::npos) << response;
  EXPECT_TRUE(hasSuffix(response, "\r\n\r\ndone")) << response;
}

TEST_F(LoopbackTest, ForwardsBodiesOfUnknownLengthChunked) {
  TestServer origin([](Socket& s) {
    s.receiveUntil("\r\n\r\n");
    // A body delimited by the end of the connection.
    s.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(100000, 'x'));
  });
  packageLoopbackStart started = pinnedRelay(1);
  ASSERT_NE(started.relay, nullptr);
  Socket client = dialLoopback(portOf(started.relay->address()));
  client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The origin's body has no length and ends only when the connection closes. The relay sends it
  // to the client chunked, so the read stops at the zero-size last chunk.
  std::string response = client.receiveUntil("\r\n0\r\n\r\n");
  EXPECT_NE(response.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << response.substr(0, 200);
  size_t xs = 0;
  // Counting starts at the first empty line because the head's "text/plain" contains an 'x'.
  // Chunk-size lines are hexadecimal and never contain 'x', so every counted 'x' is body.
  for (char c : response.substr(response.find("\r\n\r\n"))) xs += c == 'x';
  EXPECT_EQ(xs, 100000u);
}

// A field of 64 KiB is more than Beast's field table holds, and more than a
// request's budget. From either peer of a forwarded request (the origin's
// head or trailer, the client's trailer) it fails that exchange alone, and
// the relay serves on.
TEST_F(LoopbackTest, OversizedFieldsFromEitherPeerEndOneExchange) {
  // One value of 65536 bytes, enough on its own to exceed both limits described above.
  const std::string big(65536, 'v');
  // Chooses its answer from the request line. An oversized head gets 502 before anything is sent.
  // A POST is never answered; the handler waits until the relay drops the connection. Any other
  // path gets a short ordinary reply.
  TestServer origin([&](Socket& s) {
    std::string head = s.receiveUntil("\r\n\r\n");
    if (hasPrefix(head, "GET /big-head ")) {
      s.send("HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok");
    } else if (hasPrefix(head, "GET /big-trailer ")) {
      s.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + big + "\r\n\r\n");
    } else if (hasPrefix(head, "POST ")) {
      (void)s.closedByPeer();
    } else {
      s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  packageLoopbackStart started = pinnedRelay(1);
  ASSERT_NE(started.relay, nullptr);
  const int relayPort = portOf(started.relay->address());
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    std::string request;
    std::string replyStart;
  };
  const Case cases[] = {
      {"GET " + base + "/big-head HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n"},
      // The head went to the client before the trailer came: the reply breaks off.
      {"GET " + base + "/big-trailer HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      // The client's own trailer is past its budget: the client's fault.
      {"POST " + base + "/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nup\r\n0\r\nX-Big: " +
           big + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n")));
    Socket client = dialLoopback(relayPort);
    client.send(c.request);
    std::string reply = client.receive(1 << 20);
    EXPECT_TRUE(hasPrefix(reply, c.replyStart)) << reply.substr(0, 200);
    // None of the broken exchanges may end with the last-chunk terminator, so a client never sees
    // a failed reply as complete.
    EXPECT_FALSE(hasSuffix(reply, "0\r\n\r\n")) << reply.substr(0, 200);
  }
  // A new connection to the same relay still gets a normal answer after all three failures.
  Socket client = dialLoopback(relayPort);
  client.send("GET " + base + "/fine HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = client.receiveUntil("ok");
  EXPECT_TRUE(hasPrefix(reply, "HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(hasSuffix(reply, "\r\n\r\nok")) << reply;
}

// A head of `size` bytes in all: `start`, filler fields (each under Beast's
// field limit), the empty line.
std::string headOfSize(const std::string& start, size_t size) {
  // Example: with a 60-byte start and a size of 100, one field "X-Fill-0: " (10 bytes) gets 26
  // value bytes. The head then reaches 98 bytes, and the closing CRLF makes it 100.
  std::string head = start;
  // The four bytes reserved are the current field's own CRLF plus the empty line that ends the
  // head.
  for (int i = 0; head.size() + 4 < size; ++i) {
    std::string name = "X-Fill-" + std::to_string(i) + ": ";
    // Each value is capped at 40000 bytes, and the last field takes exactly what is left.
    size_t value = std::min<size_t>(40000, size - 4 - head.size() - name.size());
    head += name + std::string(value, 'v') + "\r\n";
  }
  return head + "\r\n";
}

// One budget for a whole head, the request line and every field: 64 KiB for
// a request, 100 KiB for an upstream's answer; a byte more is refused.
TEST_F(LoopbackTest, HeadBudgetsAreExact) {
  std::mutex mu;
  // The size of the next answer head, written by the test before it connects and read by the
  // origin thread under the mutex.
  size_t answerSize = 0;
  TestServer origin([&](Socket& s) {
    s.receiveUntil("\r\n\r\n");
    size_t size;
    {
      std::lock_guard<std::mutex> lock(mu);
      size = answerSize;
    }
    std::string answer = headOfSize("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", size);
    s.send(answer + "ok");
  });
  packageLoopbackStart started = pinnedRelay(1);
  ASSERT_NE(started.relay, nullptr);
  const std::string start = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/b HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    size_t request, answer;
    std::string replyStart;
  } cases[] = {
      {65536, 200, "HTTP/1.1 200 OK\r\n"},
      {65537, 200, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {1000, 102400, "HTTP/1.1 200 OK\r\n"},
      {1000, 102401, "HTTP/1.1 502 Bad Gateway\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + " and " + std::to_string(c.answer));
    {
      std::lock_guard<std::mutex> lock(mu);
      answerSize = c.answer;
    }
    std::string request = headOfSize(start, c.request);
    // Stops the test if headOfSize missed the intended size, since the boundary cases would
    // otherwise prove nothing.
    ASSERT_EQ(request.size(), c.request);
    Socket client = dialLoopback(portOf(started.relay->address()));
    client.send(request);
    // Only the status line is compared; it alone shows which side of the limit the head fell on.
    EXPECT_TRUE(hasPrefix(client.receiveUntil("\r\n"), c.replyStart));
  }
}

// An upstream answer whose Content-Length is not one valid decimal number
// within 63 bits is not relayed: the client gets 502 and none of its body.
// Two equal values count as one.
TEST_F(LoopbackTest, UpstreamLengthsAreJudged) {
  struct Case {
    std::string name;
    std::string lengths;  // the header lines
    bool relayed;
  } cases[] = {
      {"digits then letters", "Content-Length: 12ab\r\n", false},
      {"digits with a blank inside", "Content-Length: 40 00\r\n", false},
      {"two different values", "Content-Length: 12\r\nContent-Length: 4000\r\n", false},
      {"hexadecimal", "Content-Length: 0x3e8\r\n", false},
      {"past 63 bits", "Content-Length: 9223372036854775808\r\n", false},
      {"past 64 bits", "Content-Length: 99999999999999999999\r\n", false},
      {"negative", "Content-Length: -5\r\n", false},
      {"empty", "Content-Length: \r\n", false},
      {"leading plus", "Content-Length: +12\r\n", false},
      {"two equal values", "Content-Length: 4000\r\nContent-Length: 4000\r\n", true},
  };
  // The body is 4000 'Q' bytes, so any part of it leaking into a refusal is easy to find.
  const std::string body(4000, 'Q');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own origin and relay, which live only for that iteration; the handler
    // refers to the loop's current case.
    TestServer origin([&](Socket& s) {
      s.receiveUntil("\r\n\r\n");
      s.send("HTTP/1.1 200 OK\r\n" + c.lengths + "\r\n" + body);
    });
    packageLoopbackStart started = pinnedRelay(1);
    ASSERT_NE(started.relay, nullptr);
    Socket client = dialLoopback(portOf(started.relay->address()));
    client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/f HTTP/1.1\r\nHost: x\r\n\r\n");
    // A relayed answer is read until the full body arrives, and a refused one until the end of the
    // 502 message.
    std::string response = client.receiveUntil(c.relayed ? body : "upstream unavailable\n");
    if (c.relayed) {
      EXPECT_TRUE(hasPrefix(response, "HTTP/1.1 200 OK\r\n")) << response.substr(0, 200);
      size_t first = response.find("Content-Length: 4000\r\n");
      EXPECT_NE(first, std::string::npos) << response.substr(0, 200);
      // Two equal Content-Length fields reach the client as a single field.
      EXPECT_EQ(response.find("Content-Length", first + 1), std::string::npos) << response.substr(0, 200);
      EXPECT_TRUE(hasSuffix(response, "\r\n\r\n" + body)) << response.substr(0, 200);
    } else {
      EXPECT_TRUE(hasPrefix(response, "HTTP/1.1 502 Bad Gateway\r\n")) << response;
      EXPECT_EQ(response.find("QQQQ"), std::string::npos) << response;
    }
  }
}

TEST_F(LoopbackTest, CloseTearsDownEveryTunnelOnce) {
  TestServer upstream(echo);
  packageLoopbackStart started = pinnedRelay(upstream.port());
  ASSERT_NE(started.relay, nullptr);
  int relayPort = portOf(started.relay->address());
  std::string authority = std::string(npmGatewayHost) + ":" + std::to_string(upstream.port());

  // Two tunnels are opened and confirmed working, so close has more than one live connection to
  // end.
  std::vector<Socket> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(dialLoopback(relayPort));
    clients.back().send(connectHead(authority) + "x");
    ASSERT_EQ(clients.back().receive(40), "HTTP/1.1 200 Connection Established\r\n\r\nx");
  }
  started.relay->close();
  // Every client sees the relay close its end after one call to close.
  for (Socket& c : clients) EXPECT_TRUE(c.closedByPeer());
  // Both upstream connections ended too.
  EXPECT_TRUE(waitFor([&] { return upstream.finished() == 2; }));
  // The listener is closed as well: a new dial fails and returns a negative descriptor.
  EXPECT_LT(dialLoopback(relayPort).fd(), 0);  // the listener is gone
  // Calling close a second time and then destroying the relay must finish without disturbing the
  // tunnels that are already ended.
  started.relay->close();
  started.relay.reset();
}

TEST_F(LoopbackTest, CancelledContextClosesTheRelay) {
  TestServer upstream(echo);
  // Only the returned cancel function ends this context; the relay is started under it.
  auto [ctx, cancel] = Context::background().withCancel();
  packageLoopbackStart started = start({}, {toolGatewayURL(npmGatewayHost, std::to_string(upstream.port()))}, ctx);
  ASSERT_NE(started.relay, nullptr);
  Socket client = dialLoopback(portOf(started.relay->address()));
  client.send(connectHead(std::string(npmGatewayHost) + ":" + std::to_string(upstream.port())) + "y");
  ASSERT_EQ(client.receive(40), "HTTP/1.1 200 Connection Established\r\n\r\ny");
  // Cancelling the context alone, with no call to close, ends the open tunnel and its upstream
  // connection.
  cancel();
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(waitFor([&] { return upstream.finished() == 1; }));
  started.relay.reset();
}

TEST_F(LoopbackTest, ContextDeadlineClosesTheRelay) {
  TestServer upstream(echo);
  // A one-second deadline; the reads that follow wait for it to pass.
  Context ctx = Context::background().withTimeout(std::chrono::seconds(1));
  packageLoopbackStart started = start({}, {toolGatewayURL(npmGatewayHost, std::to_string(upstream.port()))}, ctx);
  ASSERT_NE(started.relay, nullptr);
  int relayPort = portOf(started.relay->address());
  Socket client = dialLoopback(relayPort);
  client.send(connectHead(std::string(npmGatewayHost) + ":" + std::to_string(upstream.port())) + "z");
  ASSERT_EQ(client.receive(40), "HTTP/1.1 200 Connection Established\r\n\r\nz");
  // Nobody cancels: the deadline alone ends the tunnel and the listener.
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(waitFor([&] { return upstream.finished() == 1; }));
  // The listener closes some time after the deadline, so the dial is retried until it fails.
  EXPECT_TRUE(waitFor([&] { return dialLoopback(relayPort).fd() < 0; }));
  started.relay.reset();
}

// A real client through the relay: curl reaches the fake gateway under a
// gateway host name that no resolver knows; TLS runs end to end.
TEST_F(LoopbackTest, CurlReachesTheGatewayThroughAPinnedName) {
  // The test needs a real curl binary and is skipped where none is found.
  if (!proc::lookPath("curl")) GTEST_SKIP() << test::installedProgramMissing("curl");
  // The fake service serves 200 with a fixed body on /v2/ on its gateway port.
  tw::testing::FakeService service(R"({"gateway": {"/v2/": {"status": 200, "body": "gateway says hi"}}})");
  ASSERT_TRUE(service.ok()) << service.error();
  std::string gateway = toolGatewayURL(npmGatewayHost, std::to_string(service.gatewayPort()));
  packageLoopbackStart started = start({{"npm_config_registry", gateway}}, {});
  ASSERT_NE(started.relay, nullptr);

  proc::Command curl;
  curl.name = "curl";
  // -k accepts the gateway's certificate without verifying it. --max-time 20 keeps curl within the
  // 30-second run context.
  curl.args = {"-sS", "-k", "--max-time", "20", gateway + "/v2/"};
  // The child gets only PATH and the relay's HTTPS_PROXY, so no proxy from the test's own
  // environment is involved.
  curl.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")),
                                      "HTTPS_PROXY=" + started.environment.at("HTTPS_PROXY")};
  curl.input = proc::Command::Input::Null;
  curl.out.mode = proc::Output::Mode::Capture;
  curl.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  Error err = proc::run(Context::background().withTimeout(std::chrono::seconds(30)), curl, &result);
  ASSERT_FALSE(err) << err.text() << ": " << result.err;
  EXPECT_EQ(result.out, "gateway says hi");
}

// A row whose environment points the child at a relayed gateway host must
// name at least one of those variables for the relay, or its runs would get
// no pin at all.
TEST(LoopbackTargets, EveryRelayedProfileEnvironmentIsRead) {
  const std::vector<std::string>& read = toolRelayTargetVariables();
  for (const auto& [word, row] : toolProfiles()) {
    if (!row.Environment) continue;
    std::vector<std::string> relayed;
    // "5443" is only a sample port for building the row's environment. Any relayed host name found
    // in it is enough to demand a relay variable.
    for (const auto& [key, value] : row.Environment("5443")) {
      // Only the part before the first comma is parsed, as in a GOPROXY list. When there is no
      // comma, find returns npos and the whole value is used.
      auto parsed = net::parseURL(value.substr(0, value.find(',')));
      if (parsed && isToolGatewayHostPinnedBy(parsed->hostname(), toolGatewayPinning::relay)) relayed.push_back(key);
    }
    if (relayed.empty()) continue;
    bool any = false;
    // It is enough for any one of the row's relayed variables to be among those the relay reads.
    for (const std::string& key : relayed) any = any || std::find(read.begin(), read.end(), key) != read.end();
    EXPECT_TRUE(any) << word;
  }
}

TEST(StripPackageProxyHeaders, ConnectionTokensAndHopByHop) {
  // The Connection value has spaces around a token and a trailing comma. The x-custom field it
  // names is in lower case, while the token is in mixed case.
  http::Headers h = {{"connection", "X-Custom, keep-alive ,"}, {"x-custom", "1"},       {"Keep-Alive", "5"},
                     {"Proxy-Authenticate", "Basic"},            {"te", "trailers"},      {"Trailer", "X"},
                     {"Transfer-Encoding", "chunked"},           {"Upgrade", "websocket"}, {"Accept", "*/*"},
                     {"X-Other", "2"}};
  stripPackageProxyHeaders(&h);
  // Only the two end-to-end fields remain, in their original order. Every standard hop-by-hop
  // field and every field named by Connection is removed.
  EXPECT_EQ(h, (http::Headers{{"Accept", "*/*"}, {"X-Other", "2"}}));
  // A null header set is accepted and changes nothing.
  stripPackageProxyHeaders(nullptr);
  EXPECT_EQ(canonicalHeaderKey("x-reply-public"), "X-Reply-Public");
  // A key containing a space is not a valid field name and is returned unchanged.
  EXPECT_EQ(canonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace tw
