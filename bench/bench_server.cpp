// The origin of the download benchmark: a small HTTP/1.1 server on
// 127.0.0.1 that answers as nginx does for static files, and can send the
// same files in chunks of a chosen size.
//
//   GET /NAME                      the file NAME of the root folder, with a
//                                  Content-Length, sent with sendfile(2)
//   GET /chunked/SIZE/NAME         the same file as a chunked answer whose
//                                  chunks hold SIZE bytes (the last fewer),
//                                  framed in blocks of about 256 KiB so the
//                                  server stays cheap at 1-byte chunks
//   GET /route/...                 the same answers under a second prefix
//                                  (the service's route in the plan)
//   GET /plan/PATH/api/skeinroute/plan
//                                  a plan, ready, whose route is /route/PATH
//
// Connections are kept alive; each has a thread of its own, at most 64 at
// once, and a request head of at most 16 KiB. GET and POST are answered
// alike (a POST's body is dropped).
//
// Usage: bench-server ROOT PORTFILE   (listens on an ephemeral port and
//        writes it to PORTFILE; runs until killed)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string root;
std::atomic<int> live{0};
constexpr int maxConnections = 64;
constexpr size_t maxHead = 16 * 1024;
constexpr size_t frameBlock = 256 * 1024;

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sendText(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

bool answerStatus(int fd, int code, const char* reason) {
  std::string body = std::string(reason) + "\n";
  return sendText(fd, "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: text/plain\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A name inside the root: no "..", no empty element.
bool safeName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool sendFile(int fd, std::string_view name, size_t chunk) {
  if (!safeName(name)) return answerStatus(fd, 404, "Not Found");
  int file = ::open((root + "/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return answerStatus(fd, 404, "Not Found");
  struct stat st;
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(file);
    return answerStatus(fd, 404, "Not Found");
  }
  size_t size = static_cast<size_t>(st.st_size);
  bool ok;
  if (chunk == 0) {
    ok = sendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n");
    off_t offset = 0;
    while (ok && static_cast<size_t>(offset) < size) {
      ssize_t n = ::sendfile(fd, file, &offset, size - static_cast<size_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
    }
  } else {
    ok = sendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string in(std::max(chunk, frameBlock), '\0');
    std::string out;
    out.reserve(in.size() * 2 + 64);
    size_t sent = 0;
    while (ok && sent < size) {
      // Read whole chunks (a multiple of `chunk`), frame them, send them.
      size_t want = std::min(size - sent, in.size() / chunk * chunk);
      size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(file, in.data() + got, want - got, static_cast<off_t>(sent + got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got != want) {
        ok = false;
        break;
      }
      out.clear();
      char line[32];
      for (size_t at = 0; at < got; at += chunk) {
        size_t n = std::min(chunk, got - at);
        int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
        out.append(line, static_cast<size_t>(len));
        out.append(in.data() + at, n);
        out.append("\r\n", 2);
      }
      ok = sendText(fd, out);
      sent += got;
    }
    if (ok) ok = sendText(fd, "0\r\n\r\n");
  }
  ::close(file);
  return ok;
}

bool answer(int fd, std::string_view path) {
  if (path.starts_with("/route/")) path.remove_prefix(6);
  constexpr std::string_view planSuffix = "/api/skeinroute/plan";
  if (path.starts_with("/plan/") && path.ends_with(planSuffix)) {
    std::string_view route = path.substr(5, path.size() - 5 - planSuffix.size());
    std::string body = "{\"supported\":true,\"ready\":true,\"strategy\":\"race\",\"candidates\":[{\"type\":\"origin\","
                       "\"url\":\"\"},{\"type\":\"admin_proxy\",\"url\":\"/route" +
                       std::string(route) + "\"}]}";
    return sendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  if (path.starts_with("/chunked/")) {
    path.remove_prefix(9);
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) return answerStatus(fd, 404, "Not Found");
    size_t chunk = std::strtoul(std::string(path.substr(0, slash)).c_str(), nullptr, 10);
    if (chunk == 0 || chunk > (16u << 20)) return answerStatus(fd, 400, "Bad Request");
    return sendFile(fd, path.substr(slash + 1), chunk);
  }
  return sendFile(fd, path.substr(1), 0);
}

// One more read into `buf`; false when the client has gone.
bool receiveMore(int fd, std::string& buf) {
  char block[4096];
  for (;;) {
    ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(block, static_cast<size_t>(n));
    return true;
  }
}

void serve(int fd) {
  std::string buf;
  for (;;) {
    size_t end;
    bool open = true;
    while (open && (end = buf.find("\r\n\r\n")) == std::string::npos) open = buf.size() <= maxHead && receiveMore(fd, buf);
    if (!open) break;
    std::string_view head(buf.data(), end);
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : head.find(' ', sp1 + 1);
    // Copies: reading the body may move the buffer.
    std::string method(head.substr(0, sp1));
    std::string target(sp2 == std::string_view::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1));
    // A request body (the plan's POST) is read and dropped.
    size_t bodyLength = 0;
    for (std::string_view name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      if (size_t at = head.find(name); at != std::string_view::npos)
        bodyLength = std::strtoul(std::string(head.substr(at + name.size(), 20)).c_str(), nullptr, 10);
    }
    if (bodyLength > maxHead) break;
    while (open && buf.size() < end + 4 + bodyLength) open = receiveMore(fd, buf);
    if (!open) break;
    bool ok;
    if (target.empty() || (method != "GET" && method != "POST")) {
      ok = answerStatus(fd, 405, "Method Not Allowed");
    } else {
      ok = answer(fd, std::string_view(target).substr(0, target.find('?')));
    }
    buf.erase(0, end + 4 + bodyLength);
    if (!ok) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-server ROOT PORTFILE\n");
    return 2;
  }
  root = argv[1];
  // sendfile(2) to a client that left raises SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("bench-server: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  {
    std::ofstream(std::string(argv[2]) + ".tmp") << ntohs(addr.sin_port) << "\n";
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
  }
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (live.load() >= maxConnections) {
      ::close(fd);
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++live;
    std::thread([fd] {
      serve(fd);
      --live;
    }).detach();
  }
}
