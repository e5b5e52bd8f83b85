// A small HTTP/1.1 origin for the download tests, on 127.0.0.1 with an
// ephemeral port. Each path has a handler that writes the raw response, so a
// test can send slowly, stall on a gate, cut a body short or answer with any
// status; every request is logged per path. Gates make timing deterministic:
// a handler waits on a gate until the test opens it (or the server stops).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

class Gate {
 public:
  void open();
  bool isOpen();

 private:
  friend class Conn;
  friend class TestServer;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool released_ = false;  // the server is stopping
};

struct HTTPRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::string body;
};

class TestServer;

class Conn {
 public:
  // Raw bytes; false once the client has gone away.
  bool send(std::string_view data);
  // Status line and headers; a length of -1 sends no Content-Length.
  bool head(int code, const std::string& reason, std::int64_t contentLength,
            const std::vector<std::string>& extraHeaders = {});
  bool respond(int code, const std::string& reason, const std::string& body,
               const std::vector<std::string>& extraHeaders = {});
  // Waits until the gate opens; false when the server stops first.
  bool wait(Gate& gate);
  // Sleeps; false when the server stops first.
  bool sleepFor(std::chrono::milliseconds d);

 private:
  friend class TestServer;
  Conn(TestServer* server, int fd) : server_(server), fd_(fd) {}
  TestServer* server_;
  int fd_;
};

using Handler = std::function<void(const HTTPRequest&, Conn&)>;

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void route(const std::string& path, Handler handler);
  std::string url(const std::string& target = "") const;
  int port() const { return port_; }
  int hits(const std::string& path) const;
  std::vector<HTTPRequest> requests() const;
  std::shared_ptr<Gate> gate();
  void stop();

 private:
  friend class Conn;
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<std::string, Handler> routes_;
  std::vector<HTTPRequest> log_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort();

// Deterministic test bytes.
std::string testBytes(std::size_t n, unsigned seed = 1);

// Handlers for the usual answers.
Handler serveBody(std::string body, std::vector<std::string> extraHeaders = {});
Handler serveStatus(int code, std::string reason, std::string body = "");
// Sends `chunk` bytes every `tick` until the body is out.
Handler serveSlowly(std::string body, std::size_t chunk, std::chrono::milliseconds tick);
// Declares the whole length, sends `sent` bytes, then waits on `gate` before
// sending the rest.
Handler serveGated(std::string body, std::size_t sent, std::shared_ptr<Gate> gate);
// Declares the whole length, sends `sent` bytes and closes the connection.
Handler serveTruncated(std::string body, std::size_t sent);
// Waits on `gate` before sending anything at all.
Handler serveAfter(std::shared_ptr<Gate> gate, Handler then);

}  // namespace tw::test
