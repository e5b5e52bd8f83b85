// Raw sockets for the tests of the local servers: a client that sends and
// reads bytes as they are, and a TCP server on an ephemeral loopback port
// that hands each connection to a function on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tw::test {

// A connected or listening descriptor closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Socket() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  void send(const std::string& data) const {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reads until `want` bytes arrived, the peer closed, or 5 s passed.
  std::string receive(size_t want) const {
    std::string out;
    char buf[4096];
    while (out.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::string receiveUntil(const std::string& marker) const {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out += c;
    }
    return out;
  }
  // True when the peer has closed (EOF or reset) within 5 s.
  bool closedByPeer() const {
    char buf[256];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline Socket dialLoopback(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = loopbackAddress(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
  return s;
}

inline int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A TCP server on an ephemeral loopback port; each connection is handed to
// `serve` on a thread of its own. Counts connections that reached their end.
class TestServer {
 public:
  explicit TestServer(std::function<void(Socket&)> serve) : serve_(std::move(serve)) {
    listener_ = Socket(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopbackAddress(0);
    ::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.fd(), 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_.fd(), nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        workers_.emplace_back([this, fd] {
          Socket s(fd);
          serve_(s);
          ++finished_;
        });
      }
    });
  }
  ~TestServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ::shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }
  int finished() const { return finished_; }

 private:
  std::function<void(Socket&)> serve_;
  Socket listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::atomic<int> finished_{0};
};

}  // namespace tw::test
