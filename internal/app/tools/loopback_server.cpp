#include "app/tools/loopback_server.h"

#include "platform/format.h"
#include "platform/thread.h"

namespace tw::loopback {

std::string plainReply(unsigned code, std::string_view message) {
  std::string body(message);
  body += '\n';
  return format("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                "Content-Length: %d\r\n\r\n%s",
                static_cast<int>(code), std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code))),
                static_cast<int>(body.size()), body);
}

std::string malformedReply(unsigned code) {
  std::string text = format("%d %s", static_cast<int>(code),
                            std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code))));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

bool isMalformedHead(const error_code& ec) {
  static const auto& httpCategory = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == httpCategory && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

asio::awaitable<void> writeAll(beast::tcp_stream& stream, std::string data, error_code& ec) {
  co_await asio::async_write(stream, asio::buffer(data), redirect(ec));
}

server::server() : acceptor_(io_) {}

server::~server() { close(); }

Error server::listen() {
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor_.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return errorf("listen tcp 127.0.0.1:0: %s", ec.message());
  }
  address_ = "127.0.0.1:" + std::to_string(local.port());
  return Error();
}

Error server::start(connectionHandler handler) {
  handler_ = std::move(handler);
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  auto thread = startThread([this] { run(); });
  if (!thread) return thread.error();
  thread_ = std::move(*thread);
  return Error();
}

// A connection's coroutine that throws ends that coroutine alone (co_spawn
// hands the exception to its completion, which drops it). An exception
// thrown by a completion handler instead leaves io_context::run(), which may
// be called again: the handler's operation and the coroutine waiting on it
// are gone, and every other connection goes on.
void server::run() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
    }
  }
}

void server::close() {
  std::call_once(once_, [this] {
    if (!thread_.joinable()) {
      sweep();
      return;
    }
    asio::post(io_, [this] { sweep(); });
    thread_.join();
  });
}

void server::shutdown() {
  asio::post(io_, [this] {
    if (!closed_) sweep();
  });
}

void server::closeListener() {
  error_code ignored;
  acceptor_.close(ignored);
}

void server::sweep() {
  closed_ = true;
  closeListener();
  auto pending = closers_;
  for (auto& [id, closer] : pending) closer();
}

asio::awaitable<void> server::acceptLoop() {
  for (;;) {
    tcp::socket socket(io_);
    error_code ec;
    co_await acceptor_.async_accept(socket, redirect(ec));
    if (closed_ || !acceptor_.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause briefly instead of spinning.
      asio::steady_timer pause(io_, std::chrono::milliseconds(20));
      co_await pause.async_wait(redirect(ec));
      continue;
    }
    // Whatever a connection's coroutine meets ends that connection only.
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    asio::co_spawn(io_, handler_(stream), [stream](std::exception_ptr failed) {
      if (failed) stream->close();
    });
  }
}

server::Registration::Registration(server& owner, std::function<void()> closer) : owner_(owner) {
  if (owner.closed_) {
    closer();
    return;
  }
  id_ = ++owner.nextCloser_;
  owner.closers_.emplace(id_, std::move(closer));
}

server::Registration::~Registration() {
  if (id_) owner_.closers_.erase(id_);
}

}  // namespace tw::loopback
