#include "downloadcmd/probe_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/curl_request.h"
#include "platform/exception_guard.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw::downloadcmd {
namespace {

Error closedBody() {
  // Never destroyed: a stream may still be closing while the process exits.
  static const Error* e = new Error(newError("http: read on closed response body"));
  return *e;
}

// A libcurl call that failed outside the transfer's own result (memory
// ran out, mostly): the transfer cannot go on.
Error libcurlRefused(const char* reason) { return newError(std::string("http: transfer stopped: ") + reason); }

// "Name: value" lines as header pairs.
http::Headers headerPairs(const std::vector<std::string>& lines) {
  http::Headers out;
  for (const auto& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.emplace_back(line.substr(0, colon), trimSpace(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

}  // namespace

// No pool when libcurl cannot make one whole (memory ran out): the
// exchanges then keep their connections to themselves.
std::shared_ptr<connectionPool> connectionPool::make() {
  if (http::initCurl()) return nullptr;
  std::shared_ptr<connectionPool> pool(new connectionPool());
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  pool->share_ = share;
  const bool made = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &connectionPool::lock) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &connectionPool::unlock) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!made) return nullptr;
  return pool;
}

connectionPool::~connectionPool() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void connectionPool::lock(void*, int data, int, void* self) {
  static_cast<connectionPool*>(self)->locks_[static_cast<unsigned>(data) % 8].lock();
}

void connectionPool::unlock(void*, int data, void* self) {
  static_cast<connectionPool*>(self)->locks_[static_cast<unsigned>(data) % 8].unlock();
}

struct probeStream::State {
  // Fixed at the start.
  Context ctx = Context::background();
  exchangeLimits limits;
  std::shared_ptr<connectionPool> pool;
  std::optional<Clock::time_point> exchangeDeadline;

  // The reader's side: everything below is touched only under pumpMu, by
  // the thread that runs the transfer (libcurl's callbacks included).
  std::mutex pumpMu;
  http::RequestHop hop;
  bool localService = false;
  std::string firstHost;
  int made = 0;
  http::HopSetup setup;
  http::HeadReader head;
  std::string redirectTo;
  std::optional<Clock::time_point> headerDeadline;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool attached = false;
  bool begun = false;
  Context::CancelHook watch;

  bool headReady = false;
  responseHead headValue;
  // The delivery not yet read, from `offset` on; libcurl holds back what
  // comes next (paused) until it is read.
  std::string pending;
  size_t offset = 0;
  bool paused = false;
  // deliver(): where libcurl's deliveries go, and how much went.
  const std::function<Error(std::string_view)>* sink = nullptr;
  size_t sunk = 0;
  // The body's bytes taken from libcurl so far, for limits.maxBody.
  size_t received = 0;
  // The failure of a callback that stopped the transfer: the sink's, a head
  // that cannot be trusted, a body over its limit.
  Error stopErr;
  bool finished = false;
  Error finalErr;

  // Any thread.
  std::atomic<bool> interrupted{false};
  std::mutex wakeMu;
  CURLM* wakeable = nullptr;  // the multi handle while it may be polled
  std::mutex cancelMu;
  std::function<void()> cancel;
  std::once_flag closeOnce;

  void wake() {
    std::lock_guard<std::mutex> lock(wakeMu);
    if (wakeable) curl_multi_wakeup(wakeable);
  }

  void finish(Error err) {
    if (finished) return;
    finished = true;
    finalErr = std::move(err);
    paused = false;
  }

  // A failure before the response's header names the request.
  void fail(Error err) { finish(headReady ? std::move(err) : http::urlError(hop.method, hop.url, std::move(err))); }

  // The limit that has passed at `now`, if any.
  Error expired(Clock::time_point now) const;

  void publishHead() {
    if (headReady) return;
    headReady = true;
    headValue.code = head.code();
    headValue.status = head.status();
    headValue.contentLength = head.contentLength();
    headerDeadline.reset();
  }

  Error startHop();
  void begin();
  void hopDone(CURLcode rc);
  enum class stop { ready, timedOut, interrupted };
  template <class Ready>
  stop pump(Ready ready, std::optional<Clock::time_point> until, bool interruptible);
  void tearDown();
};

namespace {

using State = probeStream::State;

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  size_t len = size * count;
  switch (s->head.feed(std::string_view(data, len))) {
    case http::HeadReader::Line::interim:
      s->headerDeadline.reset();
      break;
    case http::HeadReader::Line::refused:
      s->headerDeadline.reset();
      s->stopErr = http::urlError(s->hop.method, s->hop.url, s->head.fault());
      return 0;
    case http::HeadReader::Line::complete:
      s->headerDeadline.reset();
      s->redirectTo = s->head.redirectLocation();
      // This hop ends here; the stream follows the redirect itself.
      if (!s->redirectTo.empty()) return 0;
      s->publishHead();
      break;
    default:
      break;
  }
  return len;
}

// One piece of the decoded body: to the sink, or kept as the delivery the
// next read takes.
Error takeBody(State* s, std::string_view piece) {
  size_t limit = s->limits.maxBody;
  if (limit > 0 && piece.size() > limit - s->received) {
    return s->stopErr = http::urlError(s->hop.method, s->hop.url, http::bodyLimitExceeded(limit));
  }
  s->received += piece.size();
  if (s->sink) {
    s->sunk += piece.size();
    if (Error err = (*s->sink)(piece)) return s->stopErr = err;
    return Error();
  }
  s->pending.append(piece);
  return Error();
}

size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  size_t len = size * count;
  s->publishHead();
  if (!s->sink && s->offset < s->pending.size()) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!s->sink) {
    s->pending.clear();
    s->offset = 0;
  }
  Error err = s->head.body(std::string_view(data, len), [s](std::string_view piece) { return takeBody(s, piece); });
  if (err) {
    // A framing failure names the request, as a refused head does.
    if (!s->stopErr) s->stopErr = http::urlError(s->hop.method, s->hop.url, err);
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// The callbacks as libcurl calls them: nothing is thrown into libcurl,
// which could not unwind its own state (a lock of the connection pool,
// say). What a callback meets (memory that ran out) stops the transfer as
// its failure.
template <size_t (*callback)(char*, size_t, size_t, void*), size_t failed>
size_t guarded(char* data, size_t size, size_t count, void* userdata) noexcept {
  try {
    return callback(data, size, count, userdata);
  } catch (...) {
    static_cast<State*>(userdata)->stopErr = internalError(std::current_exception());
    return failed;
  }
}

}  // namespace

// Puts the current hop on the easy handle and into the multi handle.
Error State::startHop() {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  http::HopOptions options;
  if (limits.connectTimeout > Duration::zero())
    options.connectTimeoutMs =
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limits.connectTimeout).count());
  options.localService = localService;
  // The header's time limit counts from the request's sending.
  if (limits.headerTimeout > Duration::zero())
    options.beforeRequest = [this] { headerDeadline = deadlineAfter(limits.headerTimeout); };
  if (Error err = setup.apply(easy, hop, options)) return err;
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, name, value);
  };
  option(CURLOPT_BUFFERSIZE, 131072L);
  option(CURLOPT_HEADERFUNCTION, &guarded<onHeader, 0>);
  option(CURLOPT_HEADERDATA, this);
  option(CURLOPT_WRITEFUNCTION, &guarded<onWrite, CURL_WRITEFUNC_ERROR>);
  option(CURLOPT_WRITEDATA, this);
  option(CURLOPT_TCP_KEEPALIVE, 1L);
  option(CURLOPT_TCP_KEEPIDLE, 30L);
  option(CURLOPT_TCP_KEEPINTVL, 30L);
  if (pool) option(CURLOPT_SHARE, pool->handle());
  if (set != CURLE_OK) return libcurlRefused(curl_easy_strerror(set));
  head.reset(hop.method == "HEAD");
  redirectTo.clear();
  ++made;
  if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK)
    return libcurlRefused(curl_multi_strerror(added));
  attached = true;
  return Error();
}

void State::begin() {
  if (begun) return;
  begun = true;
  // A context that has already ended sends nothing.
  if (Error err = ctx.err()) return fail(err);
  if (Error err = http::initCurl()) return fail(err);
  easy = curl_easy_init();
  multi = curl_multi_init();
  if (!easy || !multi) return fail(newError("cannot create an HTTP request"));
  {
    std::lock_guard<std::mutex> lock(wakeMu);
    wakeable = multi;
  }
  // The context's cancel wakes a wait on the network at once, from the
  // cancelling thread; its deadline bounds every wait (pump).
  watch = ctx.onCancel([this] { wake(); });
  firstHost = toLower(hop.parsed.hostname());
  if (Error err = startHop()) fail(err);
}

void State::hopDone(CURLcode rc) {
  if (CURLMcode removed = curl_multi_remove_handle(multi, easy); removed != CURLM_OK)
    return fail(libcurlRefused(curl_multi_strerror(removed)));
  attached = false;
  if (!redirectTo.empty()) {
    if (Error err = http::followRedirect(hop, head.code(), redirectTo, made, firstHost)) return finish(err);
    if (Error err = startHop()) fail(err);
    return;
  }
  // A callback's failure comes first: libcurl may end a transfer well
  // whose last delivery the callback refused while it was paused.
  if (stopErr) return finish(stopErr);
  if (rc == CURLE_OK) {
    if (Error err = head.ended()) return fail(err);
    publishHead();
    return finish(endOfData());
  }
  fail(http::curlFailure(easy, rc, errorBuffer, hop.parsed, setup, head.complete()));
}

Error State::expired(Clock::time_point now) const {
  if (Error err = ctx.err()) return err;
  if (headerDeadline && now >= *headerDeadline && !headReady)
    return newTimeoutError("net/http: timeout awaiting response headers");
  if (exchangeDeadline && now >= *exchangeDeadline) {
    return headReady ? newTimeoutError("context deadline exceeded (Client.Timeout exceeded while reading body)",
                                       contextDeadlineExceeded())
                     : newTimeoutError("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                                       contextDeadlineExceeded());
  }
  return Error();
}

// Runs the transfer until `ready()` holds or the stream has ended (ready),
// `until` has passed (timedOut) or interrupt() was called (interrupted).
// The limits are tested on every pass: a peer that sends faster than its
// reader reads has the next piece ready each time, so a test made only
// before waiting on the network would never run.
template <class Ready>
State::stop State::pump(Ready ready, std::optional<Clock::time_point> until, bool interruptible) {
  begin();
  for (;;) {
    if (finished) return stop::ready;
    auto now = Clock::now();
    if (Error err = expired(now)) {
      fail(err);
      continue;
    }
    if (ready()) return stop::ready;
    if (interruptible && interrupted.exchange(false)) return stop::interrupted;
    if (paused) {
      // What libcurl held back is delivered from inside this call; a
      // delivery the callback refuses ends the stream here, as libcurl
      // would not end the transfer for it. A resume that fails otherwise
      // (libcurl could not keep what it holds back) has lost bytes of the
      // body: the stream fails, and the transfer is not driven again.
      paused = false;
      if (CURLcode resumed = curl_easy_pause(easy, CURLPAUSE_CONT); resumed != CURLE_OK) {
        if (stopErr) finish(stopErr);
        else fail(libcurlRefused(curl_easy_strerror(resumed)));
      }
      continue;
    }
    int running = 0;
    if (CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      fail(libcurlRefused(curl_multi_strerror(performed)));
      continue;
    }
    bool ended = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE || ended) continue;
      ended = true;
      hopDone(msg->data.result);
    }
    if (ended) continue;
    if (running == 0) {
      fail(newError("http: transfer stopped"));
      continue;
    }
    if (ready()) continue;

    now = Clock::now();
    if (Error err = expired(now)) {
      fail(err);
      continue;
    }
    if (until && now >= *until) return stop::timedOut;
    int wait = 1000;
    if (!headReady) wait = pollMillisUntil(headerDeadline, wait, now);
    wait = pollMillisUntil(exchangeDeadline, wait, now);
    wait = pollMillisUntil(until, wait, now);
    wait = pollMillisUntil(ctx.deadline(), wait, now);
    if (CURLMcode polled = curl_multi_poll(multi, nullptr, 0, wait, nullptr); polled != CURLM_OK)
      fail(libcurlRefused(curl_multi_strerror(polled)));
  }
}

void State::tearDown() {
  watch.reset();
  {
    std::lock_guard<std::mutex> lock(wakeMu);
    wakeable = nullptr;
  }
  if (attached) curl_multi_remove_handle(multi, easy);
  attached = false;
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
  easy = nullptr;
  multi = nullptr;
  begun = true;
  finish(closedBody());
  pending.clear();
  offset = 0;
}

namespace {

// The query keeps its text, except for blanks, which libcurl refuses and
// which are sent as %20.
void escapeQueryBlanks(net::URL& u) {
  std::string query;
  for (char c : u.rawQuery) {
    if (c == ' ') {
      query += "%20";
    } else {
      query += c;
    }
  }
  u.rawQuery = std::move(query);
}

}  // namespace

std::shared_ptr<probeStream> probeStream::start(const Context& ctx, const exchangeLimits& limits,
                                                exchangeRequest request, std::shared_ptr<connectionPool> pool) {
  auto state = std::make_unique<State>();
  state->ctx = ctx;
  state->limits = limits;
  state->pool = std::move(pool);
  if (limits.exchangeTimeout > Duration::zero()) state->exchangeDeadline = deadlineAfter(limits.exchangeTimeout);
  state->hop.method = request.method;
  state->hop.url = request.url;
  state->hop.headers = headerPairs(request.headers);
  state->hop.body = std::move(request.body);
  state->localService = request.localService;
  auto parsed = net::parseURL(state->hop.url);
  if (parsed) {
    // The URL is sent written back from its parsed form, so its path is
    // escaped as the URL form escapes it (a blank becomes %20).
    escapeQueryBlanks(*parsed);
    state->hop.parsed = *parsed;
    state->hop.url = parsed->toString();
  } else {
    state->begun = true;
    state->finish(parsed.error());
  }
  return std::shared_ptr<probeStream>(new probeStream(std::move(state)));
}

probeStream::probeStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

probeStream::~probeStream() { close(); }

Expected<responseHead> probeStream::head() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.pumpMu);
  s.pump([&] { return s.headReady; }, std::nullopt, false);
  if (s.headReady) return s.headValue;
  return s.finalErr;
}

probeStream::viewResult probeStream::readView(std::size_t size, std::optional<Clock::time_point> until) {
  State& s = *state_;
  if (size == 0) return {};
  std::lock_guard<std::mutex> lock(s.pumpMu);
  if (s.offset >= s.pending.size() && !s.finished) {
    s.pending.clear();
    s.offset = 0;
    auto stop = s.pump([&] { return s.offset < s.pending.size(); }, until, true);
    if (stop == State::stop::timedOut) return viewResult{{}, Error(), true, false};
    if (stop == State::stop::interrupted) return viewResult{{}, Error(), false, true};
  }
  size_t n = std::min(size, s.pending.size() - s.offset);
  std::string_view data(s.pending.data() + s.offset, n);
  s.offset += n;
  // The last bytes come with the stream's end.
  bool drained = s.offset >= s.pending.size() && !s.paused;
  return viewResult{data, drained && s.finished ? s.finalErr : Error(), false, false};
}

probeStream::readResult probeStream::read(char* buf, std::size_t size, std::optional<Clock::time_point> until) {
  viewResult v = readView(size, until);
  if (!v.data.empty()) std::memcpy(buf, v.data.data(), v.data.size());
  return readResult{v.data.size(), v.err, v.timedOut};
}

probeStream::deliverResult probeStream::deliver(const std::function<Error(std::string_view)>& sink,
                                                std::optional<Clock::time_point> until) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.pumpMu);
  // What a read left of the current delivery goes first.
  if (s.offset < s.pending.size()) {
    std::string_view rest(s.pending.data() + s.offset, s.pending.size() - s.offset);
    s.offset = s.pending.size();
    if (Error err = sink(rest)) {
      s.finish(err);
      return deliverResult{rest.size(), err, false, false};
    }
    bool drained = !s.paused;
    return deliverResult{rest.size(), drained && s.finished ? s.finalErr : Error(), false, false};
  }
  if (s.finished) return deliverResult{0, s.finalErr, false, false};
  s.sink = &sink;
  s.sunk = 0;
  auto stop = s.pump([&] { return s.sunk > 0; }, until, true);
  s.sink = nullptr;
  if (s.stopErr) s.finish(s.stopErr);
  if (s.finished) return deliverResult{s.sunk, s.finalErr, false, false};
  return deliverResult{s.sunk, Error(), stop == State::stop::timedOut, stop == State::stop::interrupted};
}

void probeStream::interrupt() {
  state_->interrupted.store(true);
  state_->wake();
}

void probeStream::setCancel(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(state_->cancelMu);
  state_->cancel = std::move(cancel);
}

void probeStream::close() {
  State& s = *state_;
  std::call_once(s.closeOnce, [&] {
    std::function<void()> cancel;
    {
      std::lock_guard<std::mutex> lock(s.cancelMu);
      cancel = s.cancel;
    }
    if (cancel) cancel();
    // A read in progress on another thread returns first.
    s.interrupted.store(true);
    s.wake();
    std::lock_guard<std::mutex> lock(s.pumpMu);
    s.tearDown();
  });
}

}  // namespace tw::downloadcmd
