// The budget of the servers a routed tool run opens on 127.0.0.1 (the
// loopback relay and the mise download observer), driven from the test as
// any local process can while tw-cli runs a fake tool that waits: held heads
// and connections, endless chunk lines and trailers from either side,
// clients that leave, heads of many fields, and framing a strict server
// refuses. tw-cli's resident memory, descriptors and threads are read from
// /proc before and after; every limit is generous, for a loaded machine.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/fake_service.h"
#include "platform/context.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/jvm_project.h"
#include "support/raw_socket.h"
#include "support/read_file.h"
#include "support/sanitizers.h"

namespace tw {
namespace {

using testing::FakeService;
using test::Socket;
using test::TestServer;

// A sanitizer build's tw-cli holds more for the same work (shadow memory,
// red zones); its quarantine of freed memory is switched off for the runs.
constexpr long memoryScale = test::underAddressSanitizer || test::underThreadSanitizer ? 3 : 1;
// And it takes longer for the same work, which counts where a server is
// loaded to its limit.
constexpr long timeScale = test::underAddressSanitizer || test::underThreadSanitizer ? 3 : 1;

// A fake mvn or mise: writes its parent's process id and the variables that
// name the local servers to BUDGET_STATE, then waits for BUDGET_DONE to
// appear and exits 0.
const char* budgetWaitingTool = R"py(#!/usr/bin/env python3
import json, os, sys, time
if sys.argv[1:] == ["--version"]:
    print("mise 2026.5.0 linux-x64 (2026-05-01)")
    sys.exit(0)
env = os.environ
state = {"pid": os.getppid(), "proxy": env.get("HTTPS_PROXY", ""),
         "replacements": env.get("MISE_URL_REPLACEMENTS", "")}
with open(env["BUDGET_STATE"] + ".part", "w") as f:
    json.dump(state, f)
os.rename(env["BUDGET_STATE"] + ".part", env["BUDGET_STATE"])
end = time.time() + 300
while not os.path.exists(env["BUDGET_DONE"]) and time.time() < end:
    time.sleep(0.05)
)py";

long procStatusKiB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (hasPrefix(line, key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

int entriesIn(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// What tw-cli holds at one moment.
struct usage {
  long rssKiB;
  int descriptors;
  int threads;
};

usage usageOf(int pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  return {procStatusKiB(pid, "VmRSS"), entriesIn(proc + "/fd"), entriesIn(proc + "/task")};
}

// Sends what the peer takes within `limit`; a peer that stops reading or
// closes ends the sending.
void sendWithin(const Socket& s, const std::string& data, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = Clock::now() + limit;
  size_t done = 0;
  while (done < data.size() && Clock::now() < end) {
    pollfd p{s.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::send(s.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The status code of the reply to `request`, "closed" when the connection
// ends without one (or none comes within `patience`); the time it took in
// `took`.
std::string statusOf(int port, const std::string& request, std::chrono::milliseconds* took = nullptr,
                     std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  auto start = Clock::now();
  Socket s = test::dialLoopback(port);
  if (s.fd() < 0) return "closed";
  sendWithin(s, request, patience);
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n") == std::string::npos && Clock::now() - start < patience) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::vector<std::string> words = split(reply, " ");
  return hasPrefix(reply, "HTTP/1.") && words.size() > 1 ? words[1] : "closed";
}

// Reads until the peer closes or 10 s pass; whether it closed.
bool readToEnd(const Socket& s, std::string* got) {
  char buf[65536];
  auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got && got->size() < (1u << 20)) got->append(buf, static_cast<size_t>(n));
  }
  return false;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// An upstream on loopback for the relay's plain-HTTP requests: records
// every byte each connection sent, and answers with `answer` (nothing when
// empty: it waits for the client's end).
class RecordingUpstream {
 public:
  explicit RecordingUpstream(std::string answer = "")
      : answer_(std::move(answer)), server_([this](Socket& s) { serve(s); }) {}
  int port() const { return server_.port(); }
  std::string received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  int accepted() const { return accepted_; }
  int ended() const { return ended_; }

 private:
  void serve(Socket& s) {
    ++accepted_;
    std::string head;
    bool answered = answer_.empty();
    char buf[65536];
    for (;;) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      record(std::string(buf, static_cast<size_t>(n)));
      if (!answered) {
        head.append(buf, static_cast<size_t>(n));
        if (head.find("\r\n\r\n", head.size() > size_t(n) + 3 ? head.size() - size_t(n) - 3 : 0) !=
            std::string::npos) {
          s.send(answer_);
          answered = true;
        }
      }
    }
    ++ended_;
  }
  void record(const std::string& data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (received_.size() < (1u << 20)) received_ += data;
  }

  std::string answer_;
  std::mutex mu_;
  std::string received_;
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  TestServer server_;
};

// Sends `data` on every socket at once, as far as each peer takes it
// within `limit`.
void sendToEach(const std::vector<Socket>& sockets, const std::string& data, std::chrono::milliseconds limit) {
  std::vector<size_t> done(sockets.size(), 0);
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (done[i] < data.size() && sockets[i].fd() >= 0) {
        fds.push_back({sockets[i].fd(), POLLOUT, 0});
        which.push_back(i);
      }
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      size_t i = which[k];
      if (fds[k].revents & (POLLERR | POLLHUP)) {
        done[i] = data.size();
      } else if (fds[k].revents & POLLOUT) {
        ssize_t n = ::send(fds[k].fd, data.data() + done[i], data.size() - done[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) done[i] += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) done[i] = data.size();
      }
    }
  }
}

// A client that reads no more than its 4 KiB receive buffer holds.
Socket dialNonReader(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  int size = 4096;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a = test::loopbackAddress(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
  return s;
}

// Upstreams for the relay: one that takes connections and never reads
// from them, and one that answers every request with a body that never
// ends, as fast as it is taken. Both hold their connections until they go.
class IdleUpstream {
 public:
  enum class kind { nonReading, endless, sink };
  explicit IdleUpstream(kind k) : kind_(k), server_([this](Socket& s) { serve(s); }) {}
  ~IdleUpstream() { stop_ = true; }
  int port() const { return server_.port(); }

 private:
  void serve(Socket& s) {
    if (kind_ == kind::nonReading) {
      // Little room in the kernel for what it does not read: what the
      // relay sends stays in the relay.
      int small = 4096;
      ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (kind_ == kind::endless) {
      s.receiveUntil("\r\n\r\n");
      s.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    }
    const std::string block(65536, 'z');
    if (kind_ == kind::sink) {
      // Takes whatever comes and never answers.
      char discard[65536];
      while (!stop_) {
        pollfd p{s.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::recv(s.fd(), discard, sizeof discard, 0) <= 0) return;
      }
      return;
    }
    while (!stop_) {
      pollfd p{s.fd(), POLLOUT, 0};
      if (kind_ == kind::nonReading || ::poll(&p, 1, 100) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (::send(s.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return;
    }
  }

  kind kind_;
  std::atomic<bool> stop_{false};
  TestServer server_;
};

class LocalServerBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << svc_.error();
    ws_.write("Tarnwick/service.json", svc_.serviceConfig());
    for (const char* tool : {"bin/mvn", "bin/mise"}) ws_.write(tool, budgetWaitingTool, 0755);
  }

  void TearDown() override { finish(); }

  // Starts `tw-cli ARGS` (mvn: the relay; mise: the observer) and waits for
  // the fake tool to report the server's address.
  void begin(const std::vector<std::string>& args) {
    std::filesystem::remove(ws_.path("state"));
    std::filesystem::remove(ws_.path("done"));
    address_.clear();
    route_.clear();
    runner_ = std::thread([this, args] {
      result_ = ws_.run(args, ws_.env({"SSL_CERT_FILE=" + svc_.caFile(), "BUDGET_STATE=" + ws_.path("state"),
                                       "BUDGET_DONE=" + ws_.path("done"),
                                       "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"},
                                      ws_.path("bin") + ":/usr/bin:/bin"));
    });
    Expected<std::string> state = Error(newError("no state"));
    ASSERT_TRUE(eventually([&] { return (state = test::readFile(ws_.path("state"))).ok(); }, std::chrono::seconds(30)))
        << "the fake tool did not start";
    auto doc = json::parse(*state);
    ASSERT_TRUE(doc.ok());
    pid_ = static_cast<int>(doc->find("pid")->asInt());
    std::string proxy = doc->find("proxy")->asString();
    if (!proxy.empty()) {
      address_ = proxy.substr(std::string("http://").size());
      plain_ = "GET http://127.0.0.1:" + std::to_string(svc_.adminPort()) + "/api/summary HTTP/1.1\r\nHost: x\r\n\r\n";
      return;
    }
    auto replacements = json::parse(doc->find("replacements")->asString());
    ASSERT_TRUE(replacements.ok());
    for (const auto& [key, value] : replacements->members()) {
      if (!contains(key, "nodejs\\.org/dist")) continue;
      std::string rest = value.asString().substr(std::string("http://").size());
      address_ = rest.substr(0, rest.find('/'));
      route_ = rest.substr(rest.find('/'));
      route_ = route_.substr(0, route_.find("$1"));
    }
    ASSERT_FALSE(address_.empty()) << *state;
    plain_ = "GET " + route_ + "v20.0.0/node.tar.gz HTTP/1.1\r\nHost: x\r\n\r\n";
  }

  // Lets the fake tool exit; the run's result.
  test::ProcessRun finish() {
    if (runner_.joinable()) {
      ws_.write("done", "");
      runner_.join();
    }
    return result_;
  }

  void expectCleanEnd() {
    test::ProcessRun run = finish();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
  }

  int port() const { return test::portOf(address_); }

  // The target of a request the server forwards: to `upstream` through the
  // relay, to a gateway file through the observer.
  std::string targetFor(const RecordingUpstream& upstream) const {
    return route_.empty() ? "http://127.0.0.1:" + std::to_string(upstream.port()) + "/up"
                          : route_ + "v20.0.0/node.tar.gz";
  }

  // The method of a request whose body the server reads: the relay
  // forwards a POST's, the observer reads and drops a GET's (it answers
  // other methods at once, without reading their bodies).
  std::string bodyMethod() const { return route_.empty() ? "POST " : "GET "; }

  // The plain request is answered 200 within `limit`.
  void expectPlainServed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::chrono::milliseconds took{0};
    EXPECT_EQ(statusOf(port(), plain_, &took, limit + std::chrono::seconds(5)), "200");
    EXPECT_LT(took.count(), limit.count()) << "the plain request waited";
  }

  // The same within a second, once in three tries: on a loaded machine one
  // try may wait for the CPU, while a request that waits on other clients
  // waits every time.
  void expectPlainServedAtOnce() {
    std::vector<std::string> tries;
    for (int i = 0; i < 3; ++i) {
      std::chrono::milliseconds took{0};
      std::string status = statusOf(port(), plain_, &took, std::chrono::seconds(6));
      if (status == "200" && took < std::chrono::seconds(1)) return;
      tries.push_back(status + " in " + std::to_string(took.count()) + " ms");
    }
    ADD_FAILURE() << "the plain request waited: " << join(tries, ", ");
  }

  FakeService svc_{R"({"gateway": {"/dist/v20.0.0/node.tar.gz": {"body": "node"},
                                   "/dist/slow.tar.gz": {"body": "late", "delay_ms": 30000},
                                   "/dist/endless.tar.gz": {"body": "", "repeat": "0123456789abcdef"},
                                   "/dist/drip.tar.gz": {"body": "abcd", "drip_ms": 1000}}})"};
  test::JvmWorkspace ws_;
  std::thread runner_;
  test::ProcessRun result_;
  int pid_ = 0;
  std::string address_;
  std::string route_;  // the observer's route to the Node.js gateway, "/4/dist/"
  std::string plain_;  // a request the server answers 200
};

const std::vector<std::string> relayRun = {"mvn", "-B", "package"};
const std::vector<std::string> observerRun = {"mise", "install", "node@20"};

// Connections that hold heads open: each server keeps at most its bound of
// connections and of bytes, and the plain request is still served.
TEST_F(LocalServerBudget, HeldHeadsAndConnectionsAreBounded) {
  struct row {
    std::string name;
    int connections;
    size_t bytes;  // of an unfinished head, sent on each
  };
  const row rows[] = {
      {"idle connections past the bound", 400, 0},
      {"unfinished heads within the budget", 300, 60 * 1024},
      {"heads past the budget", 100, 300 * 1024},
  };
  for (const auto& run : {relayRun, observerRun}) {
    SCOPED_TRACE(run.front());
    begin(run);
    const usage base = usageOf(pid_);
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      std::string head = "GET " + route_ + "held HTTP/1.1\r\nHost: x\r\nX-Fill: ";
      head += std::string(r.bytes > head.size() ? r.bytes - head.size() : 0, 'v');
      std::vector<Socket> held;
      for (int i = 0; i < r.connections; ++i) {
        held.push_back(test::dialLoopback(port()));
        if (r.bytes) sendWithin(held.back(), head, std::chrono::milliseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      usage during = usageOf(pid_);
      EXPECT_LT(during.rssKiB - base.rssKiB, memoryScale * 48 * 1024) << "resident memory grew";
      EXPECT_LE(during.descriptors - base.descriptors, 256 + 16) << "descriptors";
      expectPlainServed();
      held.clear();
      EXPECT_TRUE(eventually([&] { return usageOf(pid_).descriptors <= base.descriptors + 8; }))
          << usageOf(pid_).descriptors << " descriptors, " << base.descriptors << " before";
    }
    expectCleanEnd();
  }
}

// A chunk line or trailers that never end, from the client or from an
// upstream answer, end that exchange at the budget: nothing is buffered
// whole.
TEST_F(LocalServerBudget, EndlessChunkLinesAndTrailersEndTheExchange) {
  const std::string endless(32 << 20, 'a');
  std::string trailers;
  while (trailers.size() < endless.size()) trailers += "X-Trailer: 1\r\n";
  const std::string chunkedHead = "Transfer-Encoding: chunked\r\n\r\n";

  for (const auto& run : {relayRun, observerRun}) {
    SCOPED_TRACE(run.front());
    begin(run);
    const usage base = usageOf(pid_);
    RecordingUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string target = targetFor(upstream);
    const std::pair<std::string, std::string> requests[] = {
        {"a chunk line", "1;" + endless},
        {"trailers", "2\r\nok\r\n0\r\n" + trailers},
    };
    for (const auto& [name, body] : requests) {
      SCOPED_TRACE(name);
      Socket s = test::dialLoopback(port());
      // The reply is read while the rest is still being sent.
      std::thread sender([&] { sendWithin(s, bodyMethod() + target + " HTTP/1.1\r\nHost: x\r\n" + chunkedHead + body); });
      std::string reply;
      EXPECT_TRUE(readToEnd(s, &reply));
      sender.join();
      EXPECT_TRUE(hasPrefix(reply, "HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 200);
      EXPECT_LT(usageOf(pid_).rssKiB - base.rssKiB, memoryScale * 16 * 1024) << "resident memory grew";
    }
    if (route_.empty()) {
      // The relay reads answers too: a head, a chunk line and trailers that
      // never end.
      const std::pair<std::string, std::string> answers[] = {
          {"an answer head", "HTTP/1.1 200 OK\r\nX-Fill: " + endless},
          {"an answer's chunk line", "HTTP/1.1 200 OK\r\n" + chunkedHead + "1;" + endless},
          {"an answer's trailers", "HTTP/1.1 200 OK\r\n" + chunkedHead + "2\r\nok\r\n0\r\n" + trailers},
      };
      for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        RecordingUpstream endlessUpstream(answer);
        Socket s = test::dialLoopback(port());
        s.send("GET http://127.0.0.1:" + std::to_string(endlessUpstream.port()) + "/e HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string reply;
        EXPECT_TRUE(readToEnd(s, &reply));
        EXPECT_FALSE(hasSuffix(reply, "0\r\n\r\n")) << reply.substr(0, 200);
        EXPECT_LT(usageOf(pid_).rssKiB - base.rssKiB, memoryScale * 16 * 1024) << "resident memory grew";
      }
    }
    expectPlainServed();
    expectCleanEnd();
  }
}

// A client that leaves while the upstream has not answered ends its
// exchange: the relay's upstream connection closes, the observer's worker
// and its gateway transfer end.
TEST_F(LocalServerBudget, ExchangesEndWithTheirClients) {
  for (const auto& run : {relayRun, observerRun}) {
    SCOPED_TRACE(run.front());
    begin(run);
    const usage base = usageOf(pid_);
    RecordingUpstream silent;
    const int clients = 100;
    const std::string request =
        route_.empty() ? "GET http://127.0.0.1:" + std::to_string(silent.port()) + "/wait HTTP/1.1\r\nHost: x\r\n\r\n"
                       : "GET " + route_ + "slow.tar.gz HTTP/1.1\r\nHost: x\r\n\r\n";
    {
      std::vector<Socket> leaving;
      for (int i = 0; i < clients; ++i) {
        leaving.push_back(test::dialLoopback(port()));
        leaving.back().send(request);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (route_.empty()) {
      // (The upstream's accept queue may refuse some dials, which the
      // client's leaving ends too.)
      EXPECT_TRUE(eventually([&] { return silent.accepted() > 0 && silent.ended() == silent.accepted(); },
                             std::chrono::seconds(5)))
          << silent.ended() << " of " << silent.accepted() << " upstream connections ended";
    }
    EXPECT_TRUE(eventually([&] {
      usage now = usageOf(pid_);
      return now.descriptors <= base.descriptors + 8 && now.threads <= base.threads + 16;
    }, std::chrono::seconds(5)))
        << usageOf(pid_).descriptors << " descriptors (" << base.descriptors << " before), "
        << usageOf(pid_).threads << " threads (" << base.threads << " before)";
    expectPlainServed();
    expectCleanEnd();
  }
}

// A head of many fields and Connection tokens costs time linear in its
// bytes: a head far past the budget is refused at once, one within it is
// forwarded (the relay's upstream answers 200; the observer's gateway, a
// Python server, refuses more than 100 fields itself, and the observer
// passes on its answer), and a plain request beside four of them is
// answered at once.
TEST_F(LocalServerBudget, ManyFieldsCostLinearTime) {
  auto headOf = [](const std::string& target, int fields, int tokens, bool shortFields) {
    // The tokens in Connection fields of 100 each.
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < tokens; i += 100) {
      head += "Connection: keep-alive";
      for (int j = i; j < std::min(tokens, i + 100); ++j) head += format(",X-%d", j);
      head += "\r\n";
    }
    for (int i = 0; i < fields; ++i) head += shortFields ? std::string("a:1\r\n") : format("X-%d: v\r\n", i);
    return head + "\r\n";
  };
  struct row {
    std::string name;
    int fields, tokens;
    bool shortFields;
    std::string status;  // through the relay
  };
  const row rows[] = {
      {"30,000 fields and 40,000 tokens", 30000, 40000, false, "431"},
      {"fields and tokens within the budget", 3000, 2500, false, "200"},
      {"12,000 short fields", 12000, 0, true, "200"},
  };
  for (const auto& run : {relayRun, observerRun}) {
    SCOPED_TRACE(run.front());
    begin(run);
    RecordingUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string target = targetFor(upstream);
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      const std::string head = headOf(target, r.fields, r.tokens, r.shortFields);
      std::vector<std::thread> heavy;
      std::vector<std::string> statuses(4);
      for (int i = 0; i < 4; ++i) heavy.emplace_back([&, i] { statuses[i] = statusOf(port(), head); });
      expectPlainServed(std::chrono::seconds(3));
      for (auto& t : heavy) t.join();
      for (const std::string& status : statuses) {
        if (route_.empty() || r.status == "431") EXPECT_EQ(status, r.status);
        else EXPECT_NE(status, "closed") << "the client was not answered";
      }
    }
    expectCleanEnd();
  }
}

// What a strict server must refuse is refused, the same by both servers,
// and the connection closes: nothing of it, nor behind it, reaches the
// upstream. A body whose length cannot be known, a head without its one
// Host, or a chunk extension with a bare LF is 400; a coding besides the
// final chunked 501; a version other than HTTP/1.x 505.
TEST_F(LocalServerBudget, FramingAStrictServerRefusesIsRefused) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunkedSmuggled =
      format("%x\r\n", static_cast<long long>(smuggled.size())) + smuggled + "\r\n0\r\n\r\n";
  struct row {
    std::string name;
    std::string fields;  // after the request line
    std::string body;
    std::string status;
    std::string version = "HTTP/1.1";
    // A fault in the body is met after the head has gone on (the relay
    // passes bodies on as they come); the head's faults stop everything.
    bool inBody = false;
  };
  std::vector<row> rows;
  for (const char* coding : {"xchunked", "identity", "chunked, identity", "gzip", "chunked, chunked"}) {
    rows.push_back({std::string("Transfer-Encoding: ") + coding,
                    std::string("Host: x\r\nTransfer-Encoding: ") + coding + "\r\n", chunkedSmuggled,
                    "400 Bad Request"});
  }
  for (const char* coding : {"gzip, chunked", "identity, chunked"}) {
    rows.push_back({std::string("Transfer-Encoding: ") + coding,
                    std::string("Host: x\r\nTransfer-Encoding: ") + coding + "\r\n", chunkedSmuggled,
                    "501 Not Implemented"});
  }
  rows.push_back({"two Transfer-Encoding fields, gzip then chunked",
                  "Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedSmuggled,
                  "501 Not Implemented"});
  rows.push_back({"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled, "400 Bad Request",
                  "HTTP/1.0"});
  rows.push_back({"a bare LF in a chunk extension", "Host: x\r\nTransfer-Encoding: chunked\r\n",
                  "2;a=\"x\ny\"\r\nok\r\n0\r\n\r\n" + smuggled, "400 Bad Request", "HTTP/1.1", true});
  rows.push_back({"no Host", "X-A: 1\r\n", "", "400 Bad Request"});
  rows.push_back({"two Host fields", "Host: x\r\nHost: y\r\n", "", "400 Bad Request"});
  rows.push_back({"HTTP/2.0", "Host: x\r\n", "", "505 HTTP Version Not Supported", "HTTP/2.0"});
  for (const auto& run : {relayRun, observerRun}) {
    SCOPED_TRACE(run.front());
    begin(run);
    RecordingUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      const std::string target = targetFor(upstream) + (r.inBody ? "?body" : "?framing");
      Socket s = test::dialLoopback(port());
      s.send(bodyMethod() + target + " " + r.version + "\r\n" + r.fields + "\r\n" + r.body);
      std::string reply;
      EXPECT_TRUE(readToEnd(s, &reply));
      EXPECT_TRUE(hasPrefix(reply, "HTTP/1.1 " + r.status + "\r\n")) << reply;
      EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    }
    expectPlainServed();
    expectCleanEnd();
    EXPECT_FALSE(contains(upstream.received(), "?framing")) << upstream.received();
    EXPECT_FALSE(contains(upstream.received(), "smuggled")) << upstream.received();
    EXPECT_FALSE(contains(upstream.received(), "0\r\n\r\n")) << "a body the client did not finish was ended";
    for (const auto& logged : svc_.requests()) {
      EXPECT_FALSE(contains(logged.path, "smuggled")) << logged.path;
      EXPECT_FALSE(contains(logged.path, "framing")) << logged.path;
    }
  }
}

// What a peer sends after its head costs what the pool allows: 255
// connections each holding all but the last byte of a 1 MiB body, and eight
// clients that send a 1 MiB body and leave, again and again. Resident
// memory stays within a few MiB, and the plain request is served beside
// them: at once beside the held bodies, behind the flood's queue of new
// connections beside the flood.
TEST_F(LocalServerBudget, HeldBodiesAndBodyFloodsAreBounded) {
  const size_t bodySize = 1 << 20;
  const std::string body(bodySize - 1, 'b');
  for (const auto& run : {relayRun, observerRun}) {
    SCOPED_TRACE(run.front());
    begin(run);
    // The relay passes bodies on: the held ones to an upstream that takes
    // none of them, the others to one that takes them all.
    IdleUpstream stuck(IdleUpstream::kind::nonReading);
    IdleUpstream sink(IdleUpstream::kind::sink);
    auto headTo = [&](const IdleUpstream& upstream) {
      const std::string target = route_.empty() ? "http://127.0.0.1:" + std::to_string(upstream.port()) + "/up"
                                                : route_ + "v20.0.0/node.tar.gz";
      return bodyMethod() + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bodySize) +
             "\r\n\r\n";
    };
    const usage base = usageOf(pid_);
    {
      SCOPED_TRACE("held bodies");
      std::vector<Socket> held;
      for (int i = 0; i < 255; ++i) held.push_back(test::dialLoopback(port()));
      sendToEach(held, headTo(stuck) + body, std::chrono::seconds(3));
      // Their buffers come from the 4 MiB pool (each at least a few KiB).
      EXPECT_LT(usageOf(pid_).rssKiB - base.rssKiB, memoryScale * 12 * 1024) << "resident memory grew";
      expectPlainServedAtOnce();
    }
    EXPECT_TRUE(eventually([&] { return usageOf(pid_).descriptors <= base.descriptors + 8; }))
        << usageOf(pid_).descriptors << " descriptors, " << base.descriptors << " before";
    {
      SCOPED_TRACE("bodies sent by clients that leave");
      std::atomic<bool> stop{false};
      std::atomic<int> sent{0};
      const std::string request = headTo(sink) + body + "b";
      std::vector<std::thread> flood;
      for (int i = 0; i < 8; ++i) {
        flood.emplace_back([&] {
          while (!stop) {
            Socket s = test::dialLoopback(port());
            sendWithin(s, request, std::chrono::milliseconds(500));
            ++sent;
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      long peak = 0;
      for (int i = 0; i < 4; ++i) {
        // Thousands of new connections a second queue up ahead of it, and
        // the relay's thread is busy with every one of them: it waits 1.5 to
        // 3 s on an idle machine, over 6 s where other tests load it; a
        // server that serves nothing beside the flood never answers.
        expectPlainServed(std::chrono::seconds(12 * timeScale));
        peak = std::max(peak, usageOf(pid_).rssKiB - base.rssKiB);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      stop = true;
      for (auto& t : flood) t.join();
      EXPECT_GT(sent.load(), 8) << "the flood did not run";
      EXPECT_LT(peak, memoryScale * 24 * 1024) << "resident memory grew";
    }
    expectCleanEnd();
  }
}

// Clients that ask for a body that never ends and read nothing hold their
// own exchange only: the plain request is served within a second beside
// 250 of them, and what they hold stays bounded.
TEST_F(LocalServerBudget, NonReadersHoldNoSharedWorker) {
  for (const auto& run : {relayRun, observerRun}) {
    SCOPED_TRACE(run.front());
    begin(run);
    IdleUpstream endless(IdleUpstream::kind::endless);
    const std::string request =
        "GET " + (route_.empty() ? "http://127.0.0.1:" + std::to_string(endless.port()) + "/big"
                                 : route_ + "endless.tar.gz") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const usage base = usageOf(pid_);
    std::vector<Socket> nonReaders;
    for (int i = 0; i < 250; ++i) {
      nonReaders.push_back(dialNonReader(port()));
      nonReaders.back().send(request);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    expectPlainServedAtOnce();
    usage during = usageOf(pid_);
    // The observer's exchanges each hold a TLS connection to the gateway
    // and a thread besides their buffer.
    const long perExchangeKiB = route_.empty() ? 16 : 256;
    EXPECT_LT(during.rssKiB - base.rssKiB, memoryScale * (8 * 1024 + 250 * perExchangeKiB)) << "resident memory grew";
    nonReaders.clear();
    EXPECT_TRUE(eventually([&] {
      usage now = usageOf(pid_);
      return now.descriptors <= base.descriptors + 8 && now.threads <= base.threads + 16;
    })) << usageOf(pid_).descriptors << " descriptors (" << base.descriptors << " before), " << usageOf(pid_).threads
        << " threads (" << base.threads << " before)";
    expectCleanEnd();
  }
}

// An answer that comes a byte a second reaches the client as it comes: its
// first byte within a second, not when the answer is whole.
TEST_F(LocalServerBudget, AnAnswerReachesTheClientAsItComes) {
  TestServer dripping([](Socket& s) {
    s.receiveUntil("\r\n\r\n");
    s.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    for (char c : std::string("abcd")) {
      s.send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  for (const auto& run : {relayRun, observerRun}) {
    SCOPED_TRACE(run.front());
    begin(run);
    Socket s = test::dialLoopback(port());
    const std::string target =
        route_.empty() ? "http://127.0.0.1:" + std::to_string(dripping.port()) + "/drip" : route_ + "drip.tar.gz";
    s.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = s.receiveUntil("\r\n\r\n");
    auto headAt = Clock::now();
    ASSERT_TRUE(hasPrefix(head, "HTTP/1.1 200 OK\r\n")) << head;
    // The observer frames an answer of unknown length as chunks.
    std::string first = s.receiveUntil("a");
    EXPECT_TRUE(hasSuffix(first, "a")) << first;
    EXPECT_LT(Clock::now() - headAt, std::chrono::milliseconds(1000)) << "the first byte waited";
    expectCleanEnd();
  }
}

// A client's leaving is seen in every phase, whatever it sent before: 20
// clients that send a request and one byte more and leave, 100 that leave
// in the middle of a body the upstream does not take, and 16 that reset
// the connection while the relay waits to pass their body on, end their
// exchanges within about a second.
TEST_F(LocalServerBudget, ClientsThatLeaveAreSeenInEveryPhase) {
  for (const auto& run : {relayRun, observerRun}) {
    SCOPED_TRACE(run.front());
    begin(run);
    const usage base = usageOf(pid_);
    RecordingUpstream silent;
    auto settled = [&] {
      return eventually(
          [&] {
            usage now = usageOf(pid_);
            return now.descriptors <= base.descriptors + 8 && now.threads <= base.threads + 16;
          },
          std::chrono::seconds(3));
    };
    {
      SCOPED_TRACE("a request and one more byte");
      const std::string request =
          "GET " + (route_.empty() ? "http://127.0.0.1:" + std::to_string(silent.port()) + "/wait"
                                   : route_ + "slow.tar.gz") + " HTTP/1.1\r\nHost: x\r\n\r\n";
      {
        std::vector<Socket> leaving;
        for (int i = 0; i < 20; ++i) {
          leaving.push_back(test::dialLoopback(port()));
          leaving.back().send(request);
        }
        // The byte comes once the head has been read: it waits unread.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const Socket& s : leaving) s.send("G");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      if (route_.empty()) {
        // A client the relay reached only after it had left may get no
        // upstream at all; every upstream connection made ends.
        EXPECT_TRUE(eventually([&] { return silent.accepted() > 0 && silent.ended() == silent.accepted(); },
                               std::chrono::seconds(3)))
            << silent.ended() << " of " << silent.accepted() << " upstream connections ended";
        EXPECT_LE(silent.accepted(), 20);
      }
      EXPECT_TRUE(settled()) << usageOf(pid_).descriptors << " descriptors (" << base.descriptors << " before), "
                             << usageOf(pid_).threads << " threads (" << base.threads << " before)";
    }
    if (route_.empty()) {
      SCOPED_TRACE("in the middle of a body");
      IdleUpstream nonReading(IdleUpstream::kind::nonReading);
      {
        std::vector<Socket> leaving;
        for (int i = 0; i < 100; ++i) leaving.push_back(test::dialLoopback(port()));
        sendToEach(leaving,
                   "POST http://127.0.0.1:" + std::to_string(nonReading.port()) +
                       "/up HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" + std::string(200 * 1024, 'u'),
                   std::chrono::seconds(2));
      }
      EXPECT_TRUE(settled()) << usageOf(pid_).descriptors << " descriptors (" << base.descriptors << " before)";
      // Clients that send more than the way to the upstream holds, so that
      // the relay waits to write while they leave, resetting the connection
      // as a process that is killed does.
      {
        std::vector<Socket> leaving;
        for (int i = 0; i < 16; ++i) leaving.push_back(test::dialLoopback(port()));
        sendToEach(leaving,
                   "POST http://127.0.0.1:" + std::to_string(nonReading.port()) +
                       "/up HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n" +
                       std::string(8 << 20, 'u'),
                   std::chrono::seconds(2));
        for (const Socket& s : leaving) {
          linger reset{1, 0};
          ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
      }
      EXPECT_TRUE(settled()) << usageOf(pid_).descriptors << " descriptors (" << base.descriptors << " before)";
    }
    expectPlainServed();
    expectCleanEnd();
  }
}

// The observer forwards the rest of the path byte for byte: dot segments
// reach the gateway as sent.
TEST_F(LocalServerBudget, ObserverForwardsDotSegmentsAsReceived) {
  begin(observerRun);
  statusOf(port(), "GET " + route_ + "../../_tw/big/10 HTTP/1.1\r\nHost: x\r\n\r\n");
  expectCleanEnd();
  bool seen = false;
  for (const auto& logged : svc_.requests()) {
    EXPECT_NE(logged.path, "/_tw/big/10");
    seen = seen || logged.path == "/dist/../../_tw/big/10";
  }
  EXPECT_TRUE(seen) << "the gateway did not see the path as sent";
}

// Whether this machine lets a test make a user, network and mount namespace
// of its own.
bool namespacesAvailable() {
  if (::access("/usr/bin/unshare", X_OK) != 0) return false;
  test::ProcessRun probe = test::runProgramIn("/", "/usr/bin/unshare", {"-U", "-r", "-n", "-m", "/bin/true"},
                                              {"PATH=/usr/bin:/bin"});
  return probe.exitCode == 0;
}

// Lookups by name, against a resolver that never answers, in a namespace
// of its own (tests/fixtures/relay_lookups.py drives the run there): many
// connections asking for one name make one lookup; a client gone during
// its lookup is let go; 240 requests for names that never resolve, from
// one client, delay neither the tool's request nor its tunnel for a name
// that resolves at once; a lookup ends at its own limit; and the run ends
// at once however many lookups are still out.
TEST(LocalServerLookups, OneClientsLookupsDelayNoOther) {
  if (!namespacesAvailable()) GTEST_SKIP() << "unshare cannot make a user, network and mount namespace here";
  const testing::TestCertificates& certs = testing::testCertificates();
  ASSERT_TRUE(certs.error.empty()) << certs.error;
  test::JvmWorkspace ws;
  ws.write("Tarnwick/service.json", "{\n  \"schema_version\": 1,\n  \"listen\": \":5443\",\n  \"admin\": \":5003\"\n}\n");
  ws.write("bin/mvn", budgetWaitingTool, 0755);
  const std::string out = ws.path("lookups.json");
  test::ProcessRun run = test::runProgramIn(
      ws.project(), "/usr/bin/unshare",
      {"-U", "-r", "-n", "-m", "python3", std::string(TW_FIXTURES_DIR) + "/relay_lookups.py", "--tw-cli",
       TW_CLI_BINARY, "--project", ws.project(), "--fake-tarnwick", std::string(TW_FIXTURES_DIR) + "/fake_tarnwick.py",
       "--cert", certs.certFile, "--key", certs.keyFile, "--out", out},
      ws.env({"SSL_CERT_FILE=" + certs.caFile, "BUDGET_STATE=" + ws.path("state"), "BUDGET_DONE=" + ws.path("done"),
              "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"},
             ws.path("bin") + ":/usr/bin:/bin"));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  auto text = test::readFile(out);
  ASSERT_TRUE(text) << run.err;
  auto doc = json::parse(*text);
  ASSERT_TRUE(doc.ok()) << *text;
  SCOPED_TRACE(*text);
  auto number = [&](const json::Value& v, const char* key) { return v.find(key) ? v.find(key)->asInt() : -1; };
  const long baseThreads = number(*doc, "base_threads");
  const long baseSockets = number(*doc, "base_sockets");
  ASSERT_GT(baseThreads, 0);

  const json::Value* one = doc->find("one_name");
  ASSERT_TRUE(one);
  // One lookup thread for the name (a second for the request timed
  // beside), one query each for its A and AAAA records.
  EXPECT_LE(number(*one, "threads"), baseThreads + 3);
  EXPECT_GE(number(*one, "queries"), 1);
  EXPECT_LE(number(*one, "queries"), 2);
  // Of the connections, only the one timed beside is left.
  EXPECT_EQ(number(*doc, "one_name_left_sockets"), baseSockets + 1);

  const json::Value* many = doc->find("many_names");
  ASSERT_TRUE(many);
  EXPECT_EQ(number(*many, "queries"), 240) << "a lookup waited behind another";
  EXPECT_LE(number(*many, "threads"), baseThreads + 2 + 240 + 2);
  for (const char* key : {"quick_get", "quick_connect"}) {
    SCOPED_TRACE(key);
    const json::Value* reply = many->find(key);
    ASSERT_TRUE(reply && reply->isArray() && reply->size() == 3);
    EXPECT_EQ(reply->items()[0].asString(), "200");
    EXPECT_LT(reply->items()[1].asDouble(), 1.0) << "the tool's request waited";
    EXPECT_EQ(reply->items()[2].asString(), "quick");
  }
  EXPECT_EQ(number(*doc, "many_names_left_sockets"), baseSockets + 1);

  const json::Value* limit = doc->find("limit");
  ASSERT_TRUE(limit && limit->isArray() && limit->size() == 2);
  EXPECT_EQ(limit->items()[0].asString(), "502");
  EXPECT_GT(limit->items()[1].asDouble(), 9.0);
  EXPECT_LT(limit->items()[1].asDouble(), 14.0);

  EXPECT_EQ(number(*doc, "exit_code"), 0);
  EXPECT_LT(doc->find("end_seconds")->asDouble(), 2.0) << "the run waited for its lookups";
  EXPECT_EQ(doc->find("stderr")->asString().find("terminate called"), std::string::npos);
}

}  // namespace
}  // namespace tw
