#include "app/tools/loopback_server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "platform/curl_request.h"
#include "platform/format.h"
#include "platform/netaddr.h"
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

asio::awaitable<void> writeAll(beast::tcp_stream& stream, std::string data, error_code& ec) {
  co_await asio::async_write(stream, asio::buffer(data), redirect(ec));
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, std::string reply) {
  error_code ec;
  stream.expires_after(refusalLinger);
  co_await writeAll(stream, std::move(reply), ec);
  if (!ec) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> drop;
  while (!ec) co_await stream.async_read_some(asio::buffer(drop), redirect(ec));
  stream.expires_never();
}

server::server() : acceptor_(io_) { mailbox_->io = &io_; }

server::~server() {
  close();
  std::lock_guard<std::mutex> lock(mailbox_->mu);
  mailbox_->io = nullptr;
}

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
  slotFreed_.cancel();
  auto pending = closers_;
  for (auto& [id, closer] : pending) closer();
}

void server::awaitHead(connection& conn) {
  conn.awaitingHead = true;
  conn.awaitingSince = ++waitOrder_;
  conn.held = 0;
}

void server::holdHead(connection& conn, std::size_t bytes) {
  if (!conn.awaitingHead) return;
  heldHeadBytes_ = heldHeadBytes_ - conn.held + bytes;
  conn.held = bytes;
  while (heldHeadBytes_ > maxHeldHeadBytes) {
    connection* largest = nullptr;
    for (auto& [id, other] : connections_) {
      if (other->awaitingHead && (!largest || other->held > largest->held)) largest = other.get();
    }
    if (!largest) return;
    heldHeadBytes_ -= largest->held;
    largest->held = 0;
    largest->awaitingHead = false;
    largest->stream->close();
  }
}

void server::headDone(connection& conn) {
  if (conn.awaitingHead) heldHeadBytes_ -= conn.held;
  conn.held = 0;
  conn.awaitingHead = false;
}

bool server::closeLongestWaiting() {
  connection* longest = nullptr;
  for (auto& [id, conn] : connections_) {
    if (conn->awaitingHead && (!longest || conn->awaitingSince < longest->awaitingSince)) longest = conn.get();
  }
  if (!longest) return false;
  headDone(*longest);
  longest->stream->close();
  return true;
}

asio::awaitable<void> server::acceptLoop() {
  for (;;) {
    // At the bound, the connection that has waited longest for a head makes
    // room; while every connection is busy, the next one waits.
    while (connections_.size() >= maxLiveConnections && !closed_) {
      closeLongestWaiting();
      slotFreed_.expires_at(asio::steady_timer::time_point::max());
      error_code ignored;
      co_await slotFreed_.async_wait(redirect(ignored));
    }
    if (closed_) co_return;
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
    auto conn = std::make_shared<connection>(std::make_shared<beast::tcp_stream>(std::move(socket)));
    conn->id = ++nextConnection_;
    connections_.emplace(conn->id, conn);
    asio::co_spawn(io_, handler_(conn), [this, conn](std::exception_ptr) {
      conn->stream->close();
      headDone(*conn);
      connections_.erase(conn->id);
      slotFreed_.cancel();
    });
  }
}

// ---- Watching a client ----

struct departureWatch::state {
  streamPtr client;
  std::function<void()> onLeave;
  bool waiting = false;
  bool stopped = false;
  bool left = false;
};

namespace {

asio::awaitable<void> watchClientEnd(std::shared_ptr<departureWatch::state> s) {
  for (;;) {
    if (s->stopped) co_return;
    error_code ec;
    s->waiting = true;
    co_await s->client->socket().async_wait(tcp::socket::wait_read, redirect(ec));
    s->waiting = false;
    if (s->stopped) co_return;
    if (!ec) {
      char byte;
      s->client->socket().non_blocking(true, ec);
      if (!ec) s->client->socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
      // Bytes of a next request: the client is still there.
      if (!ec) co_return;
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    if (ec == asio::error::operation_aborted) co_return;
    s->left = true;
    if (s->onLeave) s->onLeave();
    co_return;
  }
}

}  // namespace

departureWatch::departureWatch(const streamPtr& client, std::function<void()> onLeave)
    : state_(std::make_shared<state>()) {
  state_->client = client;
  state_->onLeave = std::move(onLeave);
  asio::co_spawn(client->get_executor(), watchClientEnd(state_), asio::detached);
}

departureWatch::~departureWatch() {
  state_->stopped = true;
  state_->onLeave = nullptr;
  if (state_->waiting) {
    error_code ignored;
    state_->client->socket().cancel(ignored);
  }
}

bool departureWatch::left() const { return state_->left; }

// ---- Name lookups ----

struct lookup::state {
  server* owner = nullptr;
  std::string host;
  std::string port;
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

namespace {

// getaddrinfo on the lookup's own thread.
Expected<lookup::endpoints> lookUpAddresses(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return errorf("lookup %s: %s", host, std::string(::gai_strerror(rc)));
  lookup::endpoints out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    out.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return errorf("lookup %s: no such host", host);
  return out;
}

}  // namespace

asio::awaitable<Expected<lookup::endpoints>> lookup::result() {
  if (!state_->finished) {
    asio::steady_timer wake(state_->owner->io(), asio::steady_timer::time_point::max());
    state_->waiter = &wake;
    error_code ignored;
    co_await wake.async_wait(redirect(ignored));
    state_->waiter = nullptr;
  }
  if (!state_->finished) co_return newError("lookup abandoned");
  co_return state_->value;
}

void lookup::cancel() { state_->finish(newError("lookup abandoned")); }

lookup server::startLookup(const std::string& host, const std::string& port) {
  auto st = std::make_shared<lookup::state>();
  st->owner = this;
  st->host = host;
  st->port = port;
  if (!net::validPort(port)) {
    st->finish(errorf("dial tcp: address %s: invalid port", port));
  } else if (net::parseIP(host)) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) st->finish(errorf("dial tcp: address %s: %s", host, ec.message()));
    else st->finish(lookup::endpoints{tcp::endpoint(address, static_cast<unsigned short>(std::stoi(port)))});
  } else {
    lookupQueue_.push_back(st);
    startQueuedLookups();
  }
  return lookup(st);
}

void server::lookupEnded() {
  --lookupsRunning_;
  startQueuedLookups();
}

// Starts queued lookups while fewer than maxLookups run.
void server::startQueuedLookups() {
  while (lookupsRunning_ < maxLookups && !lookupQueue_.empty()) {
    std::shared_ptr<lookup::state> next = std::move(lookupQueue_.front());
    lookupQueue_.pop_front();
    if (next->finished) continue;
    ++lookupsRunning_;
    Error noThread = startDetachedThread([mailbox = mailbox_, next, host = next->host, port = next->port] {
      auto found = lookUpAddresses(host, port);
      std::lock_guard<std::mutex> lock(mailbox->mu);
      if (!mailbox->io) return;
      asio::post(*mailbox->io, [next, found = std::move(found)]() mutable {
        next->owner->lookupEnded();
        next->finish(std::move(found));
      });
    });
    if (noThread) {
      --lookupsRunning_;
      next->finish(noThread);
    }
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
