#include "app/tools/loopback_server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/curl_request.h"
#include "platform/exception_guard.h"
#include "platform/format.h"
#include "platform/netaddr.h"
#include "platform/strings.h"
#include "platform/thread.h"

namespace tw::loopback {

std::string plainReply(unsigned code, std::string_view message, bool closing) {
  std::string body(message);
  body += '\n';
  return format("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                "%sContent-Length: %d\r\n\r\n%s",
                static_cast<int>(code), std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code))),
                closing ? "Connection: close\r\n" : "", static_cast<int>(body.size()), body);
}

std::string malformedReply(unsigned code) {
  std::string text = format("%d %s", static_cast<int>(code),
                            std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code))));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

static_assert(answerHeadBudget == http::responseHeadBudget, "the relay takes the answer heads the HTTP client takes");

std::string statusLine(int code) {
  std::string text(http::statusText(code));
  if (text.empty()) text = format("status code %d", code);
  return format("HTTP/1.1 %d %s", code, text);
}

std::string headText(std::string_view startLine, const http::Headers& fields) {
  std::size_t size = startLine.size() + 4;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append(startLine).append("\r\n");
  for (const auto& [name, value] : fields) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n");
  return out;
}

void checkChunkExtensions(std::uint64_t, beast::string_view extensions, error_code& ec) {
  for (char c : extensions) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      ec = bhttp::error::bad_chunk_extension;
      return;
    }
  }
}

bool isMalformedHead(const error_code& ec) {
  static const auto& httpCategory = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == httpCategory && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The parser takes HTTP/1.0 and HTTP/1.1 only; a request line that names
// another version in the usual form ("HTTP/2.0") is answered 505, anything
// else in that place 400 (as Go does).
bool namesOtherVersion(const beast::flat_buffer& buffer) {
  std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::size_t end = held.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view line = held.substr(0, end);
  std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view version = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

asio::awaitable<void> writeAll(beast::tcp_stream& stream, std::string data, error_code& ec) {
  co_await writeWithin(stream, asio::buffer(data), ec);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, std::string reply) {
  error_code ec;
  stream.expires_after(refusalLinger);
  co_await asio::async_write(stream, asio::buffer(reply), redirect(ec));
  if (!ec) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  auto drop = std::make_unique<std::array<char, 16 * 1024>>();
  while (!ec) co_await stream.async_read_some(asio::buffer(*drop), redirect(ec));
  stream.expires_never();
}

// ---- Judging a request head ----

namespace {

// The status a server refuses a complete request head with, 0 when it
// serves it.
unsigned refusalOf(const requestParser& parser) {
  const auto& request = parser.get();
  // RFC 9112, section 3.2; CONNECT names its authority in the target.
  std::size_t hosts = request.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && request.version() >= 11 && request.method() != bhttp::verb::connect)) return 400;
  if (request.count(bhttp::field::transfer_encoding) == 0) return 0;
  // RFC 9112, section 6.1: a request with a transfer coding the server
  // does not know is answered 501; one whose last coding is not chunked,
  // or one in HTTP/1.0, has a body whose length cannot be known (400).
  if (request.version() < 11) return 400;
  std::vector<std::string> codings;
  auto [first, last] = request.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    for (const std::string& element : split(std::string(field->value()), ",")) {
      std::string coding = toLower(trimRight(trimLeft(element, " \t"), " \t"));
      if (!coding.empty()) codings.push_back(std::move(coding));
    }
  }
  if (codings.empty() || codings.back() != "chunked" || !parser.chunked()) return 400;
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return 400;
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace

asio::awaitable<error_code> server::readRequestHead(connection& conn, beast::flat_buffer& buffer,
                                                    requestParser& parser, messageBudget& budget) {
  error_code ec;
  awaitHead(conn);
  conn.stream->expires_after(headerReadLimit);
  co_await readHead(*conn.stream, buffer, parser, budget, ec,
                    [this, &conn](std::size_t bytes) { holdHead(conn, bytes); });
  conn.stream->expires_never();
  headDone(conn);
  unsigned refusal = 0;
  if (ec == bhttp::error::header_limit) refusal = 431;
  else if (ec == bhttp::error::bad_version && namesOtherVersion(buffer)) refusal = 505;
  else if (isMalformedHead(ec)) refusal = 400;
  else if (!ec) refusal = refusalOf(parser);
  if (refusal) {
    // Nothing behind a refused head is read.
    if (!ec) ec = bhttp::error::bad_transfer_encoding;
    co_await refuse(*conn.stream, malformedReply(refusal));
  }
  co_return ec;
}

// ---- The server ----

server::server() : acceptor_(io_) { mailbox_->io = &io_; }

server::~server() {
  close();
  std::lock_guard<std::mutex> lock(mailbox_->mu);
  mailbox_->io = nullptr;
}

// Opening the listener needs memory too (the reactor's record of it): a
// failure is an error for the caller.
Error server::listen() {
  Error failed = runGuarded([this]() -> Error {
    error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor_.local_endpoint(ec);
    if (ec) return errorf("listen tcp 127.0.0.1:0: %s", ec.message());
    address_ = "127.0.0.1:" + std::to_string(local.port());
    return Error();
  });
  if (failed) {
    error_code ignored;
    acceptor_.close(ignored);
  }
  return failed;
}

// Everything the server's thread starts with is set up here, on the
// caller's thread before that thread runs, with plain completion handlers:
// a failure (no memory, no descriptor) is an error for the caller. (A
// coroutine started here would run its first steps here too, and Asio
// starts a coroutine's operations inside functions that may not throw.)
Error server::start(startOptions options) {
  if (waker_.fd() < 0) return newError("cannot start the local server: no event descriptor");
  Error failed = runGuarded([&]() -> Error {
    options_ = std::move(options);
    int wakeFd = ::dup(waker_.fd());
    if (wakeFd < 0) return errorf("cannot start the local server: %s", std::strerror(errno));
    error_code ec;
    wakeEvents_.assign(wakeFd, ec);
    if (ec) {
      ::close(wakeFd);
      return errorf("cannot start the local server: %s", ec.message());
    }
    awaitWake();
    acceptNext();
    if (options_.closeAt) {
      closeTimer_.expires_at(*options_.closeAt);
      closeTimer_.async_wait([this](const error_code& ec) {
        if (!ec && !closed_) sweep();
      });
    }
    return Error();
  });
  if (failed) return failed;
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

void server::awaitWake() {
  wakeEvents_.async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& ec) {
    if (!ec) onWake();
  });
}

void server::onWake() {
  waker_.drain();
  if (drainAsked_.exchange(false) && !closed_ && options_.onDrain) {
    try {
      options_.onDrain();
    } catch (...) {
      // A drain that fails is a close.
      sweepAsked_ = true;
    }
  }
  if (sweepAsked_.exchange(false) && !closed_) sweep();
  if (closed_) return;
  try {
    // The wait's memory was just given back to this thread's cache, where
    // the next wait finds it.
    awaitWake();
  } catch (...) {
    // A server that can no longer hear its owner closes itself.
    sweep();
  }
}

void server::close() noexcept {
  std::call_once(once_, [this] {
    if (!thread_.joinable()) {
      // Nothing runs the io_context: the sweep runs here.
      if (!closed_) sweep();
      return;
    }
    sweepAsked_ = true;
    waker_.wake();
    thread_.join();
  });
}

void server::shutdown() noexcept {
  sweepAsked_ = true;
  waker_.wake();
}

void server::drain() noexcept {
  drainAsked_ = true;
  waker_.wake();
}

void server::closeListener() {
  error_code ignored;
  acceptor_.close(ignored);
}

void server::sweep() {
  closed_ = true;
  closeListener();
  error_code ignored;
  wakeEvents_.close(ignored);
  acceptPause_.cancel();
  closeTimer_.cancel();
  // A closer only closes sockets and cancels waits: none leaves the table
  // before the coroutine that holds it resumes.
  for (auto it = closers_.begin(); it != closers_.end();) {
    auto next = std::next(it);
    it->second();
    it = next;
  }
}

bool server::anyAwaitingHead() const {
  for (const auto& [id, conn] : connections_) {
    if (conn->awaitingHead && !conn->evicted) return true;
  }
  return false;
}

// At the bound, a new connection is accepted only when one that waits for a
// head can make room for it; while every connection is busy, accepting
// waits until one ends or waits for a head again.
void server::acceptNext() {
  if (closed_) return;
  if (atBound() && !anyAwaitingHead()) {
    acceptPaused_ = true;
    return;
  }
  acceptor_.async_accept(accepting_, [this](const error_code& ec) { onAccept(ec); });
}

void server::resumeAccepting() {
  if (!acceptPaused_ || closed_) return;
  acceptPaused_ = false;
  try {
    acceptNext();
  } catch (...) {
    // Accepting cannot go on: clients are refused rather than kept waiting.
    closeListener();
  }
}

void server::onAccept(const error_code& ec) {
  if (closed_ || !acceptor_.is_open()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors and the like: pause briefly instead of spinning.
    acceptPause_.expires_after(std::chrono::milliseconds(20));
    acceptPause_.async_wait([this](const error_code& ec) {
      if (!ec) acceptNext();
    });
    return;
  }
  // Past the bound, the connection that has waited longest for a head
  // makes room; when none waits any more, the new one is turned away.
  if (atBound() && !closeLongestWaiting()) {
    error_code ignored;
    accepting_.close(ignored);
  } else {
    connectionPtr conn;
    try {
      conn = std::make_shared<connection>(std::make_shared<beast::tcp_stream>(std::move(accepting_)));
      conn->id = ++nextConnection_;
      connections_.emplace(conn->id, conn);
      // Whatever a connection's coroutine meets ends that connection only.
      asio::co_spawn(io_, options_.handler(conn), [this, conn](std::exception_ptr) { connectionEnded(conn); });
    } catch (...) {
      // No memory for this connection: it ends, the next one may fare better.
      error_code ignored;
      accepting_.close(ignored);
      if (conn) {
        conn->stream->close();
        connections_.erase(conn->id);
      }
    }
  }
  acceptPaused_ = true;
  resumeAccepting();
}

void server::connectionEnded(const connectionPtr& conn) {
  conn->stream->close();
  headDone(*conn);
  if (conn->evicted) --evicted_;
  connections_.erase(conn->id);
  resumeAccepting();
}

void server::awaitHead(connection& conn) {
  conn.awaitingHead = true;
  conn.awaitingSince = ++waitOrder_;
  conn.held = 0;
  // A connection that waits for a head can make room for a new one.
  resumeAccepting();
}

void server::holdHead(connection& conn, std::size_t bytes) {
  if (!conn.awaitingHead) return;
  headBytes_ = headBytes_ - conn.held + bytes;
  conn.held = bytes;
  while (heldBytes() > maxHeldBytes) {
    connection* largest = nullptr;
    for (auto& [id, other] : connections_) {
      if (other->awaitingHead && other->held > 0 && (!largest || other->held > largest->held)) {
        largest = other.get();
      }
    }
    if (!largest) return;
    headBytes_ -= largest->held;
    largest->held = 0;
    largest->awaitingHead = false;
    evict(*largest);
  }
}

void server::headDone(connection& conn) {
  if (conn.awaitingHead) headBytes_ -= conn.held;
  conn.held = 0;
  conn.awaitingHead = false;
}

bool server::atBound() const { return connections_.size() - evicted_ >= maxLiveConnections; }

bool server::closeLongestWaiting() {
  connection* longest = nullptr;
  for (auto& [id, conn] : connections_) {
    if (conn->awaitingHead && !conn->evicted && (!longest || conn->awaitingSince < longest->awaitingSince)) {
      longest = conn.get();
    }
  }
  if (!longest) return false;
  headDone(*longest);
  evict(*longest);
  return true;
}

void server::evict(connection& conn) {
  if (!conn.evicted) {
    conn.evicted = true;
    ++evicted_;
  }
  conn.stream->close();
}

server::heldBuffer::heldBuffer(server& owner, std::size_t want) : owner_(owner) {
  std::size_t held = owner.heldBytes();
  std::size_t free = held < maxHeldBytes ? maxHeldBytes - held : 0;
  size_ = std::min(want, std::max(free, minBodyBuffer));
  owner_.bufferBytes_ += size_;
}

server::heldBuffer::~heldBuffer() { owner_.bufferBytes_ -= size_; }

// ---- Watching a client ----

struct departureWatch::state {
  streamPtr client;
  std::function<void()> onLeave;
  asio::steady_timer timer;
  bool stopped = false;
  bool left = false;
  explicit state(asio::any_io_executor executor) : timer(std::move(executor)) {}
};

namespace {

void lookAgainLater(const std::shared_ptr<departureWatch::state>& s) {
  s->timer.expires_after(departurePoll);
  s->timer.async_wait([s](const error_code& ec) {
    if (ec || s->stopped) return;
    int fd = s->client->socket().is_open() ? s->client->socket().native_handle() : -1;
    if (fd >= 0 && peerHasLeft(fd)) {
      s->left = true;
      if (s->onLeave) s->onLeave();
      return;
    }
    if (fd >= 0) lookAgainLater(s);
  });
}

}  // namespace

departureWatch::departureWatch(const streamPtr& client, std::function<void()> onLeave)
    : state_(std::make_shared<state>(client->get_executor())) {
  state_->client = client;
  state_->onLeave = std::move(onLeave);
  lookAgainLater(state_);
}

departureWatch::~departureWatch() {
  state_->stopped = true;
  state_->timer.cancel();
}

bool departureWatch::left() const { return state_->left; }

// ---- Name lookups ----

// One name being looked up, shared by every connection that waits on it.
struct lookupEntry {
  std::string host;
  std::vector<std::weak_ptr<lookup::state>> waiters;
  bool hasWaiters();
};

struct lookup::state {
  server* owner = nullptr;
  std::string host;
  unsigned short port = 0;
  bool finished = false;
  Expected<lookup::endpoints> value = Error(newError("lookup not finished"));
  asio::steady_timer* waiter = nullptr;

  void finish(Expected<lookup::endpoints> result) {
    if (finished) return;
    finished = true;
    value = std::move(result);
    if (waiter) waiter->cancel();
  }
};

bool lookupEntry::hasWaiters() {
  std::erase_if(waiters, [](const std::weak_ptr<lookup::state>& w) {
    auto s = w.lock();
    return !s || s->finished;
  });
  return !waiters.empty();
}

namespace {

using addressList = std::vector<asio::ip::address>;

// getaddrinfo on the lookup's own thread.
Expected<addressList> lookUpAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return errorf("lookup %s: %s", host, std::string(::gai_strerror(rc)));
  addressList out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    out.push_back(endpoint.address());
  }
  ::freeaddrinfo(found);
  if (out.empty()) return errorf("lookup %s: no such host", host);
  return out;
}

// Hands the entry's result to every connection still waiting on it.
void deliverLookup(lookupEntry& entry, const Expected<addressList>& found) {
  for (const auto& weak : entry.waiters) {
    auto waiter = weak.lock();
    if (!waiter || waiter->finished) continue;
    if (!found) {
      waiter->finish(found.error());
      continue;
    }
    lookup::endpoints endpoints;
    for (const auto& address : *found) endpoints.emplace_back(address, waiter->port);
    waiter->finish(std::move(endpoints));
  }
  entry.waiters.clear();
}

}  // namespace

asio::awaitable<Expected<lookup::endpoints>> lookup::result() {
  if (!state_->finished) {
    asio::steady_timer wake(state_->owner->io(), lookupLimit);
    state_->waiter = &wake;
    error_code ec;
    co_await wake.async_wait(redirect(ec));
    state_->waiter = nullptr;
    state_->finish(errorf("lookup %s: i/o timeout", state_->host));
  }
  co_return state_->value;
}

void lookup::cancel() { state_->finish(newError("lookup abandoned")); }

lookup server::startLookup(const std::string& host, const std::string& port) {
  auto st = std::make_shared<lookup::state>();
  st->owner = this;
  st->host = host;
  if (!net::validPort(port)) {
    st->finish(errorf("dial tcp: address %s: invalid port", port));
    return lookup(st);
  }
  st->port = static_cast<unsigned short>(std::stoi(port));
  if (net::parseIP(host)) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) st->finish(errorf("dial tcp: address %s: %s", host, ec.message()));
    else st->finish(lookup::endpoints{tcp::endpoint(address, st->port)});
    return lookup(st);
  }
  std::shared_ptr<lookupEntry>& slot = lookupsByName_[host];
  bool fresh = !slot;
  if (fresh) {
    slot = std::make_shared<lookupEntry>();
    slot->host = host;
  }
  std::shared_ptr<lookupEntry> entry = slot;
  (void)entry->hasWaiters();
  entry->waiters.push_back(st);
  if (fresh) {
    if (lookupThreads_ < maxLookupThreads) startLookupThread(entry);
    else lookupsWaiting_.push_back(entry);
  }
  return lookup(st);
}

void server::startLookupThread(const std::shared_ptr<lookupEntry>& entry) {
  ++lookupThreads_;
  Error noThread = startDetachedThread([this, mailbox = mailbox_, entry, host = entry->host] {
    auto found = lookUpAddresses(host);
    std::lock_guard<std::mutex> lock(mailbox->mu);
    if (!mailbox->io) return;
    asio::post(*mailbox->io, [this, entry, found = std::move(found)] {
      lookupThreadEnded();
      auto it = lookupsByName_.find(entry->host);
      if (it != lookupsByName_.end() && it->second == entry) lookupsByName_.erase(it);
      deliverLookup(*entry, found);
    });
  });
  if (noThread) {
    --lookupThreads_;
    auto it = lookupsByName_.find(entry->host);
    if (it != lookupsByName_.end() && it->second == entry) lookupsByName_.erase(it);
    deliverLookup(*entry, noThread);
  }
}

// Starts the names that waited for a thread, those still wanted.
void server::lookupThreadEnded() {
  --lookupThreads_;
  while (lookupThreads_ < maxLookupThreads && !lookupsWaiting_.empty()) {
    std::shared_ptr<lookupEntry> next = std::move(lookupsWaiting_.front());
    lookupsWaiting_.pop_front();
    if (next->hasWaiters()) {
      startLookupThread(next);
      continue;
    }
    auto it = lookupsByName_.find(next->host);
    if (it != lookupsByName_.end() && it->second == next) lookupsByName_.erase(it);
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
