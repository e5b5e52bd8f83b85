// The libcurl request layer under the HTTP client (http.h) and the download
// engine's probe streams: what both do the same way on an easy handle.
//
// - initCurl(): libcurl loaded (loaded_libraries.h) and set up, once per process,
//   and whether that held.
// - HeadReader: one response as libcurl hands it over: the head from the
//   header callback, line by line (status line, header fields, interim
//   answers, trailers), under one budget, with its framing judged once it is
//   complete; then the body from the write callback, raw (HopSetup turns
//   libcurl's own transfer decoding off), its chunked coding decoded here;
//   and at the transfer's end whether the message was whole.
// - RequestHop and HopSetup: one hop of a request put on an easy handle under
//   the request policy of curl_policy.h.
// - followRedirect(): the next hop of a redirect chain (at most 10 requests;
//   301/302/303 turn other methods than GET and HEAD into a GET without body,
//   307/308 repeat the request; Authorization and Cookie headers go only to
//   the first host and its subdomains; optionally no hop from https to http).
// - curlFailure(): a failed transfer in the words callers classify
//   ("connection refused", "no such host", "connection reset",
//   "unexpected EOF", "i/o timeout"); a response header over libcurl's
//   limit as Go's client says it, a folded first field as the server's
//   fault, a head cut anywhere before its end (inside the status line
//   too, where the socket can tell) as "unexpected EOF before the end of
//   the response header".
// - urlError(): `Get "URL": cause`.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/chunked_body.h"
#include "platform/curl_policy.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/url.h"

namespace tw::http {

// Loads libcurl at the first call and runs its global set-up; the same
// answer after. Every request asks it first: the error is why libcurl cannot
// be used.
Error initCurl();

// `Op "URL": cause`, with the method written "Get", "Post", "Head" and a
// password in the URL shown as "xxxxx".
Error urlError(std::string_view method, std::string_view url, Error cause);

// A network time-out that is not a context's own; isTimeout() finds it.
Error timeoutError(std::string text, Error cause = Error());

// "response body exceeds N bytes", wrapping bodyTooLarge().
Error bodyLimitExceeded(std::size_t limit);

// The body length that `headers` declare, -1 when they hold no
// Content-Length. Each such field is one decimal number (digits alone, any
// number of them, whose value fits 63 bits) or a list of them separated by
// commas, and every number must be the same: a head that states a length it
// cannot write, or two lengths, is refused rather than read by a guess.
Expected<long long> declaredLength(const Headers& headers);

// The bytes a response head may take: its status line, fields and interim
// heads, and the trailers after its body, line ends included.
inline constexpr std::size_t responseHeadBudget = 102400;

// One response, fed by libcurl's header and write callbacks.
class HeadReader {
 public:
  enum class Line {
    field,      // part of a head (a status line, a header field, a continuation)
    interim,    // the end of an interim head (100 Continue and the like)
    complete,   // the end of the final head, which can be used
    trailer,    // a trailer field after the final head
    refused,    // the response cannot be used: fault() says why; end the exchange
  };
  Line feed(std::string_view line);
  // For the next response; `bodiless` for the answer to a HEAD request.
  void reset(bool bodiless = false) {
    *this = HeadReader();
    bodiless_ = bodiless;
  }

  bool complete() const { return complete_; }
  // Why the response cannot be used: a head or trailers over
  // responseHeadBudget, a field whose name is no token (a blank before its
  // colon), a Content-Length that declaredLength refuses, a
  // Transfer-Encoding other than one "chunked"; none while it can.
  const Error& fault() const { return fault_; }

  // What the raw body bytes `raw` hold of the body, handed to `out`: the
  // chunked coding's failure, or the first error of `out`, is the result.
  Error body(std::string_view raw, const std::function<Error(std::string_view)>& out);
  // At a transfer that libcurl ended without error: the message is whole
  // when its head is complete and its body ended where its framing says.
  Error ended() const;
  int code() const { return code_; }
  // The code, a blank and the reason phrase as received; for HTTP/2 and
  // later, which carry no reason phrase, the standard text.
  const std::string& status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const;
  // The declared body length of the complete head: -1 when it states none,
  // or when a Transfer-Encoding frames the body instead.
  long long contentLength() const { return length_; }
  // The Location of a redirect to follow: a redirect status with a Location.
  std::string redirectLocation() const;

 private:
  void statusLine(std::string_view line);
  void judgeFraming();
  bool bodiless_ = false;
  bool statusSeen_ = false;
  bool complete_ = false;
  std::size_t bytes_ = 0;
  Error fault_;
  std::optional<ChunkedBody> chunked_;
  long long length_ = -1;
  int code_ = 0;
  std::string status_;
  Headers headers_;
};

// One hop of a request: what goes out on the wire.
struct RequestHop {
  std::string method = "GET";
  std::string url;
  net::URL parsed;
  Headers headers;
  std::string body;
  bool refuseHTTPSDowngrade = false;
};

struct HopOptions {
  bool insecureSkipVerify = false;
  bool noProxy = false;
  long connectTimeoutMs = 0;  // 0: libcurl's default
  const std::map<std::string, std::string>* dialAddresses = nullptr;
  // The hop goes to the local service: on a connection to a loopback
  // address nothing is sent until its far end is judged the service's
  // (trusted_listener.h); the refusal is the hop's failure.
  bool localService = false;
  // Called on every connection, made or reused, just before the request
  // goes out on it (after the judgement).
  std::function<void()> beforeRequest;
};

// Puts a hop on an easy handle, owning the lists libcurl reads from while
// the hop runs; keep it alive until the hop has ended.
class HopSetup {
 public:
  HopSetup() = default;
  HopSetup(const HopSetup&) = delete;
  HopSetup& operator=(const HopSetup&) = delete;
  // Fails, with nothing sent, for a URL the policy refuses.
  Error apply(CURL* easy, const RequestHop& hop, const HopOptions& options);
  // The proxy the hop goes through, "" when none.
  const std::string& proxy() const { return proxy_; }
  // The OpenSSL result of the last certificate check of the hop's
  // handshakes that failed, 0 when none did.
  long certificateFailure() const { return checks_ ? checks_->lastFailure() : 0; }
  // Why the connection was not used for the request (HopOptions::localService);
  // none while it was.
  const Error& listenerRefusal() const { return refusal_; }

 private:
  static int beforeSending(void* self, char* remoteIP, char* localIP, int remotePort, int localPort) noexcept;
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> headers_, connectTo_;
  std::string proxy_;
  std::shared_ptr<CertificateChecks> checks_;
  bool localService_ = false;
  std::function<void()> beforeRequest_;
  Error refusal_;
};

// Turns `hop` into the next hop of its redirect chain after a response with
// `code` and `location`; `made` counts the requests made so far and
// `firstHost` is the lower-case host of the first one. The error is the
// chain's failure, already in urlError's form.
Error followRedirect(RequestHop& hop, int code, const std::string& location, int made, const std::string& firstHost);

// The failure of a finished transfer of `target`, put on the handle by
// `setup` (its proxy, its certificate checks); `headComplete` tells whether
// the final response head had arrived.
Error curlFailure(CURL* easy, CURLcode code, const char* errorBuffer, const net::URL& target,
                  const HopSetup& setup, bool headComplete);

}  // namespace tw::http
