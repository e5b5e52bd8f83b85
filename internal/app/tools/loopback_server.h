// The frame of the program's per-command local servers (the loopback relay
// and the mise download observer): one listener on 127.0.0.1, one io_context
// run by one thread of its own, and a close that tears down every socket,
// dial and timer still in use.
//
// Every coroutine of a server runs on the server's thread, so a server's own
// state needs no lock. A coroutine that holds sockets or timers keeps a
// Registration alive whose closer the close sweep runs.
//
// Each server keeps one budget: every message is read under a
// messageBudget (the head, then its chunk lines and trailers), the
// connections and the bytes of their unfinished heads are bounded, a
// client's departure ends its exchange (departureWatch), and name lookups
// run on a bounded number of threads started through the platform's call.
//
// This header pulls in Boost.Asio and Beast; only the servers' own
// translation units include it.
#pragma once

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// Time allowed for an upstream's answer head once the request has gone out.
inline constexpr auto answerHeadLimit = std::chrono::seconds(60);

// The head of a request (request line and fields, the empty line that ends
// it included) may take 64 KiB; its chunk lines and trailers share what the
// head left of that.
inline constexpr std::size_t requestHeadBudget = 64 * 1024;
// An upstream's answer head may take what the platform HTTP client takes
// (http::responseHeadBudget, checked in loopback_server.cpp), so an answer
// that the download engine reads passes the relay too.
inline constexpr std::size_t answerHeadBudget = 100 * 1024;

// Per server: the connections served at once, and the bytes of unfinished
// request heads they hold together. Past the first, the connection that has
// waited longest for a head is closed, and accepting waits while every
// connection is busy; past the second, the connection holding the largest
// unfinished head is closed. A tool opens a few dozen connections at once.
inline constexpr std::size_t maxLiveConnections = 256;
inline constexpr std::size_t maxHeldHeadBytes = 4u << 20;
// Name lookups running at once per server; more wait for their turn.
inline constexpr std::size_t maxLookups = 8;

inline auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The plain-text error reply: the status, and the message with a line feed.
std::string plainReply(unsigned code, std::string_view message);

// What a server answers to a request head it cannot read; the connection
// closes afterwards.
std::string malformedReply(unsigned code);

// "HTTP/1.1 CODE TEXT" with the standard text of the code, or "status code
// CODE" for a code without one.
std::string statusLine(int code);

// A head as text: `startLine` (without its line end), one line per field,
// the empty line. Linear in what it writes.
std::string headText(std::string_view startLine, const http::Headers& fields);

// The header fields of a Beast message, names in canonical form.
template <class Fields>
http::Headers headersOf(const Fields& fields);

asio::awaitable<void> writeAll(beast::tcp_stream& stream, std::string data, error_code& ec);

// Time a refused client has to stop sending.
inline constexpr auto refusalLinger = std::chrono::seconds(2);

// Writes a refusal that ends the connection, closes the sending side and
// reads and drops what the client still sends, until its end or for
// refusalLinger at most, so that the client reads the refusal instead of
// a reset. One buffer of 16 KiB is all it holds.
asio::awaitable<void> refuse(beast::tcp_stream& stream, std::string reply);

// What one message may make its reader hold besides its body: the head
// (start line and fields together), then each chunk line and the trailers,
// which must fit in what the head left of `limit`.
struct messageBudget {
  explicit messageBudget(std::size_t bytes) : limit(bytes) {}
  std::size_t limit;
  std::size_t head = 0;  // bytes the head took
  // Bytes that may wait in the read buffer for the rest of their line.
  std::size_t room() const { return head < limit ? limit - head : 0; }
};

// Refuses a chunk extension that holds a control character other than a
// tab (a bare LF, say), which Beast takes inside a quoted value.
void checkChunkExtensions(std::uint64_t size, beast::string_view extensions, error_code& ec);

// One parse step of readParsed: feeds what `buffer` holds to `parser` and
// consumes what it took, within `budget`: a head past it is header_limit, a
// chunk line or trailers past what the head left is bad_chunk. Beast's
// field table throws std::length_error for a header field whose name or
// value is 64 KiB or more; here that is header_limit too (bad_chunk in the
// trailers). The first step
// of a message sets the parser's own head limit and the chunk extension
// check.
template <class Parser>
void parseBuffered(beast::flat_buffer& buffer, Parser& parser, messageBudget& budget, error_code& ec) {
  if (!parser.got_some()) {
    parser.header_limit(static_cast<std::uint32_t>(budget.limit));
    parser.on_chunk_header(checkChunkExtensions);
  }
  const bool inHead = !parser.is_header_done();
  std::size_t used = 0;
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = inHead ? bhttp::error::header_limit : bhttp::error::bad_chunk;
    return;
  }
  buffer.consume(used);
  if (inHead) budget.head += used;
  if (budget.head > budget.limit) {
    ec = bhttp::error::header_limit;
  } else if (ec == bhttp::error::need_more && buffer.size() > budget.room()) {
    ec = parser.is_header_done() ? bhttp::error::bad_chunk : bhttp::error::header_limit;
  }
}

// How much of a message readParsed reads.
enum class readPart { head, message };

// Reads from `stream` into `parser` until the head is complete or, for
// readPart::message, until the message is done or a buffer body's buffer is
// full (need_buffer), within `budget` (the same object for the head and
// the body of one message). Every request head, body and upstream answer
// of the servers is read here. This is Beast's own read loop, with the
// parse step (parseBuffered) in the coroutine rather than inside a
// completion handler, so that what it meets stays with this connection
// instead of leaving the server's run loop. While the head is read, no
// read takes more than the budget has room for, and `held` (when set)
// learns after each read how many bytes the unfinished head holds.
template <class Parser>
asio::awaitable<void> readParsed(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                 readPart part, messageBudget& budget, error_code& ec,
                                 const std::function<void(std::size_t)>& held = {});

// One accepted connection as the server keeps it.
struct connection {
  explicit connection(streamPtr s) : stream(std::move(s)) {}
  streamPtr stream;
  std::uint64_t id = 0;
  bool awaitingHead = false;  // between requests, or inside a head
  std::size_t held = 0;       // bytes of the unfinished head
  std::uint64_t awaitingSince = 0;  // order in which connections began to wait
};
using connectionPtr = std::shared_ptr<connection>;

// Watches a client while its exchange waits on something else (a dial, a
// lookup, an upstream's answer): when the client's end of the connection
// closes, `onLeave` runs on the server's thread. Bytes the client sends
// meanwhile end the watch without being read. Made and destroyed on the
// server's thread; at destruction no other operation may be pending on the
// client's socket (its wait is cancelled with the socket's).
class departureWatch {
 public:
  departureWatch(const streamPtr& client, std::function<void()> onLeave);
  departureWatch(const departureWatch&) = delete;
  departureWatch& operator=(const departureWatch&) = delete;
  ~departureWatch();
  bool left() const;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

class server;

// A name lookup of a server, on a thread of its own started through the
// platform's thread call; an IP literal needs none. Server thread only.
class lookup {
 public:
  using endpoints = std::vector<tcp::endpoint>;
  // Waits for the addresses; an error when the lookup fails, its thread
  // cannot start, or cancel() was called.
  asio::awaitable<Expected<endpoints>> result();
  // Ends the wait at once with an error.
  void cancel();

  struct state;
  explicit lookup(std::shared_ptr<state> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<state> state_;
};

class server {
 public:
  using connectionHandler = std::function<asio::awaitable<void>(connectionPtr)>;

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

  // Reads a request head of `conn` into `parser` within headerReadLimit
  // and `budget`. A head that is too large or cannot be parsed, or whose
  // framing a server must refuse (a Transfer-Encoding that is not a final
  // chunked, or one in an HTTP/1.0 request), is answered (431, 400) before
  // the error returns; any error means the connection is done. Meanwhile
  // the connection counts as awaiting a head, and its bytes as held.
  template <class Parser>
  asio::awaitable<error_code> readRequestHead(connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                              messageBudget& budget);

  // Starts looking up `host` (a name or an IP literal) for `port`.
  lookup startLookup(const std::string& host, const std::string& port);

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
  friend struct lookup::state;
  void sweep();
  void run();
  asio::awaitable<void> acceptLoop();
  // Server thread: connection bookkeeping.
  void awaitHead(connection& conn);
  void holdHead(connection& conn, std::size_t bytes);
  void headDone(connection& conn);
  bool closeLongestWaiting();
  void lookupEnded();
  void startQueuedLookups();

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
  std::map<std::uint64_t, connectionPtr> connections_;
  std::uint64_t nextConnection_ = 0;
  std::uint64_t waitOrder_ = 0;
  std::size_t heldHeadBytes_ = 0;
  asio::steady_timer slotFreed_{io_};
  std::size_t lookupsRunning_ = 0;
  std::deque<std::shared_ptr<lookup::state>> lookupQueue_;
  // What lookup threads post their results through; closed with the server.
  struct lookupMailbox {
    std::mutex mu;
    asio::io_context* io = nullptr;
  };
  std::shared_ptr<lookupMailbox> mailbox_ = std::make_shared<lookupMailbox>();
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

template <class Parser>
asio::awaitable<void> readParsed(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                 readPart part, messageBudget& budget, error_code& ec,
                                 const std::function<void(std::size_t)>& held) {
  ec = {};
  auto complete = [&] { return part == readPart::head ? parser.is_header_done() : parser.is_done(); };
  while (!complete()) {
    if (buffer.size() > 0) {
      parseBuffered(buffer, parser, budget, ec);
      if (ec != bhttp::error::need_more) {
        if (ec) co_return;
        continue;
      }
      ec = {};
    }
    std::size_t want = 64 * 1024;
    // A head is read no further than its budget and one byte, the byte
    // that shows it is too long.
    if (!parser.is_header_done()) want = std::min(want, budget.room() + 1 - std::min(buffer.size(), budget.room()));
    std::size_t room = beast::read_size(buffer, want);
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
    if (held && !parser.is_header_done()) held(budget.head + buffer.size());
  }
}

template <class Parser>
asio::awaitable<error_code> server::readRequestHead(connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                                    messageBudget& budget) {
  error_code ec;
  awaitHead(conn);
  conn.stream->expires_after(headerReadLimit);
  co_await readParsed(*conn.stream, buffer, parser, readPart::head, budget, ec,
                      [this, &conn](std::size_t bytes) { holdHead(conn, bytes); });
  conn.stream->expires_never();
  headDone(conn);
  if (!ec && parser.get().count(bhttp::field::transfer_encoding) > 0 &&
      (!parser.chunked() || parser.get().version() < 11)) {
    // The body's length cannot be known (RFC 9112, section 6.3): nothing
    // behind this head is read.
    ec = bhttp::error::bad_transfer_encoding;
  }
  if (ec == bhttp::error::header_limit) {
    co_await refuse(*conn.stream, malformedReply(431));
  } else if (isMalformedHead(ec)) {
    co_await refuse(*conn.stream, malformedReply(400));
  }
  co_return ec;
}

}  // namespace tw::loopback
