#include "downloadcmd/probe_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/curl_policy.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw::downloadcmd {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error closedBody() {
  // Never destroyed: abandoned workers may still use it while the process exits.
  static const Error* e = new Error(newError("http: read on closed response body"));
  return *e;
}

std::string trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line);
}

// Go's url.Error operation: "Get", "Post".
std::string operationName(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op += c;
  }
  return op;
}

}  // namespace

std::shared_ptr<connectionPool> connectionPool::make() {
  initCurlOnce();
  std::shared_ptr<connectionPool> pool(new connectionPool());
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &connectionPool::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &connectionPool::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, pool.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  pool->share_ = share;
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
  // Fixed before the worker starts.
  Context ctx = Context::background();
  exchangeLimits limits;
  exchangeRequest request;
  std::shared_ptr<connectionPool> pool;
  Clock::time_point started;

  // Worker only: the header block being read.
  struct {
    int code = 0;
    std::string reason;
    bool reasonFromTable = false;
    std::int64_t contentLength = -1;
    std::string location;
  } block;
  // Worker only: the request of the current hop, and where it redirects.
  struct {
    std::string method;
    std::string url;
    net::URL parsed;
    std::string body;
  } hop;
  std::string redirectTo;
  int redirectStatus = 0;
  std::optional<Clock::time_point> headerDeadline;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  std::condition_variable cv;      // readers: the header, a chunk, the end
  std::condition_variable roomCv;  // the worker: room in the slot, or an abort
  // Bumped, under mu, whenever the other side has something new to see: a
  // full or flushed chunk, room in the slot, the header, the end. A waiting
  // side spins on it briefly before it sleeps, which keeps a fast transfer
  // free of sleeps and wake-ups.
  std::atomic<std::uint64_t> changes{0};
  // Guarded by mu.
  int readersWaiting = 0;
  bool workerWaiting = false;
  std::atomic<bool> hasListener{false};
  std::atomic<bool> headSeen{false};  // headReady, readable without mu
  bool headReady = false;
  responseHead headValue;
  std::optional<probeChunk> slot;
  bool slotAnnounced = false;
  std::string spare;  // an empty buffer for the next chunk
  bool finished = false;
  Error finalErr;
  Error abortErr;
  CURLM* multi = nullptr;  // while the worker may poll on it
  std::function<void()> listener;
  std::function<void()> cancel;

  // The reader's own state (one reader at a time).
  std::string pending;
  size_t pendingOffset = 0;
  Error readErr;

  std::once_flag closeOnce;

  // Spins until `changes` moves past `seen`, for a short while at most.
  bool spinForChange(std::uint64_t seen) const {
    auto until = Clock::now() + std::chrono::microseconds(50);
    for (int i = 0;; ++i) {
      if (changes.load(std::memory_order_acquire) != seen) return true;
      if ((i & 63) == 63 && Clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  // Under mu: tells the reader side that the slot's chunk may be taken.
  bool announceLocked() {
    slotAnnounced = true;
    changes.fetch_add(1, std::memory_order_release);
    return readersWaiting > 0;
  }

  void abort(Error err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (finished || abortErr) return;
      abortErr = std::move(err);
      changes.fetch_add(1, std::memory_order_release);
      if (multi) curl_multi_wakeup(multi);
    }
    cv.notify_all();
    roomCv.notify_all();
  }

  // Hands a partly filled chunk to the reader before the worker waits on
  // the network.
  void flush() {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!slot || slotAnnounced) return;
      wake = announceLocked();
    }
    if (wake) cv.notify_all();
    notifyListener();
  }

  void notifyListener() {
    if (!hasListener.load(std::memory_order_acquire)) return;
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      fn = listener;
    }
    if (fn) fn();
  }

  void publishHead() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (headReady) return;
      headReady = true;
      headSeen.store(true, std::memory_order_release);
      headValue.code = block.code;
      headValue.status = std::to_string(block.code);
      if (!block.reason.empty()) headValue.status += " " + block.reason;
      headValue.contentLength = block.contentLength;
      changes.fetch_add(1, std::memory_order_release);
    }
    headerDeadline.reset();
    cv.notify_all();
    notifyListener();
  }

  bool headPublished() const { return headSeen.load(std::memory_order_acquire); }

  Error wrapBeforeHead(Error err) {
    return errorf("%s %q: %w", operationName(request.method), hop.url, err);
  }

  void finish(Error err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
      finalErr = std::move(err);
      changes.fetch_add(1, std::memory_order_release);
    }
    cv.notify_all();
    roomCv.notify_all();
    notifyListener();
  }
};

namespace {

using State = probeStream::State;

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  size_t len = size * count;
  std::string_view raw(data, len);
  if (s->headPublished()) return len;  // trailers
  std::string line = trimLineEnd(raw);
  if (line.starts_with("HTTP/")) {
    s->block = {};
    size_t sp = line.find(' ');
    std::string version = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    std::string codeText = rest.substr(0, sp2);
    s->block.code = std::atoi(codeText.c_str());
    if (version == "HTTP/2" || version == "HTTP/3") {
      s->block.reason = std::string(http::statusText(s->block.code));
    } else if (sp2 != std::string::npos) {
      s->block.reason = rest.substr(sp2 + 1);
    }
    return len;
  }
  if (line.empty()) {
    s->headerDeadline.reset();
    int code = s->block.code;
    if (code < 200) return len;  // an interim answer such as 100 Continue
    if (http::isRedirectStatus(code) && !s->block.location.empty()) {
      // This hop ends here; the worker follows the redirect itself.
      s->redirectTo = s->block.location;
      s->redirectStatus = code;
      return 0;
    }
    s->publishHead();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return len;
  std::string_view name(line.data(), colon);
  std::string value = line.substr(colon + 1);
  value.erase(0, value.find_first_not_of(" \t"));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (equalFold(name, "Content-Length")) {
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    s->block.contentLength = (end && *end == '\0' && !value.empty() && n >= 0) ? n : -1;
  } else if (equalFold(name, "Location")) {
    s->block.location = value;
  }
  return len;
}

// Appends the delivery to the slot, up to copyBufferSize bytes a chunk, and
// waits while the slot is full: the reader's pace is the transfer's pace.
size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
  auto* s = static_cast<State*>(userdata);
  size_t len = size * count;
  if (!s->headPublished()) s->publishHead();
  std::optional<Clock::time_point> deadline;
  if (s->limits.exchangeTimeout > Duration::zero()) deadline = s->started + s->limits.exchangeTimeout;
  size_t offset = 0;
  while (offset < len) {
    bool wakeReader = false;
    bool announced = false;
    {
      std::unique_lock<std::mutex> lock(s->mu);
      while (s->slot && s->slot->data.size() >= copyBufferSize && !s->abortErr) {
        std::uint64_t seen = s->changes.load(std::memory_order_acquire);
        lock.unlock();
        bool moved = s->spinForChange(seen);
        lock.lock();
        if (moved) continue;
        if (!s->slot || s->slot->data.size() < copyBufferSize || s->abortErr) break;
        s->workerWaiting = true;
        if (!deadline) {
          s->roomCv.wait(lock);
        } else if (s->roomCv.wait_until(lock, *deadline) == std::cv_status::timeout && s->slot &&
                   s->slot->data.size() >= copyBufferSize && !s->abortErr) {
          s->abortErr = newTimeoutError("context deadline exceeded (Client.Timeout exceeded while reading body)",
                                        contextDeadlineExceeded());
        }
        s->workerWaiting = false;
      }
      if (s->abortErr) return 0;
      if (!s->slot) {
        s->slot.emplace();
        s->slot->data = std::move(s->spare);
        s->slot->data.reserve(copyBufferSize);
        s->slotAnnounced = false;
      }
      size_t piece = std::min(copyBufferSize - s->slot->data.size(), len - offset);
      s->slot->data.append(data + offset, piece);
      offset += piece;
      if (s->slot->data.size() >= copyBufferSize) {
        wakeReader = s->announceLocked();
        announced = true;
      }
    }
    if (wakeReader) s->cv.notify_all();
    if (announced) s->notifyListener();
  }
  return len;
}

int onPrereq(void* userdata, char*, char*, int, int) {
  auto* s = static_cast<State*>(userdata);
  if (s->limits.headerTimeout > Duration::zero()) s->headerDeadline = Clock::now() + s->limits.headerTimeout;
  return CURL_PREREQFUNC_OK;
}

std::string hostPort(CURL* easy) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  if (ip && *ip && port > 0) {
    std::string host = ip;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
  }
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  std::string text;
  if (url) {
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
      char* h = nullptr;
      char* p = nullptr;
      curl_url_get(u, CURLUPART_HOST, &h, 0);
      curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT);
      text = std::string(h ? h : "") + ":" + std::string(p ? p : "");
      curl_free(h);
      curl_free(p);
    }
    curl_url_cleanup(u);
  }
  return text;
}

std::string hostOf(CURL* easy) {
  std::string hp = hostPort(easy);
  size_t colon = hp.rfind(':');
  return colon == std::string::npos ? hp : hp.substr(0, colon);
}

// The failure of a finished transfer in the words the engine classifies:
// "no such host", "connection refused", "connection reset", "unexpected EOF".
Error curlFailure(CURL* easy, CURLcode code, const char* errorBuffer) {
  std::string detail = (errorBuffer && *errorBuffer) ? errorBuffer : curl_easy_strerror(code);
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return errorf("dial tcp: lookup %s: no such host", hostOf(easy));
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ECONNREFUSED) return errorf("dial tcp %s: connect: connection refused", hostPort(easy));
      if (osErrno != 0) return errorf("dial tcp %s: connect: %s", hostPort(easy), std::strerror(static_cast<int>(osErrno)));
      return errorf("dial tcp %s: %s", hostPort(easy), detail);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) return newTimeoutError(format("dial tcp %s: i/o timeout", hostPort(easy)), Error());
      return newTimeoutError(detail, Error());
    }
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      const char* op = code == CURLE_RECV_ERROR ? "read" : "write";
      if (osErrno == ECONNRESET) return errorf("%s: connection reset by peer", op);
      if (osErrno == EPIPE) return errorf("%s: broken pipe", op);
      return errorf("%s: %s", op, detail);
    }
    case CURLE_PARTIAL_FILE: return newError("unexpected EOF");
    case CURLE_GOT_NOTHING: return newError("EOF");
    case CURLE_TOO_MANY_REDIRECTS: return newError("stopped after 10 redirects");
    case CURLE_UNSUPPORTED_PROTOCOL: return errorf("unsupported protocol scheme: %s", detail);
    case CURLE_PEER_FAILED_VERIFICATION: return errorf("tls: failed to verify certificate: %s", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return errorf("tls: %s", detail);
    default: return newError(detail);
  }
}

// Sets the handle up for the current hop under the shared request policy.
Error setUpHop(CURL* easy, State* s, curl_slist* headers) {
  curl_easy_reset(easy);
  if (Error err = http::applyCurlPolicy(easy, s->hop.url)) return err;
  curl_easy_setopt(easy, CURLOPT_URL, s->hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 131072L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, s);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, s);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, s);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  if (s->limits.connectTimeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(s->limits.connectTimeout).count();
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }
  if (s->pool) curl_easy_setopt(easy, CURLOPT_SHARE, s->pool->handle());
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (s->hop.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->hop.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, s->hop.body.c_str());
  } else if (s->hop.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, s->hop.method.c_str());
  }
  s->redirectTo.clear();
  return Error();
}

// Drives one hop until it ends, is aborted or runs out of time; gives the
// transfer's result when libcurl finished it.
std::optional<CURLcode> runHop(State* s, CURLM* multi, std::optional<Clock::time_point> exchangeDeadline) {
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return std::nullopt;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    if (running == 0) return std::nullopt;

    auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->abortErr) return std::nullopt;
      if (s->headerDeadline && now >= *s->headerDeadline && !s->headReady) {
        s->abortErr = newTimeoutError("net/http: timeout awaiting response headers", Error());
        return std::nullopt;
      }
      if (exchangeDeadline && now >= *exchangeDeadline) {
        s->abortErr = s->headReady
                          ? newTimeoutError("context deadline exceeded (Client.Timeout exceeded while reading body)",
                                            contextDeadlineExceeded())
                          : newTimeoutError("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                                            contextDeadlineExceeded());
        return std::nullopt;
      }
    }
    auto wait = std::chrono::milliseconds(1000);
    auto shorten = [&](std::optional<Clock::time_point> until) {
      if (!until) return;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
      if (left < wait) wait = std::max(left, std::chrono::milliseconds(0));
    };
    if (!s->headPublished()) shorten(s->headerDeadline);
    shorten(exchangeDeadline);
    s->flush();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

Error abortedError(State* s) {
  std::lock_guard<std::mutex> lock(s->mu);
  return s->abortErr;
}

void runWorker(std::shared_ptr<State> s) {
  State* st = s.get();
  // A context that has already ended sends nothing.
  if (Error err = s->ctx.err()) {
    s->finish(s->wrapBeforeHead(err));
    return;
  }
  initCurlOnce();
  auto first = net::parseURL(s->hop.url);
  CURL* easy = first ? curl_easy_init() : nullptr;
  if (!easy) {
    s->finish(first ? s->wrapBeforeHead(newError("cannot create an HTTP request")) : first.error());
    return;
  }
  s->hop.parsed = *first;
  curl_slist* headers = nullptr;
  for (const auto& h : s->request.headers) headers = curl_slist_append(headers, h.c_str());
  CURLM* multi = curl_multi_init();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->multi = multi;
  }
  // The context's end aborts the transfer at once.
  auto watch = s->ctx.onDone([st] { st->abort(st->ctx.err()); });
  std::optional<Clock::time_point> exchangeDeadline;
  if (s->limits.exchangeTimeout > Duration::zero()) exchangeDeadline = s->started + s->limits.exchangeTimeout;

  Error err;
  for (int hops = 1;; ++hops) {
    if ((err = setUpHop(easy, st, headers))) break;
    curl_multi_add_handle(multi, easy);
    std::optional<CURLcode> result = runHop(st, multi, exchangeDeadline);
    curl_multi_remove_handle(multi, easy);
    if ((err = abortedError(st))) break;
    if (!s->redirectTo.empty()) {
      auto next = http::redirectTarget(s->hop.parsed, s->redirectTo, hops);
      if (!next) {
        err = next.error();
        break;
      }
      s->hop.parsed = *next;
      s->hop.url = next->toString();
      if (s->redirectStatus != 307 && s->redirectStatus != 308) {
        if (s->hop.method != "GET" && s->hop.method != "HEAD") s->hop.method = "GET";
        s->hop.body.clear();
      }
      continue;
    }
    if (result && *result == CURLE_OK) {
      if (!s->headPublished()) s->publishHead();
      err = endOfData();
    } else if (result) {
      err = curlFailure(easy, *result, s->errorBuffer);
    } else {
      err = newError("http: transfer stopped");
    }
    break;
  }
  watch.reset();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->multi = nullptr;
  }
  if (!s->headPublished() && err != endOfData()) err = s->wrapBeforeHead(err);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  s->finish(std::move(err));
}

}  // namespace

std::shared_ptr<probeStream> probeStream::start(const Context& ctx, const exchangeLimits& limits,
                                                exchangeRequest request, std::shared_ptr<connectionPool> pool) {
  auto state = std::make_shared<State>();
  state->ctx = ctx;
  state->limits = limits;
  state->request = std::move(request);
  state->hop.method = state->request.method;
  state->hop.url = state->request.url;
  state->hop.body = state->request.body;
  state->pool = std::move(pool);
  state->started = Clock::now();
  std::thread([state] { runWorker(state); }).detach();
  return std::shared_ptr<probeStream>(new probeStream(state));
}

probeStream::~probeStream() { state_->abort(closedBody()); }

Expected<responseHead> probeStream::head() {
  std::unique_lock<std::mutex> lock(state_->mu);
  ++state_->readersWaiting;
  state_->cv.wait(lock, [&] { return state_->headReady || state_->finished; });
  --state_->readersWaiting;
  if (state_->headReady) return state_->headValue;
  return state_->finalErr;
}

probeStream::take probeStream::tryTake(probeChunk& out) {
  bool wakeWorker = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    State& st = *state_;
    bool ready = st.slot && (st.slotAnnounced || st.finished || st.workerWaiting);
    if (!ready) {
      if (!state_->finished) return take::empty;
      out = probeChunk{std::string(), state_->finalErr};
      return take::ended;
    }
    out = std::move(*state_->slot);
    state_->slot.reset();
    state_->changes.fetch_add(1, std::memory_order_release);
    wakeWorker = state_->workerWaiting;
  }
  if (wakeWorker) state_->roomCv.notify_all();
  return take::chunk;
}

void probeStream::setListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hasListener.store(static_cast<bool>(listener), std::memory_order_release);
  state_->listener = std::move(listener);
}

std::uint64_t probeStream::changeCount() const { return state_->changes.load(std::memory_order_acquire); }

bool probeStream::spinForChange(std::uint64_t seen) const { return state_->spinForChange(seen); }

void probeStream::setCancel(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->cancel = std::move(cancel);
}

probeStream::viewResult probeStream::readView(std::size_t size, std::optional<Clock::time_point> until) {
  State& s = *state_;
  if (size == 0) return {};
  if (s.pendingOffset >= s.pending.size() && !s.readErr) {
    bool wakeWorker = false;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      for (;;) {
        if (s.slot && (s.slotAnnounced || s.finished || s.workerWaiting)) {
          s.pending.swap(s.slot->data);
          s.pendingOffset = 0;
          // The chunk read before becomes the worker's next buffer.
          s.slot->data.clear();
          s.spare = std::move(s.slot->data);
          s.slot.reset();
          s.changes.fetch_add(1, std::memory_order_release);
          wakeWorker = s.workerWaiting;
          break;
        }
        if (s.finished) {
          s.readErr = s.finalErr;
          break;
        }
        if (until && Clock::now() >= *until) return viewResult{{}, Error(), true};
        std::uint64_t seen = s.changes.load(std::memory_order_acquire);
        lock.unlock();
        bool moved = s.spinForChange(seen);
        lock.lock();
        if (moved) continue;
        if (s.changes.load(std::memory_order_acquire) != seen) continue;
        ++s.readersWaiting;
        if (!until) s.cv.wait(lock);
        else s.cv.wait_until(lock, *until);
        --s.readersWaiting;
      }
    }
    if (wakeWorker) s.roomCv.notify_all();
  }
  size_t available = s.pending.size() - s.pendingOffset;
  size_t n = std::min(size, available);
  std::string_view data(s.pending.data() + s.pendingOffset, n);
  s.pendingOffset += n;
  if (s.pendingOffset >= s.pending.size()) return viewResult{data, s.readErr, false};
  return viewResult{data, Error(), false};
}

probeStream::readResult probeStream::read(char* buf, std::size_t size, std::optional<Clock::time_point> until) {
  viewResult v = readView(size, until);
  if (!v.data.empty()) std::memcpy(buf, v.data.data(), v.data.size());
  return readResult{v.data.size(), v.err, v.timedOut};
}

void probeStream::close() {
  State& s = *state_;
  std::call_once(s.closeOnce, [&] {
    std::function<void()> cancel;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      cancel = s.cancel;
    }
    if (cancel) cancel();
    s.abort(closedBody());
    std::unique_lock<std::mutex> lock(s.mu);
    ++s.readersWaiting;
    s.cv.wait(lock, [&] { return s.finished; });
    --s.readersWaiting;
  });
}

}  // namespace tw::downloadcmd
