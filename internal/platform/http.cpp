#include "platform/http.h"

#include "platform/curl_policy.h"

#include <curl/curl.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/format.h"
#include "platform/http_proxy.h"
#include "platform/netaddr.h"
#include "platform/url.h"

namespace tw::http {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS write to
    // a connection the peer closed would end the program; the process layer
    // ignores it too, but a request may come before any child.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `Get "URL": cause`, as Go's url.Error prints.
class URLErrorNode final : public ErrorNode {
 public:
  URLErrorNode(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string text() const override { return op_ + " " + quote(url_) + ": " + cause_.text(); }
  Error cause() const override { return cause_; }

 private:
  std::string op_, url_;
  Error cause_;
};

// A network time-out that is not the context's own (Go's net.Error with
// Timeout() true).
class TimeoutNode final : public ErrorNode {
 public:
  TimeoutNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  Error cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

Error timeoutError(std::string text, Error cause = Error()) {
  return Error(std::make_shared<TimeoutNode>(std::move(text), std::move(cause)));
}

// Go's method names in url.Error: "Get", "Post", "Head".
std::string goOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = char(op[i] + 32);
  return op;
}

// The URL as Go shows it in errors: a password replaced by "xxxxx".
std::string displayURL(std::string_view url) {
  auto u = net::parseURL(url);
  if (u && u->user && u->user->passwordSet) return u->redacted();
  return std::string(url);
}


// RFC 7230 token characters: header names and methods.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Go's httpguts.ValidHeaderFieldValue: no control bytes but tab.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Refuses what would change the request's meaning on the wire (a line break
// in a header, a method that is no token), with Go's texts.
Error checkRequestShape(const Request& req) {
  if (!req.method.empty() && !isToken(req.method)) return newError("net/http: invalid method " + quote(req.method));
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return newError("net/http: invalid header field name " + quote(name));
    if (!validHeaderValue(value)) return newError("net/http: invalid header field value for " + quote(name));
  }
  return Error();
}

bool isRedirectCode(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Everything one exchange (one hop of a redirect chain) collects through
// libcurl's callbacks.
struct Transfer {
  const Request* req = nullptr;
  // fetch(): the body goes here; stream(): the callbacks below.
  std::string* body = nullptr;
  const std::function<Error(const Response&)>* onHead = nullptr;
  const std::function<Error(std::string_view)>* onData = nullptr;

  Response resp;
  bool statusSeen = false;
  bool headComplete = false;   // the blank line after a final (non-1xx) head
  bool headDelivered = false;  // the head was handed on
  std::string redirectTo;      // the Location of a redirect to follow; the exchange was stopped
  bool truncatedOnPurpose = false;
  Error callbackError;         // set by a callback that stopped the transfer
  bool callbackErrorIsOwn = false;  // an error of stream()'s callbacks: returned unchanged

  void startHop() {
    resp = Response();
    statusSeen = headComplete = headDelivered = false;
    redirectTo.clear();
  }

  // False stops the exchange.
  bool headerLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      statusLine(line);
      return true;
    }
    if (!statusSeen || headDelivered) return true;  // trailers are not headers of the response
    if (line.empty()) {
      if (resp.code < 200) return true;  // an interim answer such as 100 Continue
      headComplete = true;
      std::string location = resp.header("Location");
      if (req->followRedirects && isRedirectCode(resp.code) && !location.empty()) {
        redirectTo = location;
        return false;
      }
      return !deliverHead();
    }
    if ((line[0] == ' ' || line[0] == '\t') && !resp.headers.empty()) {
      auto& value = resp.headers.back().second;
      value += ' ';
      value += trimOWS(line);
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1))));
    return true;
  }

  // "HTTP/1.1 503 Custom Reason" -> 503, "503 Custom Reason"; HTTP/2 and
  // later carry no reason phrase, so the standard text stands in.
  void statusLine(std::string_view line) {
    statusSeen = true;
    headComplete = false;
    resp.headers.clear();
    size_t sp = line.find(' ');
    std::string_view proto = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    resp.code = code;
    if (proto.starts_with("HTTP/1.")) {
      resp.status = std::string(rest);
    } else {
      resp.status = std::to_string(code) + " " + std::string(statusText(code));
    }
  }

  Error deliverHead() {
    if (headDelivered) return Error();
    headDelivered = true;
    resp.contentLength = -1;
    std::string cl = resp.header("Content-Length");
    if (!cl.empty() && cl.size() < 19 && cl.find_first_not_of("0123456789") == std::string::npos)
      resp.contentLength = std::stoll(cl);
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
  bool data(std::string_view chunk) {
    if (deliverHead()) return false;
    if (body) {
      size_t room = req->maxBody - body->size();
      if (chunk.size() > room) {
        body->append(chunk.substr(0, room));
        if (req->truncateAtMaxBody) {
          truncatedOnPurpose = true;
        } else {
          callbackError = makeWrappedError(format("response body exceeds %d bytes", req->maxBody), bodyTooLarge());
        }
        return false;
      }
      body->append(chunk);
      return true;
    }
    if (onData && *onData) {
      if (Error e = (*onData)(chunk)) {
        callbackError = e;
        callbackErrorIsOwn = true;
        return false;
      }
    }
    return true;
  }
};

size_t headerCallback(char* buffer, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->headerLine(std::string_view(buffer, size * n)) ? size * n : 0;
}

size_t writeCallback(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->data(std::string_view(buffer, size * n)) ? size * n : CURL_WRITEFUNC_ERROR;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

// The request headers, with the ones libcurl would add on its own and Go's
// client does not send taken out again.
curl_slist* buildHeaders(const Headers& headers, bool sendsBody) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : headers) add(value.empty() ? name + ";" : name + ": " + value);
  if (!hasHeader(headers, "Accept")) add("Accept:");
  if (!hasHeader(headers, "Expect")) add("Expect:");
  if (sendsBody && !hasHeader(headers, "Content-Type")) add("Content-Type:");
  return list;
}

// libcurl's connect-to entries, "HOST:PORT:CONNECT-HOST:CONNECT-PORT", for
// the dial addresses that name a host and a port on both sides.
curl_slist* buildConnectTo(const std::map<std::string, std::string>& dialAddresses) {
  auto bracketed = [](const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; };
  curl_slist* list = nullptr;
  for (const auto& [from, to] : dialAddresses) {
    auto a = net::splitHostPort(from);
    auto b = net::splitHostPort(to);
    if (!a || !b || a->host.empty() || a->port.empty() || b->host.empty() || b->port.empty()) continue;
    std::string entry = bracketed(a->host) + ":" + a->port + ":" + bracketed(b->host) + ":" + b->port;
    list = curl_slist_append(list, entry.c_str());
  }
  return list;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] + 32);
  return s;
}

std::string infoString(CURL* h, CURLINFO what) {
  char* s = nullptr;
  if (curl_easy_getinfo(h, what, &s) == CURLE_OK && s) return s;
  return "";
}

long infoLong(CURL* h, CURLINFO what) {
  long v = 0;
  curl_easy_getinfo(h, what, &v);
  return v;
}

// "host:port" of the peer libcurl talked to, else of `peer` (the target or
// the proxy).
std::string peerAddress(CURL* h, const net::URL& peer) {
  std::string ip = infoString(h, CURLINFO_PRIMARY_IP);
  long port = infoLong(h, CURLINFO_PRIMARY_PORT);
  if (!ip.empty() && port > 0) return net::joinHostPort(ip, std::to_string(port));
  std::string p = peer.port();
  if (p.empty()) p = peer.scheme == "https" ? "443" : peer.scheme.starts_with("socks") ? "1080" : "80";
  return net::joinHostPort(peer.hostname(), p);
}

std::string x509Cause(long verifyResult, const std::string& host, const std::string& curlText) {
  switch (verifyResult) {
    case 0:  // libcurl's own host name check
      return "tls: failed to verify certificate: x509: certificate is not valid for " + host;
    case 2: case 18: case 19: case 20: case 21:
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
    case 9: case 10:
      return "tls: failed to verify certificate: x509: certificate has expired or is not yet valid";
    default:
      return "tls: failed to verify certificate: " + curlText;
  }
}

// libcurl's failure in the words of Go's transport where the two differ;
// callers match some of these phrases ("connection refused", "no such host",
// "connection reset", "unexpected EOF").
Error transportCause(CURL* h, CURLcode rc, const char* errbuf, const net::URL& target, const std::string& proxy) {
  std::string curlText = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  long osErrno = infoLong(h, CURLINFO_OS_ERRNO);
  std::string osText = osErrno ? lowerFirst(std::strerror(int(osErrno))) : "";
  std::string proxyPrefix = proxy.empty() ? "" : "proxyconnect tcp: ";
  auto proxyURL = net::parseURL(proxy);
  const net::URL& dialed = proxy.empty() || !proxyURL ? target : *proxyURL;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return newError(proxyPrefix + "dial tcp " + peerAddress(h, dialed) + ": connect: " +
                      (osText.empty() ? curlText : osText));
    case CURLE_COULDNT_RESOLVE_HOST:
      return newError("dial tcp: lookup " + target.hostname() + ": no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return newError("proxyconnect tcp: dial tcp: lookup " + dialed.hostname() + ": no such host");
    case CURLE_OPERATION_TIMEDOUT:
      return timeoutError(proxyPrefix + "dial tcp " + peerAddress(h, dialed) + ": i/o timeout");
    case CURLE_PARTIAL_FILE:
      return newError("unexpected EOF");
    case CURLE_GOT_NOTHING:
      return newError("EOF");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (!osText.empty()) {
        std::string op = rc == CURLE_RECV_ERROR ? "read" : "write";
        return newError(op + " tcp " + net::joinHostPort(infoString(h, CURLINFO_LOCAL_IP),
                                                      std::to_string(infoLong(h, CURLINFO_LOCAL_PORT))) +
                        "->" + peerAddress(h, dialed) + ": " + op + ": " + osText);
      }
      return newError(curlText);
    case CURLE_PEER_FAILED_VERIFICATION:
      return newError(x509Cause(infoLong(h, CURLINFO_SSL_VERIFYRESULT), target.hostname(), curlText));
    default:
      return newError(curlText);
  }
}

enum class Stop { None, Context, RequestTimeout };

// Runs one exchange on its own multi handle so that the context's end wakes
// the wait at once. `deadline` is the request's own limit.
CURLcode runExchange(CURL* h, const Context& ctx, Clock::time_point deadline, Stop* stop) {
  *stop = Stop::None;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  curl_multi_add_handle(m, h);
  auto wake = ctx.onDone([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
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
    long waitMs = 1000;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      if (left < waitMs) waitMs = long(left);
    }
    curl_multi_poll(m, nullptr, 0, int(waitMs), nullptr);
  }
  wake.reset();
  curl_multi_remove_handle(m, h);
  return result;
}

// One hop of a request: method, URL, headers and body as they go out.
struct Hop {
  std::string method;
  std::string url;
  net::URL parsed;
  Headers headers;
  const std::string* body;
};

// Sends one hop; an error is the cause, to be wrapped with the hop's URL.
Error exchange(const Context& ctx, const Request& req, const Hop& hop, Clock::time_point deadline, Transfer& t) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return newError("cannot create a transfer");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Redirects are followed here, hop by hop, so that each hop gets its own
  // proxy decision and Go's method and header rules.
  if (Error err = applyCurlPolicy(h, hop.url, req.insecureSkipVerify)) return err;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.connectTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(req.connectTimeout.count()));

  bool sendsBody = false;
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && hop.body->empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    bool bodyExpected = hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (!hop.body->empty() || bodyExpected) {
      sendsBody = true;
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body->size()));
    }
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(buildHeaders(hop.headers, sendsBody));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  std::unique_ptr<curl_slist, SlistDeleter> connectTo(buildConnectTo(req.dialAddresses));
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  if (req.noProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");

  t.startHop();
  Stop stop;
  CURLcode rc = runExchange(h, ctx, deadline, &stop);
  t.resp.effectiveURL = hop.url;

  if (stop == Stop::Context) return ctx.err();
  if (stop == Stop::RequestTimeout) {
    std::string why = t.headComplete ? " (Client.Timeout or context cancellation while reading body)"
                                     : " (Client.Timeout exceeded while awaiting headers)";
    return makeWrappedError(contextDeadlineExceeded().text() + why, contextDeadlineExceeded());
  }
  if (t.callbackError) return t.callbackError;
  if (!t.redirectTo.empty()) return Error();
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.truncatedOnPurpose)) return Error();
  return transportCause(h, rc, errbuf, hop.parsed, req.noProxy ? "" : proxyForURL(proxyEnvironment(), hop.parsed));
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

std::string lowerASCII(std::string s) {
  for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Go's client: at most 10 requests in a chain; 301, 302 and 303 turn a
// request other than GET or HEAD into a GET without body, 307 and 308 repeat
// it; credentials and cookies go only to the first host and its subdomains.
Expected<Response> perform(const Context& ctx, const Request& req, Transfer& t) {
  initCurlOnce();
  t.req = &req;
  std::string op = goOp(req.method.empty() ? "GET" : req.method);
  auto fail = [&](Error cause, const std::string& url) {
    return Error(std::make_shared<URLErrorNode>(op, displayURL(url), std::move(cause)));
  };

  auto first = net::parseURL(req.url);
  if (!first) return first.error();
  if (Error e = checkURL(req.url)) return fail(e, req.url);
  if (Error e = checkRequestShape(req)) return fail(e, req.url);
  if (Error e = ctx.err()) return fail(e, req.url);

  auto deadline = req.timeout.count() > 0 ? Clock::now() + req.timeout : Clock::time_point::max();
  const std::string noBody;
  Hop hop{req.method.empty() ? "GET" : req.method, req.url, *first, req.headers, &req.body};
  std::string firstHost = lowerASCII(first->hostname());
  for (int made = 1;; ++made) {
    if (Error cause = exchange(ctx, req, hop, deadline, t)) {
      if (t.callbackErrorIsOwn) return cause;
      bool keep = req.ignoreBodyErrors && t.body && t.headComplete && !isError(cause, bodyTooLarge());
      if (!keep) return fail(cause, hop.url);
      break;
    }
    if (t.redirectTo.empty()) break;

    std::string location = t.redirectTo;
    auto ref = net::parseURL(location);
    if (!ref) {
      return fail(newError("failed to parse Location header " + quote(location) + ": " + ref.error().text()), hop.url);
    }
    if (made >= 10) return fail(newError("stopped after 10 redirects"), location);
    net::URL next = hop.parsed.resolveReference(*ref);
    hop.url = next.toString();
    hop.parsed = next;
    if (t.resp.code != 307 && t.resp.code != 308) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = &noBody;
    }
    if (!isDomainOrSubdomain(lowerASCII(next.hostname()), firstHost)) {
      std::erase_if(hop.headers, [](const auto& kv) {
        return equalFold(kv.first, "Authorization") || equalFold(kv.first, "Www-Authenticate") ||
               equalFold(kv.first, "Cookie") || equalFold(kv.first, "Cookie2");
      });
    }
    if (Error e = checkURL(hop.url)) return fail(e, hop.url);
  }
  if (Error e = t.deliverHead()) return e;
  return std::move(t.resp);
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

Error bodyTooLarge() {
  static const Error e = newError("response body too large");
  return e;
}

bool isTimeout(const Error& err) {
  if (isError(err, contextDeadlineExceeded())) return true;
  return findError<TimeoutNode>(err) != nullptr;
}

Error checkURL(std::string_view url) {
  auto u = net::parseURL(url);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https") return newError("unsupported protocol scheme " + quote(u->scheme));
  if (u->host.empty()) return newError("http: no Host in request URL");
  return Error();
}

Expected<Response> fetch(const Context& ctx, const Request& req) {
  Transfer t;
  std::string body;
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
  t.onHead = &onHead;
  t.onData = &onData;
  return perform(ctx, req, t);
}

}  // namespace tw::http
