// The HTTP client every subsystem shares, on libcurl (the request layer of
// curl_request.h).
//
// - Only http and https, for the request and for redirects. Redirects: at
//   most 10 requests in a chain, 301/302/303 turn other methods into a GET
//   without body, 307/308 repeat the request, and Authorization and Cookie
//   headers go only to the first host and its subdomains. Each hop makes its
//   own proxy decision.
// - Certificates are verified, with the CA bundle of SSL_CERT_FILE /
//   SSL_CERT_DIR when set (checked before use: curl_policy.h);
//   insecureSkipVerify exists only for the one gateway health probe that is
//   exempt.
// - A host name outside ASCII is sent in its ASCII form (idna.h).
// - Proxies come from the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and
//   the lower-case forms), chosen for the host in the ASCII form it is
//   connected to, but loopback destinations (127.0.0.0/8, ::1, localhost)
//   never go through a proxy; a proxy variable that does not parse fails
//   the request that would use it (http_proxy.h).
// - Response::status is the code, a blank and the reason phrase received,
//   "503 Custom Reason" (the standard text for HTTP/2).
// - A body longer than maxBody is an error; a truncated body is an error,
//   and so is a head cut short (curl_request.h: HeadReader judges the whole
//   message under one budget and decodes a chunked body itself).
// - The context's cancellation and deadline abort the transfer; the wait
//   is woken by the cancel itself, with no thread per request.
// - Requests that name one ConnectionPool reuse its connections
//   (keep-alive); a request without a pool has a connection of its own.
//
// Errors read `Get "URL": <cause>` (the method with only its first letter in
// capitals, a password in the URL shown as "xxxxx"), for example
//   Get "http://127.0.0.1:1/": dial tcp 127.0.0.1:1: connect: connection refused
//   Get "URL": context deadline exceeded            (the context's deadline)
//   Get "URL": context canceled
//   Get "URL": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//   Get "URL": unexpected EOF                       (a truncated body)
//   Get "URL": tls: failed to verify certificate: x509: certificate signed by unknown authority
//   Get "URL": proxyconnect tcp: tls: failed to verify certificate: x509: …   (an https proxy's)
//   Get "URL": invalid proxy address in http_proxy: parse "…": …
//   Get "URL": response body exceeds 1048576 bytes  (wraps bodyTooLarge())
//   Get "URL": net/http: server response header exceeded 102400 bytes; aborted
//   Get "URL": net/http: server response header and trailers exceeded 102400 bytes; aborted
//   Get "URL": unexpected EOF before the end of the response header
//   Get "URL": unsupported Transfer-Encoding in response
//   Get "URL": invalid byte in chunk length          (and the other texts of chunked_body.h)
//   Get "/loop": stopped after 10 redirects          (the last Location)
// The context's ends wrap contextCanceled() / contextDeadlineExceeded(), and
// so does Request::timeout. An error returned by stream()'s callbacks is the
// result unchanged. A URL that checkURL refuses gives its error, wrapped the
// same way (a URL that does not parse: `parse "URL": reason`, unwrapped).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tw::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The connections of a transport, kept alive between its requests; safe to
// share between threads (each request in flight has handles of its own).
class ConnectionPool;
std::shared_ptr<ConnectionPool> newConnectionPool();
// The process-wide pool, the platform's default transport.
std::shared_ptr<ConnectionPool> sharedConnectionPool();

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{0};         // whole request; 0: none besides the context
  std::chrono::milliseconds connectTimeout{0};  // 0: libcurl's default
  bool insecureSkipVerify = false;
  bool followRedirects = true;
  size_t maxBody = 1 << 20;  // fetch(): bytes accepted before the body is refused
  // fetch(): read at most maxBody bytes and keep them, instead of refusing a
  // longer body.
  bool truncateAtMaxBody = false;
  // fetch(): once the response head has arrived, a failure while reading the
  // body is not reported; what was read is the body.
  bool ignoreBodyErrors = false;
  // Addresses to dial in place of the URL's own, "host:port" -> "host:port"
  // (every hop of a redirect chain); TLS still checks the URL's host name.
  std::map<std::string, std::string> dialAddresses;
  // Connect directly, whatever the proxy variables say.
  bool noProxy = false;
  // Send the URL's path as written, without removing "." and ".." segments.
  bool pathAsIs = false;
  // Refuse a redirect from an https URL to one that is not https: the error
  // holds a DowngradeRefusedError.
  bool refuseHTTPSDowngrade = false;
  // Where the request takes its connection from and leaves it; none: a
  // connection of this request alone.
  std::shared_ptr<ConnectionPool> pool;
  // A request to the local service (its admin API or gateway): on a
  // loopback connection nothing is sent until the connection's far end is
  // judged the service's (trusted_listener.h); another account's listener
  // fails the request with `URL: 127.0.0.1:5003 is not the service: ...`,
  // wrapping localservice::notTheService(); where the socket tables could not
  // be read, the failure wraps why (no descriptor left, say). Other addresses
  // are not judged.
  bool localService = false;
};

struct Response {
  int code = 0;             // 200
  std::string status;       // "200 OK"
  Headers headers;          // of the final response, names as received
  std::string body;         // fetch() only
  std::string effectiveURL; // after redirects
  long long contentLength = -1;  // -1 when unknown
  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
};

// The refusal of a redirect from an https URL to one that is not https
// (Request::refuseHTTPSDowngrade), inside the request's usual wrapping.
class DowngradeRefusedError final : public ErrorNode {
 public:
  DowngradeRefusedError(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  std::string text() const override { return "refusing a redirect from " + from_ + " to " + to_; }
  const std::string& from() const { return from_; }
  const std::string& to() const { return to_; }

 private:
  std::string from_, to_;
};

// The sentinel wrapped by the maxBody failure ("response body too large").
Error bodyTooLarge();

// True when the chain holds a time-out: the context's deadline, the request's
// timeout or a connect time-out.
bool isTimeout(const Error& err);

// One request, the whole body read (up to maxBody).
Expected<Response> fetch(const Context& ctx, const Request& req);

// One request, streamed: `onHead` sees the status and headers (return an error
// to stop), then `onData` every chunk of the body (return an error to stop;
// that error is the result). The Response returned carries no body.
Expected<Response> stream(const Context& ctx, const Request& req,
                          const std::function<Error(const Response&)>& onHead,
                          const std::function<Error(std::string_view)>& onData);

// Refuses anything but an absolute http or https URL with a host
// (a bare path is not guessed into http://), with the texts
// `parse "URL": reason`, `unsupported protocol scheme "ftp"` and
// `http: no Host in request URL`.
Error checkURL(std::string_view url);

// RFC 9110's token (header field names, methods, chunk extension names):
// one or more of these characters.
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

// The standard reason phrase of a status code: "Service Unavailable" for
// 503, "" when unknown.
std::string_view statusText(int code);

}  // namespace tw::http
