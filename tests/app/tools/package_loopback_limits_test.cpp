// The relay's bounds at their exact numbers, driven in process: the
// connections it keeps, the unfinished heads it holds, its time limits for
// a head, an answer and a write; and what it forwards: chunked bodies whose pieces
// come apart, one Content-Length, every read passed on as it comes, names
// looked up.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "app/tools/package_loopback.h"
#include "app/tools/tool_gateway.h"
#include "platform/context.h"
#include "platform/strings.h"
#include "support/raw_socket.h"
#include "support/scoped.h"

namespace tw {
namespace {

using test::dialLoopback;
using test::portOf;
using test::Socket;
using test::TestServer;

// Whether the relay has closed `s`, looking without waiting: an end of
// stream or a reset is there to read.
bool closedNow(const Socket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(s.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// Sends all of `data`; the peer reads as it comes.
void sendAll(const Socket& s, const std::string& data) { s.send(data); }

// The time `s` takes to see its peer's end, at most `limit`.
std::optional<std::chrono::milliseconds> timeToClose(const Socket& s, std::chrono::seconds limit) {
  auto start = Clock::now();
  char buf[4096];
  while (Clock::now() - start < limit) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(s.fd(), buf, sizeof buf, 0) <= 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
  }
  return std::nullopt;
}

// A relay with no user proxy in the way, pinning one gateway host nobody
// reaches: the tests send it plain-HTTP requests and idle connections.
class RelayLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                            "YARN_HTTPS_PROXY"}) {
      unset_.emplace_back(std::make_unique<testing::ScopedEnv>(key, std::nullopt));
    }
    auto started = startPackageLoopback(Context::background(), {}, {toolGatewayURL(npmGatewayHost, "1", "/")});
    ASSERT_TRUE(started.ok()) << started.error().text();
    start_ = std::move(*started);
    ASSERT_NE(start_.relay, nullptr);
    port_ = portOf(start_.relay->address());
  }

  std::string get(int upstreamPort, const std::string& path = "/") const {
    return "GET http://127.0.0.1:" + std::to_string(upstreamPort) + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }

  std::vector<std::unique_ptr<testing::ScopedEnv>> unset_;
  packageLoopbackStart start_;
  int port_ = 0;
};

// 400 idle connections: the relay keeps 256, closing the one that waited
// longest for a head each time another arrives past the bound, so the
// first 144 are closed and the last 256 open.
TEST_F(RelayLimits, TheConnectionBoundClosesTheLongestWaiting) {
  std::vector<Socket> dialed;
  for (int i = 0; i < 400; ++i) {
    dialed.push_back(dialLoopback(port_));
    ASSERT_GE(dialed.back().fd(), 0) << i;
  }
  auto closedCount = [&] {
    int n = 0;
    for (const Socket& s : dialed) n += closedNow(s);
    return n;
  };
  for (int i = 0; i < 100 && closedCount() < 144; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string closed;
  for (int i = 0; i < 400; ++i) {
    if (closedNow(dialed[i])) closed += std::to_string(i) + " ";
  }
  for (int i = 0; i < 400; ++i) EXPECT_EQ(closedNow(dialed[i]), i < 144) << "connection " << i << "; closed: " << closed;
}

// Unfinished heads of unequal sizes filling the 4 MiB bound exactly are all
// kept; one byte more closes the connection holding the largest head, and
// only that one.
TEST_F(RelayLimits, HeldHeadsPastTheBoundCloseTheLargest) {
  const std::string start = "GET http://127.0.0.1:1/ HTTP/1.1\r\nX-Fill: ";
  auto headOf = [&](size_t bytes) { return start + std::string(bytes - start.size(), 'v'); };
  constexpr size_t bound = 4u << 20;
  std::vector<size_t> sizes(63, 65000);
  sizes.push_back(65536);  // the largest
  size_t sum = 0;
  for (size_t n : sizes) sum += n;
  sizes.push_back(bound - sum);  // exactly at the bound
  std::vector<Socket> held;
  for (size_t n : sizes) {
    held.push_back(dialLoopback(port_));
    sendAll(held.back(), headOf(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(closedNow(held[i])) << "connection " << i;
  held.back().send("v");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(closedNow(held[i]), i == 63) << "connection " << i;
}

// Half a head and then nothing: closed once the head's 10 s are over.
TEST_F(RelayLimits, HalfAHeadIsClosedAtTheHeadLimit) {
  Socket s = dialLoopback(port_);
  s.send("GET http://127.0.0.1:1/ HTTP/1.1\r\nHo");
  auto took = timeToClose(s, std::chrono::seconds(20));
  ASSERT_TRUE(took.has_value()) << "still open after 20 s";
  EXPECT_GE(took->count(), 9000);
  EXPECT_LE(took->count(), 13000);
}

// An upstream that takes the request and never answers: 502 once the
// answer's 60 s are over (one long test, run beside the others).
TEST_F(RelayLimits, AnUpstreamThatNeverAnswersGets502AtTheAnswerLimit) {
  TestServer silent([](Socket& s) {
    auto end = Clock::now() + std::chrono::seconds(70);
    while (Clock::now() < end && !s.closedByPeer()) {
    }
  });
  Socket s = dialLoopback(port_);
  auto start = Clock::now();
  s.send(get(silent.port()));
  std::string reply;
  char buf[4096];
  while (Clock::now() - start < std::chrono::seconds(75) && reply.find("\r\n") == std::string::npos) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_TRUE(hasPrefix(reply, "HTTP/1.1 502 Bad Gateway\r\n")) << reply;
  EXPECT_GE(took, 59);
  EXPECT_LE(took, 65);
}

// A client that asks for an answer that never ends and reads none of it
// is closed once a write to it has waited 60 s: the upstream connection
// ends then too.
TEST_F(RelayLimits, AClientThatDoesNotReadIsClosedAtTheWriteLimit) {
  const auto start = Clock::now();
  std::atomic<long long> endedAfter{-1};
  TestServer endless([&](Socket& s) {
    s.receiveUntil("\r\n\r\n");
    s.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    const std::string block(65536, 'z');
    while (Clock::now() - start < std::chrono::seconds(80)) {
      pollfd p{s.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::send(s.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    endedAfter = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  });
  // A small receive buffer, set before the connection is made.
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  int small = 4096;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = test::loopbackAddress(port_);
  ASSERT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  s.send(get(endless.port(), "/endless"));
  while (endedAfter < 0 && Clock::now() - start < std::chrono::seconds(80)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(endedAfter.load(), 59);
  EXPECT_LE(endedAfter.load(), 66);
}

// An upstream that answers the two requests of one connection: each with
// `answer`, after recording what it received.
class RecordingOrigin {
 public:
  explicit RecordingOrigin(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)), server_([this](Socket& s) { serve(s); }) {}
  int port() const { return server_.port(); }
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void serve(Socket& s) {
    char buf[65536];
    std::string pending;
    for (;;) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      std::string reply = answer_(pending);
      if (!reply.empty()) {
        s.send(reply);
        pending.clear();
      }
    }
  }

  std::function<std::string(const std::string&)> answer_;
  std::mutex mu_;
  std::string received_;
  TestServer server_;
};

// A chunked answer reaches the client whole and re-framed, and the client's
// connection serves its next request.
TEST_F(RelayLimits, AChunkedAnswerIsReadWholeAndTheConnectionReused) {
  RecordingOrigin origin([](const std::string& got) -> std::string {
    if (got.find("\r\n\r\n") == std::string::npos) return "";
    if (hasPrefix(got, "GET /first ")) {
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n"
             "0\r\nX-Trailer: t\r\n\r\n";
    }
    return "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
  });
  Socket s = dialLoopback(port_);
  s.send(get(origin.port(), "/first"));
  std::string first = s.receiveUntil("0\r\n\r\n");
  EXPECT_TRUE(hasPrefix(first, "HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << first;
  std::string body;
  for (size_t at = first.find("\r\n\r\n") + 4; at < first.size();) {
    size_t eol = first.find("\r\n", at);
    size_t size = std::stoul(first.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    body += first.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  EXPECT_EQ(body, "hello world");
  s.send(get(origin.port(), "/second"));
  EXPECT_TRUE(hasSuffix(s.receiveUntil("second"), "\r\n\r\nsecond"));
}

// A chunked request body whose chunk lines, data and line ends arrive in
// separate writes reaches the upstream whole.
TEST_F(RelayLimits, AChunkedBodyInSeparateWritesReachesTheUpstreamWhole) {
  RecordingOrigin origin([](const std::string& got) -> std::string {
    return hasSuffix(got, "0\r\n\r\n") ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : "";
  });
  Socket s = dialLoopback(port_);
  s.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
         "/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (const char* piece : {"4", "\r\n", "abcd", "\r", "\n", "3;n=v", "\r\n", "ef", "g", "\r\n", "0\r", "\n", "\r\n"}) {
    s.send(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(hasSuffix(s.receiveUntil("ok"), "\r\n\r\nok"));
  std::string got = origin.received();
  std::string body = got.substr(got.find("\r\n\r\n") + 4);
  std::string decoded;
  for (size_t at = 0; at < body.size();) {
    size_t eol = body.find("\r\n", at);
    size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    decoded += body.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  EXPECT_EQ(decoded, "abcdefg") << got;
  EXPECT_TRUE(hasSuffix(got, "0\r\n\r\n")) << got;
}

// Two Content-Length fields of one value (one of them a list) go upstream
// as exactly one.
TEST_F(RelayLimits, ExactlyOneContentLengthGoesUpstream) {
  RecordingOrigin origin([](const std::string& got) -> std::string {
    return hasSuffix(got, "hello") ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : "";
  });
  Socket s = dialLoopback(port_);
  s.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
         "/up HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\ncontent-length: 5\r\n\r\nhello");
  EXPECT_TRUE(hasSuffix(s.receiveUntil("ok"), "\r\n\r\nok"));
  std::string got = toLower(origin.received());
  size_t first = got.find("content-length: 5\r\n");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_EQ(got.find("content-length", first + 1), std::string::npos) << got;
}

// Each read is passed on as it comes, both ways: an answer that drips one
// byte every 400 ms reaches the client byte by byte, and a request body
// sent in pieces reaches the upstream piece by piece.
TEST_F(RelayLimits, EachReadIsPassedOnAsItComes) {
  TestServer dripping([](Socket& s) {
    s.receiveUntil("\r\n\r\n");
    s.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    for (char c : std::string("drip")) {
      s.send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  Socket s = dialLoopback(port_);
  auto start = Clock::now();
  s.send(get(dripping.port()));
  std::string head = s.receiveUntil("\r\n\r\n");
  ASSERT_TRUE(hasPrefix(head, "HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(s.receive(1), "d");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << "the first byte waited for the rest";

  RecordingOrigin slowReader([](const std::string&) { return std::string(); });
  Socket up = dialLoopback(port_);
  up.send("POST http://127.0.0.1:" + std::to_string(slowReader.port()) +
          "/up HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n");
  up.send(std::string(100, 'a'));
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = hasSuffix(slowReader.received(), std::string(100, 'a'));
  }
  EXPECT_TRUE(seen) << "the first piece of the body waited for the rest";
}

// Names are looked up: ten forwards to localhost, on one connection and on
// connections of their own.
TEST_F(RelayLimits, ForwardsToANameLookItUp) {
  RecordingOrigin origin([](const std::string& got) -> std::string {
    return got.find("\r\n\r\n") != std::string::npos ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : "";
  });
  const std::string request =
      "GET http://localhost:" + std::to_string(origin.port()) + "/n HTTP/1.1\r\nHost: x\r\n\r\n";
  Socket kept = dialLoopback(port_);
  for (int i = 0; i < 5; ++i) {
    kept.send(request);
    EXPECT_TRUE(hasSuffix(kept.receiveUntil("ok"), "\r\n\r\nok")) << "request " << i << " on one connection";
  }
  for (int i = 0; i < 5; ++i) {
    Socket own = dialLoopback(port_);
    own.send(request);
    EXPECT_TRUE(hasSuffix(own.receiveUntil("ok"), "\r\n\r\nok")) << "request " << i << " on its own connection";
  }
}

}  // namespace
}  // namespace tw
