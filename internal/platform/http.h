// The HTTP client every subsystem shares, on libcurl.
//
// - Only http and https, for the request and for redirects (Go's limit of 10).
// - Certificates are verified, with the CA bundle of SSL_CERT_FILE /
//   SSL_CERT_DIR when set; insecureSkipVerify exists only for the one gateway
//   health probe that is exempt.
// - Proxies come from the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and
//   the lower-case forms), but loopback destinations (127.0.0.0/8, ::1,
//   localhost) never go through a proxy.
// - Response::status is the status line as Go shows it: "503 Custom Reason"
//   with the reason phrase received (the standard text for HTTP/2).
// - A body longer than maxBody is an error; a truncated body is an error.
// - The context's cancellation and deadline abort the transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tw::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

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

// "response body exceeds %d bytes"-style failure sentinel for maxBody.
Error bodyTooLarge();

// One request, the whole body read (up to maxBody).
Expected<Response> fetch(const Context& ctx, const Request& req);

// One request, streamed: `onHead` sees the status and headers (return an error
// to stop), then `onData` every chunk of the body (return an error to stop;
// that error is the result). The Response returned carries no body.
Expected<Response> stream(const Context& ctx, const Request& req,
                          const std::function<Error(const Response&)>& onHead,
                          const std::function<Error(std::string_view)>& onData);

// Refuses anything but an absolute http or https URL with a host
// (a bare path is not guessed into http://).
Error checkURL(std::string_view url);

}  // namespace tw::http
