/*
 * Runs a loopback HTTP server whose constructor binds an ephemeral port and starts an accept
 * thread. That thread polls the listening socket and hands each accepted connection to its own
 * worker thread. The worker reads one request head and body, logs it, looks up the handler by path
 * and passes it a Conn to write the response. stop() sets the stopping flag, unblocks sockets,
 * gates and sleeps, then joins every thread. The route table, request log, worker list, open
 * sockets and gates are all guarded by the server's single mutex.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tw::test {

void Gate::open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }
  // Notifying after the lock is released keeps woken waiters from blocking at once on the mutex.
  cv_.notify_all();
}

bool Gate::isOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

bool Conn::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; short writes
    // loop until the view is drained.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::head(int code, const std::string& reason, std::int64_t contentLength,
                const std::vector<std::string>& extraHeaders) {
  // An empty reason gives a bare status line such as "HTTP/1.1 204".
  std::string text = "HTTP/1.1 " + std::to_string(code) + (reason.empty() ? "" : " " + reason) + "\r\n";
  if (contentLength >= 0) text += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  for (const auto& h : extraHeaders) text += h + "\r\n";
  // Each connection carries exactly one request, and serve closes it after the handler returns.
  text += "Connection: close\r\n\r\n";
  return send(text);
}

bool Conn::respond(int code, const std::string& reason, const std::string& body,
                   const std::vector<std::string>& extraHeaders) {
  return head(code, reason, static_cast<std::int64_t>(body.size()), extraHeaders) && send(body);
}

bool Conn::wait(Gate& gate) {
  std::unique_lock<std::mutex> lock(gate.mu_);
  // released_ is set by stop() or by gate() after stopping; the result is open_, so a gate opened
  // before stop still reports true.
  gate.cv_.wait(lock, [&] { return gate.open_ || gate.released_; });
  return gate.open_;
}

bool Conn::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(server_->mu_);
  // wait_for returns the predicate, true once stopping, so the negation is true only when the full
  // duration elapsed.
  return !server_->stopCv_.wait_for(lock, d, [&] { return server_->stopping_; });
}

TestServer::TestServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the chosen port back.
  addr.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Makes repeat calls, including the one from the destructor, no-ops.
    if (stopping_) return;
    stopping_ = true;
    // shutdown rather than close, because each worker owns its fd and closes it; this unblocks any
    // recv or send in progress.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& g : gates_) {
      std::lock_guard<std::mutex> gl(g->mu_);
      g->released_ = true;
      g->cv_.notify_all();
    }
  }
  stopCv_.notify_all();
  // The accept thread is joined before workers_ is taken, so no worker can be added after the
  // swap.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Joining happens outside the lock because each worker takes mu_ during its own cleanup.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
}

void TestServer::route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // A later call for the same path replaces the handler; matching is on the path without its
  // query.
  routes_[path] = std::move(handler);
}

std::string TestServer::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

int TestServer::hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts logged requests with exactly this path, whatever their query.
  return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const HTTPRequest& r) { return r.path == path; }));
}

std::vector<HTTPRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::shared_ptr<Gate> TestServer::gate() {
  auto g = std::make_shared<Gate>();
  std::lock_guard<std::mutex> lock(mu_);
  // A gate made after stop is already released, so waiting on it returns false at once.
  if (stopping_) g->released_ = true;
  gates_.push_back(g);
  return g;
}

void TestServer::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout bounds how long the loop takes to notice stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Rechecked under the lock so no fd joins openFds_ after stop has shut them down.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  std::string data;
  char buf[8192];
  size_t headerEnd;
  // If the peer closes before the blank line, nothing is logged or answered.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (headerEnd != std::string::npos) {
    HTTPRequest req;
    std::string headText = data.substr(0, headerEnd);
    size_t lineEnd = headText.find("\r\n");
    std::string requestLine = headText.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    // For "GET /f?x=1 HTTP/1.1": sp1 is 3, sp2 is 10, target "/f?x=1", path "/f".
    size_t sp2 = requestLine.find(' ', sp1 + 1);
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    size_t length = 0;
    std::string lower = headText;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading CRLF skips the request line, and 17 is the length of the search string; without
    // the header, length stays 0.
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
    req.body = data.substr(headerEnd + 4);
    // Stops early if the peer closes; bytes beyond the length stay in the body.
    while (req.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Logged before the handler runs, so hits counts requests still in flight; the handler is
      // copied so it runs without mu_ held.
      log_.push_back(req);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) handler = it->second;
    }
    Conn conn(this, fd);
    if (handler) handler(req, conn);
    else conn.respond(404, "Not Found", "not found\n");
  }
  ::shutdown(fd, SHUT_WR);
  std::lock_guard<std::mutex> lock(mu_);
  // Removed before close so stop cannot shut down a reused descriptor number.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

// Binding port 0 and closing leaves a freshly chosen port with no listener.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string testBytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low 8 bits of a xorshift state seeded from seed, so equal seeds give equal
    // bytes.
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

Handler serveBody(std::string body, std::vector<std::string> extraHeaders) {
  return [body, extraHeaders](const HTTPRequest&, Conn& c) { c.respond(200, "OK", body, extraHeaders); };
}

Handler serveStatus(int code, std::string reason, std::string body) {
  return [=](const HTTPRequest&, Conn& c) { c.respond(code, reason, body); };
}

Handler serveSlowly(std::string body, std::size_t chunk, std::chrono::milliseconds tick) {
  return [=](const HTTPRequest&, Conn& c) {
    if (!c.head(200, "OK", static_cast<std::int64_t>(body.size()))) return;
    for (std::size_t off = 0; off < body.size(); off += chunk) {
      if (!c.send(std::string_view(body).substr(off, chunk))) return;
      // No sleep follows the last chunk: body 10, chunk 4 sends 0–3, sleeps, 4–7, sleeps, then
      // 8–9.
      if (off + chunk < body.size() && !c.sleepFor(tick)) return;
    }
  };
}

Handler serveGated(std::string body, std::size_t sent, std::shared_ptr<Gate> gate) {
  return [=](const HTTPRequest&, Conn& c) {
    if (!c.head(200, "OK", static_cast<std::int64_t>(body.size()))) return;
    if (sent > 0 && !c.send(std::string_view(body).substr(0, sent))) return;
    // If the server stops first the rest is never sent and serve closes the connection.
    if (!c.wait(*gate)) return;
    c.send(std::string_view(body).substr(sent));
  };
}

Handler serveTruncated(std::string body, std::size_t sent) {
  return [=](const HTTPRequest&, Conn& c) {
    if (!c.head(200, "OK", static_cast<std::int64_t>(body.size()))) return;
    // serve then closes the socket, so the client gets fewer bytes than Content-Length promised.
    c.send(std::string_view(body).substr(0, sent));
  };
}

Handler serveAfter(std::shared_ptr<Gate> gate, Handler then) {
  return [=](const HTTPRequest& r, Conn& c) {
    // When the server stops before the gate opens, the connection closes with no response at all.
    if (c.wait(*gate)) then(r, c);
  };
}

}  // namespace tw::test
