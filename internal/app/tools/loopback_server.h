// The frame of the program's per-command local servers (the loopback relay
// and the mise download observer): one listener on 127.0.0.1, one io_context
// run by one thread of its own, and a close that tears down every socket,
// dial and timer still in use.
//
// Every coroutine of a server runs on the server's thread, so a server's own
// state needs no lock. A coroutine that holds sockets or timers keeps a
// Registration alive whose closer the close sweep runs. Other threads reach
// the server only through its waker (close, shutdown, drain), which needs
// no memory.
//
// Each server keeps one budget, for everything a peer makes it hold:
// - every message is read under a messageBudget (the head, then its chunk
//   lines and trailers);
// - at most maxLiveConnections connections, and maxHeldBytes bytes held
//   at once by all of them: the unfinished request heads, and the buffers
//   of bodies and tunnels on their way (heldBuffer);
// - every read and write has a time limit, and a client's departure ends
//   its exchange in every phase (departureWatch);
// - name lookups run on threads started through the platform's call, one
//   per name in flight, never behind another connection's lookup.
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
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/tools/package_loopback.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/waker.h"

namespace tw::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using streamPtr = std::shared_ptr<beast::tcp_stream>;
using duration = std::chrono::steady_clock::duration;

// Time allowed for reading a request head.
inline constexpr auto headerReadLimit = std::chrono::seconds(10);
// Time allowed for an upstream's answer head once the request has gone out.
inline constexpr auto answerHeadLimit = std::chrono::seconds(60);
// Time allowed for one write to a peer to be taken (nginx's send_timeout),
// and for each read of a request body a server passes on.
inline constexpr auto writeLimit = std::chrono::seconds(60);
inline constexpr auto bodyReadLimit = std::chrono::seconds(60);
// Time a name lookup may take.
inline constexpr auto lookupLimit = std::chrono::seconds(10);
// How often a waiting exchange looks whether its client is still there.
inline constexpr auto departurePoll = std::chrono::milliseconds(250);

// The head of a request (request line and fields, the empty line that ends
// it included) may take 64 KiB; its chunk lines and trailers share what the
// head left of that.
inline constexpr std::size_t requestHeadBudget = 64 * 1024;
// An upstream's answer head may take what the platform HTTP client takes
// (http::responseHeadBudget, checked in loopback_server.cpp), so an answer
// that the download engine reads passes the relay too.
inline constexpr std::size_t answerHeadBudget = 100 * 1024;

// Per server: the connections served at once, and the bytes they hold
// together. Past the first, the connection that has waited longest for a
// head is closed, and accepting waits while every connection is busy.
// The second counts the unfinished request heads and every buffer a body
// or a tunnel moves through; past it, the connection holding the largest
// unfinished head is closed. A buffer takes what the pool has free, at
// most maxBodyRead (the largest read) and at least minBodyBuffer, so that
// every exchange moves. A tool opens a few dozen connections at once.
inline constexpr std::size_t maxLiveConnections = 256;
inline constexpr std::size_t maxHeldBytes = 4u << 20;
inline constexpr std::size_t maxBodyRead = 64 * 1024;
inline constexpr std::size_t minBodyBuffer = 4 * 1024;
// Lookup threads alive at once per server: one per connection that waits
// on a name; a thread whose connection left runs on until the resolver
// answers, and only past this bound does a new name wait for a thread.
inline constexpr std::size_t maxLookupThreads = maxLiveConnections;

inline auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The plain-text error reply: the status, and the message with a line feed;
// `closing` adds "Connection: close".
std::string plainReply(unsigned code, std::string_view message, bool closing = false);

// What a server answers to a request head it refuses; the connection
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

// Reads what is there, up to the buffer's size, by `deadline`
// (time_point::max(): no limit); past it the stream closes.
template <class Buffers>
asio::awaitable<std::size_t> readSomeBy(beast::tcp_stream& stream, const Buffers& buffers, Clock::time_point deadline,
                                        error_code& ec) {
  if (deadline == Clock::time_point::max()) stream.expires_never();
  else stream.expires_at(deadline);
  std::size_t n = co_await stream.async_read_some(buffers, redirect(ec));
  co_return n;
}

// Writes all of `buffers` within writeLimit; past it the stream closes.
template <class Buffers>
asio::awaitable<void> writeWithin(beast::tcp_stream& stream, const Buffers& buffers, error_code& ec) {
  stream.expires_after(writeLimit);
  co_await asio::async_write(stream, buffers, redirect(ec));
}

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

// A message body the servers never keep: each piece of body the parser
// finds is noted as a view into the read buffer, to be passed on before
// that buffer moves (passBody).
struct spanBody {
  struct value_type {
    std::vector<asio::const_buffer> pieces;
    std::uint64_t bytes = 0;  // every piece so far
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
        if (piece.size() == 0) continue;
        body_.pieces.push_back(piece);
        n += piece.size();
      }
      body_.bytes += n;
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using requestParser = bhttp::request_parser<spanBody>;
using responseParser = bhttp::response_parser<spanBody>;

// One parse step over `input` (the bytes of the read buffer the parser has
// not taken yet), within `budget`; returns the bytes the parser took. In
// the head, a head past the budget is header_limit. In a chunked body, the
// parser sees at most what the head left of the budget at once, so that a
// chunk line, or the last chunk with the trailers, that does not fit there
// is bad_chunk, exactly at the bound. Beast's field table throws
// std::length_error for a header field whose name or value is 64 KiB or
// more; here that is header_limit too (bad_chunk in the trailers).
// need_more: the parser needs more bytes than `input` holds. The first step
// of a message sets the parser's own head limit and the chunk extension
// check; a step after the head lets the parser take every piece of body
// at once.
template <class Parser>
std::size_t parseStep(asio::const_buffer input, Parser& parser, messageBudget& budget, error_code& ec) {
  if (!parser.got_some()) {
    parser.header_limit(static_cast<std::uint32_t>(budget.limit));
    parser.on_chunk_header(checkChunkExtensions);
  }
  const bool inHead = !parser.is_header_done();
  const std::size_t available = input.size();
  if (!inHead) {
    parser.eager(true);
    if (parser.chunked()) {
      std::size_t room = budget.room();
      if (room == 0) {
        ec = bhttp::error::bad_chunk;
        return 0;
      }
      input = asio::const_buffer(input.data(), std::min(available, room));
    }
  }
  std::size_t used = 0;
  try {
    used = parser.put(input, ec);
  } catch (const std::length_error&) {
    ec = inHead ? bhttp::error::header_limit : bhttp::error::bad_chunk;
    return 0;
  }
  if (inHead) {
    budget.head += used;
    if (budget.head > budget.limit || (ec == bhttp::error::need_more && available - used > budget.room())) {
      ec = bhttp::error::header_limit;
    }
  } else if (ec == bhttp::error::need_more) {
    // Bytes taken: the rest is parsed in the next step. None: the line
    // that waits must fit in what the head left.
    if (used > 0) ec = {};
    else if (input.size() >= budget.room()) ec = bhttp::error::bad_chunk;
  } else if (!ec && used == 0 && !parser.is_done()) {
    ec = bhttp::error::need_more;
  }
  return used;
}

// parseStep over what `buffer` holds, consuming what the parser took.
template <class Parser>
void parseBuffered(beast::flat_buffer& buffer, Parser& parser, messageBudget& budget, error_code& ec) {
  buffer.consume(parseStep(buffer.data(), parser, budget, ec));
}

// Reads from `stream` into `parser` until the head is complete, within
// `budget`. Every request head and upstream answer head of the servers is
// read here. This is Beast's own read loop, with the parse step in the
// coroutine rather than inside a completion handler, so that what it meets
// stays with this connection instead of leaving the server's run loop. No
// read takes more than the budget has room for, and `held` (when set)
// learns after each step how many bytes the unfinished head holds.
template <class Parser>
asio::awaitable<void> readHead(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                               messageBudget& budget, error_code& ec,
                               const std::function<void(std::size_t)>& held = {});

// How long passBody's reads may take: each within `each` (duration::max():
// no limit), all of them by `deadline`.
struct readLimits {
  duration each = duration::max();
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point next() const {
    if (each == duration::max()) return deadline;
    return std::min(deadline, Clock::now() + each);
  }
};

// Reads the body behind `parser`'s head from `in`, in reads of up to
// `readSize` bytes each within `limits`, and hands what each read brought to `deliver` at once: the pieces of body
// the parser found, views into `buffer` that hold until `deliver` returns.
// Ends when the message is done (then `ec` is clear), on a read error, a
// framing the budget refuses, or the first error of `deliver`.
template <class Parser, class Deliver>
asio::awaitable<void> passBody(beast::tcp_stream& in, beast::flat_buffer& buffer, Parser& parser,
                               messageBudget& budget, std::size_t readSize, const readLimits& limits,
                               Deliver& deliver, error_code& ec);

// A flat buffer that grew for a head or a body gives its memory back once
// the exchange is over; what it still holds (a next request) stays.
inline void shrinkBuffer(beast::flat_buffer& buffer) {
  if (buffer.capacity() > minBodyBuffer) buffer.shrink_to_fit();
}

// Has the peer of `fd` closed its side, or reset the connection? Looks
// without reading.
bool peerHasLeft(int fd);

// One accepted connection as the server keeps it.
struct connection {
  explicit connection(streamPtr s) : stream(std::move(s)) {}
  streamPtr stream;
  std::uint64_t id = 0;
  bool awaitingHead = false;  // between requests, or inside a head
  std::size_t held = 0;       // bytes of the unfinished head
  std::uint64_t awaitingSince = 0;  // order in which connections began to wait
  bool evicted = false;             // closed by the server to keep its bounds
};
using connectionPtr = std::shared_ptr<connection>;

// Watches a client while its exchange waits on something else (a dial, a
// lookup, an upstream's answer, a body on its way): every departurePoll,
// it looks whether the client has closed its side or reset the connection,
// without reading, so bytes the client sent before leaving hide nothing.
// When it has, `onLeave` runs on the server's thread. Made and destroyed
// on the server's thread.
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

// A name lookup of a server; an IP literal needs none. Lookups of one name
// share one thread, started through the platform's thread call, and no
// lookup waits for another name's. Server thread only.
class lookup {
 public:
  using endpoints = std::vector<tcp::endpoint>;
  // Waits for the addresses, within lookupLimit; an error when the lookup
  // fails or takes longer, its thread cannot start, or cancel() was called.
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

  struct startOptions {
    // Serves every accepted connection on the server's thread.
    connectionHandler handler;
    // Runs on the server's thread at drain().
    std::function<void()> onDrain;
    // When set, the server shuts itself down then.
    std::optional<Clock::time_point> closeAt;
  };

  server();
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Opens the listener on 127.0.0.1 with an ephemeral port.
  Error listen();
  // "127.0.0.1:PORT" once listening.
  const std::string& address() const { return address_; }
  // Starts accepting and the server's thread; every accepted connection is
  // served by the handler on that thread. Fails, with nothing running,
  // when the thread cannot start or memory runs out.
  Error start(startOptions options);
  // Closes the listener and everything registered, then waits for the
  // thread to end. Safe from any thread but the server's own, any number
  // of times; needs no memory.
  void close() noexcept;
  // Has the server's thread close the listener and everything registered,
  // without waiting; the thread ends once its work is done, and close()
  // still waits for it. Safe from any thread; needs no memory.
  void shutdown() noexcept;
  // Has the server's thread run the start's onDrain. Safe from any thread.
  void drain() noexcept;

  asio::io_context& io() { return io_; }
  // Server thread only: whether the sweep has run.
  bool closed() const { return closed_; }
  // Server thread only: stops accepting; the registered sockets stay.
  void closeListener();

  // Reads a request head of `conn` into `parser` within headerReadLimit
  // and `budget`, and judges it. A head that is too large (431) or cannot
  // be parsed (400), or that a server must refuse, is answered before the
  // error returns: a version other than HTTP/1.x (505), no Host field in
  // an HTTP/1.1 request other than CONNECT or two of them (400), a
  // Transfer-Encoding that is not one final chunked (400: the body's
  // length cannot be known) or a coding besides chunked (501), and one in
  // an HTTP/1.0 request (400). Any error means the connection is done.
  // Meanwhile the connection counts as awaiting a head, and its bytes as
  // held.
  asio::awaitable<error_code> readRequestHead(connection& conn, beast::flat_buffer& buffer, requestParser& parser,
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

  // A buffer's share of the held bytes, for as long as it lives: what the
  // pool has free, at most `want` and at least minBodyBuffer. Server thread
  // only.
  class heldBuffer {
   public:
    heldBuffer(server& owner, std::size_t want);
    heldBuffer(const heldBuffer&) = delete;
    heldBuffer& operator=(const heldBuffer&) = delete;
    ~heldBuffer();
    std::size_t size() const { return size_; }

   private:
    server& owner_;
    std::size_t size_;
  };

  // Server thread only: what the connections hold, for tests of the pool.
  std::size_t heldBytes() const { return headBytes_ + bufferBytes_; }

 private:
  friend struct lookupEntry;
  friend struct lookup::state;
  friend class heldBuffer;
  void sweep();
  void run();
  void awaitWake();
  void onWake();
  void acceptNext();
  void resumeAccepting();
  void onAccept(const error_code& ec);
  bool anyAwaitingHead() const;
  void evict(connection& conn);
  void connectionEnded(const connectionPtr& conn);
  // Server thread: connection bookkeeping.
  void awaitHead(connection& conn);
  void holdHead(connection& conn, std::size_t bytes);
  void headDone(connection& conn);
  bool atBound() const;
  bool closeLongestWaiting();
  // Server thread: lookup threads.
  void startLookupThread(const std::shared_ptr<struct lookupEntry>& entry);
  void lookupThreadEnded();

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string address_;
  std::thread thread_;
  std::once_flag once_;
  startOptions options_;

  // Other threads' requests, carried by the waker.
  Waker waker_;
  asio::posix::stream_descriptor wakeEvents_{io_};
  std::uint64_t wakeCount_ = 0;
  std::atomic<bool> sweepAsked_{false};
  std::atomic<bool> drainAsked_{false};

  // Owned by the server's thread.
  bool closed_ = false;
  std::map<std::uint64_t, std::function<void()>> closers_;
  std::uint64_t nextCloser_ = 0;
  std::map<std::uint64_t, connectionPtr> connections_;
  std::size_t evicted_ = 0;  // of connections_, those closed and not yet ended
  std::uint64_t nextConnection_ = 0;
  std::uint64_t waitOrder_ = 0;
  std::size_t headBytes_ = 0;
  std::size_t bufferBytes_ = 0;
  tcp::socket accepting_{io_};
  bool acceptPaused_ = false;
  asio::steady_timer acceptPause_{io_};
  asio::steady_timer closeTimer_{io_};
  std::map<std::string, std::shared_ptr<struct lookupEntry>> lookupsByName_;
  std::size_t lookupThreads_ = 0;
  std::deque<std::shared_ptr<struct lookupEntry>> lookupsWaiting_;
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
asio::awaitable<void> readHead(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                               messageBudget& budget, error_code& ec, const std::function<void(std::size_t)>& held) {
  ec = {};
  while (!parser.is_header_done()) {
    if (buffer.size() > 0) {
      parseBuffered(buffer, parser, budget, ec);
      if (ec != bhttp::error::need_more) {
        if (ec) co_return;
        continue;
      }
      ec = {};
      if (held) held(budget.head + buffer.size());
    }
    // A head is read no further than its budget and one byte, the byte
    // that shows it is too long.
    std::size_t want = std::min(maxBodyRead, budget.room() + 1 - std::min(buffer.size(), budget.room()));
    std::size_t room = beast::read_size(buffer, want);
    if (room == 0) {
      ec = bhttp::error::buffer_overflow;
      co_return;
    }
    error_code readError;
    std::size_t n = co_await stream.async_read_some(buffer.prepare(room), redirect(readError));
    if (readError == asio::error::eof) {
      // The peer's end: a head cut short.
      if (parser.got_some() || buffer.size() > 0) ec = bhttp::error::partial_message;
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

template <class Parser, class Deliver>
asio::awaitable<void> passBody(beast::tcp_stream& in, beast::flat_buffer& buffer, Parser& parser,
                               messageBudget& budget, std::size_t readSize, const readLimits& limits,
                               Deliver& deliver, error_code& ec) {
  ec = {};
  auto& pieces = parser.get().body().pieces;
  while (!parser.is_done()) {
    // Every step over what the buffer holds, then what they found at once.
    pieces.clear();
    std::size_t used = 0;
    bool needMore = false;
    while (!needMore && !parser.is_done() && used < buffer.size()) {
      error_code step;
      used += parseStep(asio::const_buffer(buffer.data()) + used, parser, budget, step);
      if (step == bhttp::error::need_more) {
        needMore = true;
      } else if (step) {
        ec = step;
        co_return;
      }
    }
    if (!pieces.empty()) {
      co_await deliver(pieces, ec);
      if (ec) co_return;
    }
    buffer.consume(used);
    if (parser.is_done()) break;
    std::size_t n = co_await readSomeBy(in, buffer.prepare(readSize), limits.next(), ec);
    if (ec == asio::error::eof) {
      // The peer's end: a body that ends with the connection, or one cut
      // short.
      ec = {};
      parser.put_eof(ec);
      if (ec) co_return;
      continue;
    }
    if (ec) co_return;
    buffer.commit(n);
  }
}

}  // namespace tw::loopback
