/*
 * Sends HTTP requests through libcurl, following redirects hop by hop. fetch and stream each fill
 * a Transfer and hand it to perform. perform checks the request and takes handles from a pool. It
 * then calls exchange once per hop, and exchange sets up the easy handle and drives it through
 * runExchange on the multi handle. libcurl's header and write callbacks feed the Transfer: its
 * head reader stops a hop for a redirect, the head is handed on once, and the body goes either
 * into a string capped at maxBody or to the caller's onData.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <memory>

#include "platform/curl_policy.h"
#include "platform/curl_request.h"
#include "platform/format.h"
#include "platform/http_pool.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw::http {

namespace {

// A header value holds no control bytes but tab.
bool validHeaderValue(std::string_view v) {
  // Tab passes, but CR, LF and DEL are refused, so a value cannot start a new header line.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Refuses what would change the request's meaning on the wire (a line break
// in a header, a method that is no token).
Error checkRequestShape(const Request& req) {
  // An empty method is allowed here and becomes "GET" in perform.
  if (!req.method.empty() && !isToken(req.method)) return newError("net/http: invalid method " + quote(req.method));
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return newError("net/http: invalid header field name " + quote(name));
    if (!validHeaderValue(value)) return newError("net/http: invalid header field value for " + quote(name));
  }
  return Error();
}

// Everything one exchange (one hop of a redirect chain) collects through
// libcurl's callbacks.
struct Transfer {
  const Request* req = nullptr;
  // fetch(): the body goes here; stream(): the callbacks below.
  std::string* body = nullptr;
  const std::function<Error(const Response&)>* onHead = nullptr;
  const std::function<Error(std::string_view)>* onData = nullptr;

  HeadReader head;
  Response resp;
  bool headDelivered = false;  // the head was handed on
  std::string redirectTo;      // the Location of a redirect to follow; the exchange was stopped
  bool truncatedOnPurpose = false;
  Error callbackError;         // set by a callback that stopped the transfer
  bool callbackErrorIsOwn = false;  // an error of stream()'s callbacks: returned unchanged

  // Resets what a hop collects before that hop runs. The head reader is told when the method is
  // HEAD, and the response, the delivery flag and the redirect target start empty.
  void startHop(const RequestHop& hop) {
    head.reset(hop.method == "HEAD");
    resp = Response();
    headDelivered = false;
    redirectTo.clear();
  }

  // False stops the exchange.
  bool headerLine(std::string_view line) {
    // Only a line that completes the head goes on; lines before it just keep the transfer running.
    switch (head.feed(line)) {
      case HeadReader::Line::complete: break;
      case HeadReader::Line::refused: callbackError = head.fault(); return false;
      default: return true;
    }
    std::string location = head.redirectLocation();
    // Returning false makes libcurl abort the hop. exchange then sees redirectTo set and returns
    // no error, so perform follows it.
    if (req->followRedirects && !location.empty()) {
      redirectTo = location;
      return false;
    }
    return !deliverHead();
  }

  // Runs at most once per hop. It is called from headerLine, from data and at the end of perform,
  // so a response with no body data still has its head delivered.
  Error deliverHead() {
    if (headDelivered) return Error();
    headDelivered = true;
    resp.code = head.code();
    resp.status = head.status();
    resp.headers = head.headers();
    resp.contentLength = head.contentLength();
    if (onHead && *onHead) {
      if (Error e = (*onHead)(resp)) {
        callbackError = e;
        callbackErrorIsOwn = true;
        return e;
      }
    }
    return Error();
  }

  // False stops the transfer.
  bool data(std::string_view raw) {
    if (deliverHead()) return false;
    if (Error err = head.body(raw, [this](std::string_view chunk) { return bodyData(chunk); })) {
      // The first error is kept, and a stop on purpose at maxBody is not recorded as a failure.
      if (!callbackError && !truncatedOnPurpose) callbackError = err;
      return false;
    }
    return true;
  }

  // One piece of the decoded body; an error stops the transfer (so does the
  // stop on purpose at maxBody, which leaves callbackError unset).
  Error bodyData(std::string_view chunk) {
    if (body) {
      // With maxBody 10, 8 bytes held and a 5-byte chunk, room is 2. The first 2 bytes are kept,
      // then the body is either cut on purpose or refused as too large.
      size_t room = req->maxBody - body->size();
      if (chunk.size() > room) {
        body->append(chunk.substr(0, room));
        if (req->truncateAtMaxBody) {
          truncatedOnPurpose = true;
          // This error only makes the write callback fail. exchange then sees CURLE_WRITE_ERROR
          // with truncatedOnPurpose set and reports success.
          return newError("body read up to maxBody");
        }
        return callbackError = bodyLimitExceeded(req->maxBody);
      }
      body->append(chunk);
      return Error();
    }
    if (onData && *onData) {
      if (Error e = (*onData)(chunk)) {
        callbackError = e;
        callbackErrorIsOwn = true;
        return e;
      }
    }
    return Error();
  }
};

size_t headerCallback(char* buffer, size_t size, size_t n, void* user) {
  // Returning fewer bytes than libcurl passed in makes it abort the transfer.
  return static_cast<Transfer*>(user)->headerLine(std::string_view(buffer, size * n)) ? size * n : 0;
}

size_t writeCallback(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->data(std::string_view(buffer, size * n)) ? size * n : CURL_WRITEFUNC_ERROR;
}

enum class Stop { None, Context, RequestTimeout };

// Runs one exchange on `m`. The context's cancel wakes the wait at once
// (from the cancelling thread, no watcher of our own); its deadline and the
// request's own limit bound the wait. `deadline` is the request's limit.
CURLcode runExchange(CURL* h, CURLM* m, const Context& ctx, Clock::time_point deadline, Stop* stop) {
  *stop = Stop::None;
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  // The hook wakes curl_multi_poll from the cancelling thread. It is dropped at 582, before the
  // handle leaves the multi handle.
  auto wake = ctx.onCancel([m] { curl_multi_wakeup(m); });
  Clock::time_point limit = deadline;
  // The poll waits until the earlier of the request's deadline and the context's deadline. Only
  // the request's own deadline ends the loop as RequestTimeout.
  if (auto d = ctx.deadline(); d && *d < limit) limit = *d;

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // With nothing running the transfer is over, and its result comes from the DONE message.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    if (ctx.done()) {
      *stop = Stop::Context;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      *stop = Stop::RequestTimeout;
      break;
    }
    curl_multi_poll(m, nullptr, 0, pollMillisUntil(limit, 1000, now), nullptr);
  }
  wake.reset();
  curl_multi_remove_handle(m, h);
  return result;
}

// The handles of one request, from its pool (or a pool of its own) and
// back to it.
class RequestHandles {
 public:
  // Without a given pool the request makes a pool of its own. The handles are taken here and given
  // back in the destructor, which is why copying is forbidden.
  explicit RequestHandles(std::shared_ptr<ConnectionPool> pool)
      : pool_(pool ? std::move(pool) : newConnectionPool()), handles_(pool_->acquire()) {}
  ~RequestHandles() { pool_->release(handles_); }
  RequestHandles(const RequestHandles&) = delete;
  RequestHandles& operator=(const RequestHandles&) = delete;
  const ConnectionPool::Handles& get() const { return handles_; }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  ConnectionPool::Handles handles_;
};

// Sends one hop; an error is the cause, to be wrapped with the hop's URL.
Error exchange(const Context& ctx, const Request& req, const RequestHop& hop, Clock::time_point deadline,
               const ConnectionPool::Handles& handles, Transfer& t) {
  CURL* h = handles.easy;
  // Pooled handles keep the previous hop's options, so each hop starts from a reset handle.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  HopSetup setup;
  HopOptions options;
  options.insecureSkipVerify = req.insecureSkipVerify;
  options.noProxy = req.noProxy;
  options.connectTimeoutMs = long(req.connectTimeout.count());
  options.dialAddresses = &req.dialAddresses;
  options.localService = req.localService;
  if (Error err = setup.apply(h, hop, options)) return err;
  if (req.pathAsIs) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  t.startHop(hop);
  Stop stop;
  CURLcode rc = runExchange(h, handles.multi, ctx, deadline, &stop);
  // errbuf lives on this stack frame, so libcurl must stop using it before the function returns.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  t.resp.effectiveURL = hop.url;

  if (stop == Stop::Context) return ctx.err();
  if (stop == Stop::RequestTimeout) {
    // The message depends on whether the head had arrived when time ran out.
    std::string why = t.head.complete() ? " (Client.Timeout or context cancellation while reading body)"
                                        : " (Client.Timeout exceeded while awaiting headers)";
    return makeWrappedError(contextDeadlineExceeded().text() + why, contextDeadlineExceeded());
  }
  // The checks run in this order. A callback's error comes first, then a redirect to follow, then
  // a cut on purpose, and then a clean finish, which still reports whatever the head reader says
  // about how the response ended.
  if (t.callbackError) return t.callbackError;
  if (!t.redirectTo.empty()) return Error();
  if (rc == CURLE_WRITE_ERROR && t.truncatedOnPurpose) return Error();
  if (rc == CURLE_OK) return t.head.ended();
  return curlFailure(h, rc, errbuf, hop.parsed, setup, t.head.complete());
}

Expected<Response> perform(const Context& ctx, const Request& req, Transfer& t) {
  t.req = &req;
  std::string method = req.method.empty() ? "GET" : req.method;

  auto first = net::parseURL(req.url);
  if (!first) return first.error();
  if (Error e = checkURL(req.url)) return urlError(method, req.url, e);
  if (Error e = checkRequestShape(req)) return urlError(method, req.url, e);
  if (Error e = ctx.err()) return urlError(method, req.url, e);
  if (Error e = initCurl()) return urlError(method, req.url, e);

  // A timeout of zero or less means no limit. One deadline covers every hop of the redirect chain.
  auto deadline = req.timeout.count() > 0 ? deadlineAfter(req.timeout) : Clock::time_point::max();
  RequestHandles handles(req.pool);
  if (!handles.get()) return urlError(method, req.url, newError("cannot create a transfer"));
  RequestHop hop{method, req.url, *first, req.headers, req.body, req.refuseHTTPSDowngrade};
  // The lowercased first host and the hop count are passed to followRedirect with each redirect.
  std::string firstHost = toLower(first->hostname());
  for (int made = 1;; ++made) {
    if (Error cause = exchange(ctx, req, hop, deadline, handles.get(), t)) {
      // stream's callbacks get their own errors back unwrapped. Other errors are wrapped with the
      // method and URL of the hop that failed.
      if (t.callbackErrorIsOwn) return cause;
      // With ignoreBodyErrors, fetch keeps a partial body when the head arrived complete and
      // without fault, unless the error matches bodyTooLarge.
      bool keep = req.ignoreBodyErrors && t.body && t.head.complete() && !t.head.fault() &&
                  !isError(cause, bodyTooLarge());
      if (!keep) return urlError(hop.method, hop.url, cause);
      break;
    }
    if (t.redirectTo.empty()) break;
    if (Error e = followRedirect(hop, t.head.code(), t.redirectTo, made, firstHost)) return e;
  }
  t.resp.effectiveURL = hop.url;
  // For stream this is where onHead runs when no body data reached data().
  if (Error e = t.deliverHead()) return e;
  return std::move(t.resp);
}

}  // namespace

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The token characters of HTTP field names and methods: letters, digits and these symbols.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Names are compared without regard to case and the first match wins. A missing header and an
// empty value both give "".
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

Error bodyTooLarge() {
  static const Error e = newError("response body too large");
  return e;
}

Error checkURL(std::string_view url) {
  auto u = net::parseURL(url);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https") return newError("unsupported protocol scheme " + quote(u->scheme));
  if (u->hostname().empty()) return newError("http: no Host in request URL");  // also "http://:80/"
  return Error();
}

Expected<Response> fetch(const Context& ctx, const Request& req) {
  Transfer t;
  std::string body;
  // Giving the Transfer a body string sends the data there instead of to callbacks.
  t.body = &body;
  auto resp = perform(ctx, req, t);
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

Expected<Response> stream(const Context& ctx, const Request& req,
                          const std::function<Error(const Response&)>& onHead,
                          const std::function<Error(std::string_view)>& onData) {
  Transfer t;
  // The Transfer keeps pointers to the callbacks, which stay valid because they only need to live
  // until perform returns.
  t.onHead = &onHead;
  t.onData = &onData;
  return perform(ctx, req, t);
}

}  // namespace tw::http
