// The observer's server runs on the shared local-server frame: the listener
// and every connection are coroutines on the server's thread. Each forwarded
// request runs its gateway exchange through the platform HTTP client on a
// thread of its own (at most one per connection, so never more than the
// server's connection bound), under a context of its own that the
// connection cancels when mise leaves. The exchange hands the response head
// and each body chunk to the waiting connection as it comes, and holds at
// most its buffer's share of the server's held bytes: past it, that one
// exchange waits for mise to read; no other exchange waits with it.
//
// Locks: `mu` guards the transfers and every line written; an exchange's own
// mutex guards what its thread hands over. Neither is held across a wait.
#include "app/tools/mise_progress.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "app/tools/loopback_server.h"
#include "app/tools/package_loopback.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_gateway.h"
#include "platform/context.h"
#include "platform/exception_guard.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/url.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace tw {

using namespace loopback;

namespace {

constexpr std::string_view startLine = "[tw-cli] observing mise downloads; original verification remains enabled\n";
constexpr std::string_view completeLine = "[tw-cli] mise command complete\n";
constexpr std::string_view failedLine = "[tw-cli] mise command failed; original exit status preserved\n";
constexpr std::string_view waitingState = "waiting";
constexpr std::string_view downloadState = "download";
constexpr std::string_view httpErrorState = "HTTP error";
constexpr std::string_view completeState = "received complete; mise may still verify/extract";
constexpr std::string_view failedState = "failed";

// Request bodies are not forwarded (mise sends none): a GET or HEAD with
// one has it read and dropped first, up to this size and within
// headerReadLimit; a larger one is refused.
constexpr std::uint64_t maxRequestBody = 1 << 20;

// MISE_URL_REPLACEMENTS as a table of texts: the whole value must be one
// JSON object (or null, an empty table) of texts, a null member giving an
// empty text.
Expected<std::map<std::string, std::string>> decodeReplacements(const std::string& text) {
  auto doc = json::parseDocument(text);
  if (!doc) return doc.error();
  std::map<std::string, std::string> out;
  if (doc->isNull()) return out;
  if (!doc->isObject()) {
    return errorf("json: cannot unmarshal %s into Go value of type map[string]string", json::valueName(*doc));
  }
  for (const auto& [key, value] : doc->members()) {
    if (!value.isString() && !value.isNull()) {
      return errorf("json: cannot unmarshal %s into Go value of type string", json::valueName(value));
    }
    out[key] = value.asString();
  }
  return out;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct miseTransfer {
  int id = 0;
  std::int64_t bytes = 0;
  std::int64_t total = -1;
  std::int64_t previous = 0;
  Clock::time_point updated;
  Clock::time_point started;
  std::string state;
};

// One forwarded request: what its thread hands to the waiting connection.
struct upstreamExchange {
  std::mutex mu;
  std::condition_variable cv;
  bool headReady = false;
  http::Response head;
  std::deque<std::string> chunks;
  std::size_t queued = 0;  // bytes in `chunks`
  std::size_t limit = 0;   // what `chunks` may hold before the thread waits
  bool finished = false;
  Error result;
  bool abandoned = false;  // the connection gave up; the thread stops
  // Cancels the exchange's context: the transfer in flight ends at once.
  std::function<void()> cancel;
  // Server thread only: wakes the waiting connection.
  std::function<void()> wake;
};

// The threads that run the gateway exchanges, one per exchange, at most
// maxLiveConnections at once.
class exchangeThreads {
 public:
  // Starts `job` on a thread of its own; fails at the bound or when no
  // thread can start.
  Error start(std::function<void()> job);
  // Refuses new jobs and waits until every thread has ended.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

Error exchangeThreads::start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return newError("the observer is closing");
    if (running_ >= maxLiveConnections) return newError("too many gateway exchanges at once");
    ++running_;
  }
  Error noThread = startDetachedThread([this, job = std::move(job)] {
    // However the job ends, the count comes down.
    struct ended {
      exchangeThreads& owner;
      ~ended() {
        std::lock_guard<std::mutex> lock(owner.mu_);
        --owner.running_;
        owner.cv_.notify_all();
      }
    } countDown{*this};
    job();
  });
  if (noThread) {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    cv_.notify_all();
  }
  return noThread;
}

void exchangeThreads::stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.wait(lock, [this] { return running_ == 0; });
}

struct route {
  std::string scheme;
  std::string authority;
};

Error abandonedExchange() {
  static const Error e = newError("download abandoned by mise");
  return e;
}

void abandon(upstreamExchange& ex) {
  {
    std::lock_guard<std::mutex> lock(ex.mu);
    ex.abandoned = true;
  }
  ex.cv.notify_all();
  if (ex.cancel) ex.cancel();
}

// The gateway exchange of one request, on its own thread.
void runUpstream(const std::shared_ptr<upstreamExchange>& ex, const Context& ctx, const http::Request& request,
                 asio::io_context& io) {
  // A wake that cannot be posted is not lost: the connection looks again
  // every second.
  auto wake = [&io, ex] {
    try {
      asio::post(io, [ex] { if (ex->wake) ex->wake(); });
    } catch (...) {
    }
  };
  // Whatever the exchange meets, the connection learns of its end.
  Error failed = runGuarded([&]() -> Error {
    auto response = http::stream(
        ctx, request,
        [&](const http::Response& head) -> Error {
          std::lock_guard<std::mutex> lock(ex->mu);
          if (ex->abandoned) return abandonedExchange();
          ex->head = head;
          ex->headReady = true;
          wake();
          return Error();
        },
        [&](std::string_view data) -> Error {
          if (data.empty()) return Error();
          std::unique_lock<std::mutex> lock(ex->mu);
          // Past its share, this exchange waits for mise to read.
          ex->cv.wait(lock, [&] { return ex->queued < ex->limit || ex->abandoned; });
          if (ex->abandoned) return abandonedExchange();
          ex->chunks.emplace_back(data);
          ex->queued += data.size();
          wake();
          return Error();
        });
    return response ? Error() : response.error();
  });
  {
    std::lock_guard<std::mutex> lock(ex->mu);
    ex->finished = true;
    ex->result = failed;
  }
  wake();
}

std::string methodNotAllowedReply(bool closing) {
  std::string body = "method not allowed\n";
  return format("HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "X-Content-Type-Options: nosniff\r\n%sContent-Length: %d\r\n\r\n%s",
                closing ? "Connection: close\r\n" : "", static_cast<int>(body.size()), body);
}

}  // namespace

struct miseProgressProxy::Impl {
  Impl(Writer& out, miseProgressTiming t) : output(out), timing(t) {}
  // However the observer ends, even before its proxy owned it, its
  // threads end first.
  ~Impl() { shutdown(); }

  Writer& output;
  const miseProgressTiming timing;
  loopback::server srv;
  asio::io_context& io = srv.io();
  std::vector<route> routes;  // by route number
  std::map<std::string, std::string> pins;
  Context base = Context::background();
  std::function<void()> cancel;

  std::mutex mu;
  std::map<int, miseTransfer> transfers;
  int nextID = 0;

  std::thread reporter;
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stop = false;

  exchangeThreads exchanges;

  // Server thread only: the connections and whether the shutdown began.
  struct connectionState {
    streamPtr stream;
    bool idle = true;
  };
  std::map<std::uint64_t, std::shared_ptr<connectionState>> connections;
  std::uint64_t nextConnection = 0;
  bool shuttingDown = false;

  std::mutex drainMu;
  std::condition_variable drainCv;
  bool drained = false;

  bool started = false;
  std::once_flag shutdownOnce;
  std::once_flag closeOnce;

  using Registration = loopback::server::Registration;

  // Rewrites one gateway URL to route `number` of the observer.
  Expected<std::string> rewrite(const std::string& value, size_t number) {
    auto u = net::parseURL(value);
    if (!u || u->host.empty() || (u->scheme != "https" && u->scheme != "http") || u->user) {
      return newError("cannot observe mise downloads: invalid gateway URL");
    }
    if (u->scheme == "https" && isToolGatewayHostPinnedBy(u->hostname(), toolGatewayPinning::miseObserver)) {
      std::string port = u->port().empty() ? "443" : u->port();
      pins[u->host] = "127.0.0.1:" + port;
    }
    std::string prefix = "/" + std::to_string(number);
    routes.resize(std::max(routes.size(), number + 1));
    routes[number] = route{u->scheme, u->host};
    net::URL out = *u;
    out.scheme = "http";
    out.host = srv.address();
    out.path = prefix + u->path;
    if (!u->rawPath.empty()) out.rawPath = prefix + u->rawPath;
    return out.toString();
  }

  void write(std::string_view text) { (void)output.write(text); }

  // Called with `mu` held.
  void line(miseTransfer& t, std::string_view state, Clock::time_point now) {
    if (state == waitingState) {
      write(format("[tw-cli] download #%d waiting for gateway response; elapsed %.0fs; no file data received\n", t.id,
                   secondsBetween(t.started, now)));
      return;
    }
    double elapsed = secondsBetween(t.updated, now);
    std::int64_t rate = elapsed > 0 ? static_cast<std::int64_t>(static_cast<double>(t.bytes - t.previous) / elapsed)
                                    : 0;
    t.previous = t.bytes;
    t.updated = now;
    if (t.total == -1) {
      write(format("[tw-cli] download #%d %s: %d bytes, total unknown, %d B/s\n", t.id, state, t.bytes, rate));
      return;
    }
    double percent = t.total == 0 ? 100.0 : 100.0 * static_cast<double>(t.bytes) / static_cast<double>(t.total);
    write(format("[tw-cli] download #%d %s: %d/%d bytes (%.1f%%), %d B/s\n", t.id, state, t.bytes, t.total, percent,
                 rate));
  }

  int begin() {
    std::lock_guard<std::mutex> lock(mu);
    int id = ++nextID;
    auto now = Clock::now();
    miseTransfer& t = transfers[id];
    t.id = id;
    t.started = t.updated = now;
    t.state = std::string(waitingState);
    line(t, waitingState, now);
    return id;
  }

  void finish(int id, bool completed) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    try {
      line(it->second, completed ? completeState : failedState, Clock::now());
    } catch (...) {
      // Without memory for its last line, the transfer still ends.
    }
    transfers.erase(it);
  }

  void report() {
    std::lock_guard<std::mutex> lock(mu);
    auto now = Clock::now();
    for (auto& [id, t] : transfers) line(t, t.state, now);
  }

  void runReporter() {
    std::unique_lock<std::mutex> lock(stopMu);
    auto next = Clock::now() + timing.tick;
    for (;;) {
      if (stopCv.wait_until(lock, next, [this] { return stop; })) return;
      lock.unlock();
      report();
      lock.lock();
      // A tick that came late is not made up for.
      auto now = Clock::now();
      next += timing.tick;
      if (next <= now) next = now + timing.tick;
    }
  }

  Error start() {
    server::startOptions options;
    options.handler = [this](connectionPtr conn) { return serveConnection(std::move(conn)); };
    options.onDrain = [this] { beginShutdown(); };
    if (Error err = srv.start(std::move(options))) return err;
    started = true;
    auto thread = startThread([this] { runReporter(); });
    if (!thread) return thread.error();
    reporter = std::move(*thread);
    return Error();
  }

  // Server thread: the shutdown drains once no connection is left.
  void noteDrained() {
    if (!shuttingDown || !connections.empty()) return;
    {
      std::lock_guard<std::mutex> lock(drainMu);
      drained = true;
    }
    drainCv.notify_all();
  }

  // Server thread: no new connections; idle ones close now, busy ones after
  // their response.
  void beginShutdown() {
    shuttingDown = true;
    srv.closeListener();
    for (auto& [id, conn] : connections) {
      if (conn->idle) conn->stream->close();
    }
    noteDrained();
  }

  void shutdown() {
    std::call_once(shutdownOnce, [this] {
      if (cancel) cancel();
      if (started) {
        srv.drain();
        std::unique_lock<std::mutex> lock(drainMu);
        drainCv.wait_for(lock, timing.shutdownGrace, [this] { return drained; });
      }
      srv.close();
      exchanges.stop();
      {
        std::lock_guard<std::mutex> lock(stopMu);
        stop = true;
      }
      stopCv.notify_all();
      if (reporter.joinable()) reporter.join();
    });
  }

  void close(const Error& commandErr) {
    bool first = false;
    std::call_once(closeOnce, [&] { first = true; });
    shutdown();
    if (!first) return;
    std::lock_guard<std::mutex> lock(mu);
    write(commandErr ? failedLine : completeLine);
  }

  // The route of a request target and the path to forward, query included.
  const route* findRoute(std::string_view target, std::string* forwardPath) const {
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
    if (path.size() < 3 || path[0] != '/') return nullptr;
    size_t slash = path.find('/', 1);
    if (slash == std::string_view::npos) return nullptr;
    std::string_view number = path.substr(1, slash - 1);
    if (number.empty() || number.size() > 9 || (number.size() > 1 && number[0] == '0')) return nullptr;
    if (number.find_first_not_of("0123456789") != std::string_view::npos) return nullptr;
    size_t index = std::stoul(std::string(number));
    if (index >= routes.size() || routes[index].authority.empty()) return nullptr;
    *forwardPath = std::string(path.substr(slash));
    if (!query.empty()) *forwardPath += "?" + std::string(query);
    return &routes[index];
  }

  asio::awaitable<void> serveConnection(connectionPtr tracked) {
    streamPtr client = tracked->stream;
    Registration registration(srv, [client] { client->close(); });
    if (registration.serverClosed()) co_return;
    if (shuttingDown) {
      client->close();
      co_return;
    }
    auto conn = std::make_shared<connectionState>();
    conn->stream = client;
    std::uint64_t id = ++nextConnection;
    connections.emplace(id, conn);
    ScopeExit untrack{[this, id] {
      connections.erase(id);
      noteDrained();
    }};

    beast::flat_buffer buffer;
    for (;;) {
      conn->idle = true;
      messageBudget budget(requestHeadBudget);
      requestParser parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec = co_await srv.readRequestHead(*tracked, buffer, parser, budget);
      if (ec) co_return;
      conn->idle = false;
      bool keepAlive = co_await serveRequest(client, buffer, parser, budget);
      if (!keepAlive || shuttingDown || srv.closed()) co_return;
      shrinkBuffer(buffer);
    }
  }

  // Reads and drops the body of a GET or HEAD, answering an expected
  // "100 Continue" first. Whether the connection can go on.
  asio::awaitable<bool> dropBody(const streamPtr& client, beast::flat_buffer& buffer, requestParser& parser,
                                 messageBudget& budget) {
    const auto& in = parser.get();
    if (auto length = parser.content_length(); length && *length > maxRequestBody) {
      co_await refuse(*client, malformedReply(413));
      co_return false;
    }
    error_code ec;
    if (equalFold(std::string(in[bhttp::field::expect]), "100-continue")) {
      co_await writeAll(*client, "HTTP/1.1 100 Continue\r\n\r\n", ec);
      if (ec) co_return false;
    }
    server::heldBuffer share(srv, maxBodyRead);
    bool tooLarge = false;
    auto drop = [&](const std::vector<asio::const_buffer>&, error_code& dropError) -> asio::awaitable<void> {
      if (parser.get().body().bytes > maxRequestBody) {
        tooLarge = true;
        dropError = bhttp::error::body_limit;
      }
      co_return;
    };
    readLimits limits;
    limits.deadline = Clock::now() + headerReadLimit;
    co_await passBody(*client, buffer, parser, budget, share.size(), limits, drop, ec);
    if (tooLarge) {
      co_await refuse(*client, malformedReply(413));
      co_return false;
    }
    if (isMalformedHead(ec)) co_await refuse(*client, malformedReply(ec == bhttp::error::header_limit ? 431 : 400));
    co_return !ec;
  }

  asio::awaitable<bool> serveRequest(streamPtr client, beast::flat_buffer& buffer, requestParser& parser,
                                     messageBudget& budget) {
    const auto& request = parser.get();
    error_code ec;
    std::string forwardPath;
    const route* r = findRoute(std::string_view(request.target().data(), request.target().size()), &forwardPath);
    // A refusal behind which a body waits ends the connection: nothing of
    // that body is read.
    const bool bodyWaits = !parser.is_done();
    if (!r) {
      std::string reply = plainReply(404, "404 page not found", bodyWaits);
      if (bodyWaits) co_await refuse(*client, std::move(reply));
      else co_await writeAll(*client, std::move(reply), ec);
      co_return !ec && !bodyWaits && request.keep_alive();
    }
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
      if (bodyWaits) co_await refuse(*client, methodNotAllowedReply(true));
      else co_await writeAll(*client, methodNotAllowedReply(false), ec);
      co_return !ec && !bodyWaits && request.keep_alive();
    }
    if (bodyWaits && !co_await dropBody(client, buffer, parser, budget)) co_return false;
    // A client already gone gets no gateway exchange.
    if (!client->socket().is_open() || peerHasLeft(client->socket().native_handle())) co_return false;
    bool keepAlive = co_await forward(client, request, *r, forwardPath);
    co_return keepAlive;
  }

  // Waits until `ready` holds for the exchange, it was abandoned, the
  // server closed or `deadline` passed. It looks again every second, should
  // a wake have been lost.
  template <class Ready>
  asio::awaitable<void> waitFor(upstreamExchange& ex, asio::steady_timer& signal, Ready ready,
                                asio::steady_timer::time_point deadline = asio::steady_timer::time_point::max()) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(ex.mu);
        if (ready(ex) || ex.abandoned) co_return;
      }
      auto now = asio::steady_timer::clock_type::now();
      if (srv.closed() || now >= deadline) co_return;
      signal.expires_at(std::min(deadline, now + std::chrono::seconds(1)));
      error_code ec;
      co_await signal.async_wait(redirect(ec));
    }
  }

  // Forwards one GET or HEAD request to its gateway URL. Returns whether
  // the connection may serve another request.
  asio::awaitable<bool> forward(streamPtr client, const bhttp::request<spanBody>& in, const route& r,
                                const std::string& path) {
    const bool observed = in.method() == bhttp::verb::get;
    http::Request out;
    out.method = observed ? "GET" : "HEAD";
    out.url = r.scheme + "://" + r.authority + path;
    out.followRedirects = false;
    // The rest of the path goes upstream as mise sent it, dot segments too.
    out.pathAsIs = true;
    out.dialAddresses = pins;
    out.noProxy = pins.count(r.authority) > 0;
    // A pinned name is the gateway's: only the service's listener answers.
    out.localService = out.noProxy;
    http::Headers headers = headersOf(in);
    stripPackageProxyHeaders(&headers);
    for (auto& [name, value] : headers) {
      if (name == "Host" || name == "Content-Length" || name == "Expect") continue;
      out.headers.emplace_back(name, value);
    }
    out.headers.emplace_back("Host", r.authority);

    int transfer = observed ? begin() : 0;
    bool completed = false;
    ScopeExit finishTransfer{[&] {
      if (transfer) finish(transfer, completed);
    }};

    auto ex = std::make_shared<upstreamExchange>();
    server::heldBuffer share(srv, maxBodyRead);
    ex->limit = share.size();
    auto [exchangeContext, cancelExchange] = base.withCancel();
    ex->cancel = cancelExchange;
    asio::steady_timer signal(io);
    ex->wake = [&signal] { signal.cancel(); };
    ScopeExit release{[ex] {
      ex->wake = nullptr;
      abandon(*ex);
    }};
    Registration registration(srv, [ex, client] {
      abandon(*ex);
      if (ex->wake) ex->wake();
      client->close();
    });
    if (registration.serverClosed()) co_return false;
    // A client that leaves ends its exchange, the gateway transfer too.
    std::optional<departureWatch> watch(std::in_place, client, [ex] {
      abandon(*ex);
      if (ex->wake) ex->wake();
    });
    Error noThread = exchanges.start([ex, ctx = exchangeContext, request = std::move(out), &io = io] {
      runUpstream(ex, ctx, request, io);
    });
    if (noThread) {
      // No thread: the exchange ends as one the gateway never answered.
      std::lock_guard<std::mutex> lock(ex->mu);
      ex->finished = true;
      ex->result = noThread;
    }

    co_await waitFor(
        *ex, signal, [](upstreamExchange& e) { return e.headReady || e.finished; },
        asio::steady_timer::clock_type::now() + answerHeadLimit);
    http::Response head;
    bool headReady = false;
    {
      std::lock_guard<std::mutex> lock(ex->mu);
      if (ex->abandoned) co_return false;
      headReady = ex->headReady;
      if (headReady) head = ex->head;
    }
    error_code ec;
    if (!headReady) {
      co_await writeAll(*client, plainReply(502, "download gateway unavailable"), ec);
      co_return !ec && in.keep_alive();
    }

    const bool success = head.code >= 200 && head.code <= 299;
    if (transfer) {
      std::lock_guard<std::mutex> lock(mu);
      miseTransfer& t = transfers[transfer];
      t.total = head.contentLength;
      t.state = std::string(downloadState);
      t.updated = Clock::now();
      if (!success) {
        t.total = -1;
        t.state = std::string(httpErrorState);
        write(format("[tw-cli] download #%d gateway returned HTTP %d; mise will handle the error\n", transfer,
                     head.code));
      }
    }

    // The head to mise: the gateway's fields without the hop-by-hop ones,
    // framed anew for this connection.
    const bool bodyless = !observed || head.code == 204 || head.code == 304 || head.code < 200;
    bool keepAlive = in.keep_alive();
    bool chunked = false;
    http::Headers replyHeaders;
    for (const auto& [name, value] : head.headers) replyHeaders.emplace_back(canonicalHeaderKey(name), value);
    stripPackageProxyHeaders(&replyHeaders);
    if (!bodyless) {
      std::erase_if(replyHeaders, [](const auto& field) { return field.first == "Content-Length"; });
      if (head.contentLength >= 0) {
        replyHeaders.emplace_back("Content-Length", std::to_string(head.contentLength));
      } else if (in.version() >= 11) {
        chunked = true;
        replyHeaders.emplace_back("Transfer-Encoding", "chunked");
      } else {
        keepAlive = false;
      }
    }
    if (!keepAlive) replyHeaders.emplace_back("Connection", "close");
    co_await writeAll(*client, headText(statusLine(head.code), replyHeaders), ec);
    std::int64_t delivered = 0;
    if (ec) co_return false;

    for (;;) {
      co_await waitFor(*ex, signal, [](upstreamExchange& e) { return !e.chunks.empty() || e.finished; });
      std::string chunk;
      bool finished = false;
      Error result;
      {
        std::lock_guard<std::mutex> lock(ex->mu);
        if (ex->abandoned) co_return false;
        if (!ex->chunks.empty()) {
          chunk = std::move(ex->chunks.front());
          ex->chunks.pop_front();
        } else {
          finished = ex->finished;
          result = ex->result;
        }
      }
      if (!chunk.empty()) {
        const std::size_t size = chunk.size();
        if (transfer && success) {
          std::lock_guard<std::mutex> lock(mu);
          transfers[transfer].bytes += static_cast<std::int64_t>(size);
        }
        delivered += static_cast<std::int64_t>(size);
        std::string data = chunked ? format("%x\r\n", static_cast<long long>(size)) + chunk + "\r\n"
                                   : std::move(chunk);
        co_await writeAll(*client, std::move(data), ec);
        {
          std::lock_guard<std::mutex> lock(ex->mu);
          ex->queued -= size;
        }
        ex->cv.notify_all();
        if (ec) co_return false;
        // Once mise has every byte of a declared length, its leaving is no
        // longer a departure.
        if (!chunked && head.contentLength >= 0 && delivered >= head.contentLength) watch.reset();
        continue;
      }
      if (!finished) {
        if (srv.closed()) co_return false;
        continue;
      }
      // A gateway body that broke off: the connection is dropped so that mise
      // sees the download fail.
      if (result) co_return false;
      if (transfer && success) {
        std::lock_guard<std::mutex> lock(mu);
        const miseTransfer& t = transfers[transfer];
        completed = t.total == -1 || t.total == t.bytes;
      }
      if (chunked) {
        co_await writeAll(*client, "0\r\n\r\n", ec);
        if (ec) co_return false;
      }
      co_return keepAlive;
    }
  }
};

miseProgressProxy::miseProgressProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

miseProgressProxy::~miseProgressProxy() { impl_->shutdown(); }

void miseProgressProxy::close(const Error& commandErr) { impl_->close(commandErr); }

std::string miseProgressProxy::address() const { return impl_->srv.address(); }

const std::map<std::string, std::string>& miseProgressProxy::pins() const { return impl_->pins; }

Expected<miseProgressStart> startMiseProgress(const std::map<std::string, std::string>& environment,
                                              Writer& output, const miseProgressTiming& timing) {
  auto replacements = decodeReplacements(overrideValue(environment, std::string(miseURLReplacementsVariable)));
  if (!replacements) return errorf("cannot observe mise downloads: invalid URL replacements: %w", replacements.error());

  auto impl = std::make_unique<miseProgressProxy::Impl>(output, timing);
  if (Error err = impl->srv.listen()) return errorf("cannot observe mise downloads: %w", err);

  // The table's keys are in ascending byte order: the route numbers follow it.
  json::Value rewritten = json::Value::object();
  size_t number = 0;
  for (const auto& [key, value] : *replacements) {
    auto target = impl->rewrite(value, number++);
    if (!target) return target.error();
    rewritten.set(key, *target);
  }

  miseProgressStart result;
  result.environment = environment;
  std::string mirror = overrideValue(environment, "MISE_GO_DOWNLOAD_MIRROR");
  if (!mirror.empty()) {
    auto target = impl->rewrite(mirror, number);
    if (!target) return target.error();
    result.environment["MISE_GO_DOWNLOAD_MIRROR"] = *target;
  }
  result.environment["MISE_RAW"] = "1";
  result.environment[std::string(miseURLReplacementsVariable)] = json::encode(rewritten);
  // A proxy of the user's cannot reach this machine's loopback, where the
  // rewritten URLs lead.
  if (processHasToolProxyVariable()) result.environment = withToolNoProxyEntries(result.environment, {"127.0.0.1"});

  auto [base, cancel] = Context::background().withCancel();
  impl->base = base;
  impl->cancel = cancel;
  if (Error err = impl->start()) {
    impl->shutdown();
    return errorf("cannot observe mise downloads: %w", err);
  }
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->write(startLine);
  }
  result.proxy = std::make_unique<miseProgressProxy>(std::move(impl));
  return result;
}

std::function<Expected<toolProgressStart>(const toolEnvironment&, Writer&)> toolRunMiseStep =
    [](const toolEnvironment& overrides, Writer& output) -> Expected<toolProgressStart> {
  auto started = startMiseProgress(overrides, output);
  if (!started) return started.error();
  return toolProgressStart{std::move(started->proxy), std::move(started->environment)};
};

}  // namespace tw
