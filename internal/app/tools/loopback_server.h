// The frame of the program's per-command local servers (the loopback relay
// and the mise download observer): one listener on 127.0.0.1, one io_context
// run by one thread of its own, and a close that tears down every socket,
// dial and timer still in use.
//
// Every coroutine of a server runs on the server's thread, so a server's own
// state needs no lock. A coroutine that holds sockets or timers keeps a
// Registration alive whose closer the close sweep runs.
//
// This header pulls in Boost.Asio and Beast; only the servers' own
// translation units include it.
#pragma once

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "app/tools/package_loopback.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tw::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using streamPtr = std::shared_ptr<beast::tcp_stream>;

// Time allowed for reading a request head.
inline constexpr auto headerReadLimit = std::chrono::seconds(10);
// Request heads up to 1 MiB, with the slack an HTTP server usually allows.
inline constexpr std::uint32_t maxHeaderBytes = (1u << 20) + 4096;

inline auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The plain-text error reply: the status, and the message with a line feed.
std::string plainReply(unsigned code, std::string_view message);

// What a server answers to a request head it cannot read; the connection
// closes afterwards.
std::string malformedReply(unsigned code);

// The header fields of a Beast message, names in canonical form.
template <class Fields>
http::Headers headersOf(const Fields& fields);

asio::awaitable<void> writeAll(beast::tcp_stream& stream, std::string data, error_code& ec);

// One parse step of readParsed: feeds what `buffer` holds to `parser` and
// consumes what it took. Beast's field table throws std::length_error for a
// header field whose name or value is 64 KiB or more; here that is
// header_limit.
template <bool isRequest>
void parseBuffered(beast::flat_buffer& buffer, bhttp::basic_parser<isRequest>& parser, error_code& ec) {
  try {
    buffer.consume(parser.put(buffer.data(), ec));
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  }
}

// How much of a message readParsed reads.
enum class readPart { head, message };

// Reads from `stream` into `parser` until the head is complete or, for
// readPart::message, until the message is done or a buffer body's buffer is
// full (need_buffer). Every request head, body and upstream answer of the
// servers is read here. This is Beast's own read loop, with the parse step
// (parseBuffered) in the coroutine rather than inside a completion handler,
// so that what it meets stays with this connection instead of leaving the
// server's run loop.
template <bool isRequest>
asio::awaitable<void> readParsed(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 bhttp::basic_parser<isRequest>& parser, readPart part, error_code& ec);

// Reads a request head into `parser` within headerReadLimit. A head that is
// too large or cannot be parsed is answered (431, 400) before the error
// returns; any error means the connection is done.
template <class Body>
asio::awaitable<error_code> readRequestHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            bhttp::request_parser<Body>& parser);

class server {
 public:
  using connectionHandler = std::function<asio::awaitable<void>(streamPtr)>;

  server();
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Opens the listener on 127.0.0.1 with an ephemeral port.
  Error listen();
  // "127.0.0.1:PORT" once listening.
  const std::string& address() const { return address_; }
  // Starts the accept loop and the server's thread; every accepted
  // connection is served by `handler` on that thread. Fails when the
  // thread cannot start; the listener stays open for close().
  Error start(connectionHandler handler);
  // Closes the listener and everything registered, then waits for the
  // thread to end. Safe from any thread but the server's own, any number
  // of times.
  void close();
  // Has the server's thread close the listener and everything registered,
  // without waiting; the thread ends once its work is done, and close()
  // still waits for it. Safe from any thread.
  void shutdown();

  asio::io_context& io() { return io_; }
  // Server thread only: whether the sweep has run.
  bool closed() const { return closed_; }
  // Server thread only: stops accepting; the registered sockets stay.
  void closeListener();

  // Keeps a closer registered while a coroutine holds sockets, dials or
  // timers. Made after the sweep, it runs the closer at once.
  class Registration {
   public:
    Registration(server& owner, std::function<void()> closer);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    bool serverClosed() const { return owner_.closed_; }

   private:
    server& owner_;
    std::uint64_t id_ = 0;
  };

 private:
  void sweep();
  void run();
  asio::awaitable<void> acceptLoop();

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string address_;
  std::thread thread_;
  std::once_flag once_;
  connectionHandler handler_;

  // Owned by the server's thread.
  bool closed_ = false;
  std::map<std::uint64_t, std::function<void()>> closers_;
  std::uint64_t nextCloser_ = 0;
};

template <class Fields>
http::Headers headersOf(const Fields& fields) {
  http::Headers out;
  for (const auto& field : fields) {
    out.emplace_back(canonicalHeaderKey(std::string(field.name_string())), std::string(field.value()));
  }
  return out;
}

// A request head that could be read but not parsed (as opposed to a closed
// connection or an expired read).
bool isMalformedHead(const error_code& ec);

template <bool isRequest>
asio::awaitable<void> readParsed(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 bhttp::basic_parser<isRequest>& parser, readPart part, error_code& ec) {
  ec = {};
  auto complete = [&] { return part == readPart::head ? parser.is_header_done() : parser.is_done(); };
  while (!complete()) {
    if (buffer.size() > 0) {
      parseBuffered(buffer, parser, ec);
      if (ec != bhttp::error::need_more) {
        if (ec) co_return;
        continue;
      }
      ec = {};
    }
    std::size_t room = beast::read_size(buffer, 64 * 1024);
    if (room == 0) {
      ec = bhttp::error::buffer_overflow;
      co_return;
    }
    error_code readError;
    std::size_t n = co_await stream.async_read_some(buffer.prepare(room), redirect(readError));
    if (readError == asio::error::eof) {
      // The peer's end: a message cut short, or one that ends with the
      // connection.
      if (parser.got_some()) parser.put_eof(ec);
      else ec = bhttp::error::end_of_stream;
      co_return;
    }
    if (readError) {
      ec = readError;
      co_return;
    }
    buffer.commit(n);
  }
}

template <class Body>
asio::awaitable<error_code> readRequestHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            bhttp::request_parser<Body>& parser) {
  error_code ec;
  parser.header_limit(maxHeaderBytes);
  stream.expires_after(headerReadLimit);
  co_await readParsed<true>(stream, buffer, parser, readPart::head, ec);
  stream.expires_never();
  if (ec) {
    error_code ignored;
    if (ec == bhttp::error::header_limit) {
      co_await writeAll(stream, malformedReply(431), ignored);
    } else if (isMalformedHead(ec)) {
      co_await writeAll(stream, malformedReply(400), ignored);
    }
  }
  co_return ec;
}

}  // namespace tw::loopback
