#include "platform/curl_request.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/loaded_libraries.h"
#include "platform/curl_policy.h"
#include "platform/exception_guard.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/idna.h"
#include "platform/netaddr.h"
#include "platform/signals.h"
#include "platform/strings.h"
#include "platform/trusted_listener.h"

namespace tw::http {
namespace {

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

class TimeoutNode final : public ErrorNode {
 public:
  TimeoutNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  Error cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

// The request headers, with the ones libcurl would add on its own taken out
// again: a request carries only the fields its caller gave.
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
    // libcurl matches the entry against the URL's host, which it is given
    // in its ASCII form.
    std::string asciiHost = idna::toASCII(a->host).value_or(a->host);
    std::string entry = bracketed(asciiHost) + ":" + a->port + ":" + bracketed(b->host) + ":" + b->port;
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
    // libcurl's own host name check: it leaves the result at the "not
    // verified" it starts from.
    case 0: case 1:
      return "tls: failed to verify certificate: x509: certificate is not valid for " + host;
    case 2: case 18: case 19: case 20: case 21:
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
    case 9: case 10:
      return "tls: failed to verify certificate: x509: certificate has expired or is not yet valid";
    default:
      return "tls: failed to verify certificate: " + curlText;
  }
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

Error initCurl() {
  // A library that could not be loaded is tried again at the next request
  // (the descriptors to open it with may have run out for a moment).
  if (Error err = loadCurl()) return err;
  // Never destroyed: requests may still run on other threads while the
  // process exits. A start that failed is not tried again.
  static const Error* outcome = [] {
    // OpenSSL frees its tables at exit by default, which costs a routed
    // command about half a millisecond and would pull them from under a
    // request still running on another thread; the process's end releases
    // them anyway. A library whose start failed part way (memory ran out)
    // has tables that are not all there, and using it would crash: OpenSSL
    // reports a default library context it could not make only by giving
    // none, which is asked for here before libcurl uses it.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1 || OSSL_LIB_CTX_get0_global_default() == nullptr)
      return new Error(newError("cannot set up OpenSSL"));
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return new Error(newError(std::string("cannot set up libcurl: ") + curl_easy_strerror(rc)));
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS write to
    // a connection the peer closed would end the program; main ignores it
    // first, but code run in process may make a request before that.
    signals::setCommandDispositions();
    return new Error();
  }();
  return *outcome;
}

Error urlError(std::string_view method, std::string_view url, Error cause) {
  std::string op(method.empty() ? "GET" : method);
  for (size_t i = 1; i < op.size(); ++i)
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = char(op[i] + 32);
  return Error(std::make_shared<URLErrorNode>(std::move(op), net::redactedURL(url), std::move(cause)));
}

Error timeoutError(std::string text, Error cause) {
  return Error(std::make_shared<TimeoutNode>(std::move(text), std::move(cause)));
}

Error bodyLimitExceeded(std::size_t limit) {
  return makeWrappedError(format("response body exceeds %d bytes", limit), bodyTooLarge());
}

namespace {

Error invalidContentLength() { return newError("invalid Content-Length header in response"); }

// One element of a Content-Length value: digits alone, within 63 bits.
// Leading zeros are no part of the bound.
std::optional<long long> lengthElement(std::string_view text) {
  text = trimOWS(text);
  if (text.empty()) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 19) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
  return static_cast<long long>(v);
}

}  // namespace

Expected<long long> declaredLength(const Headers& headers) {
  std::optional<long long> length;
  for (const auto& [name, value] : headers) {
    if (!equalFold(name, "Content-Length")) continue;
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      auto element = lengthElement(rest.substr(0, comma));
      if (!element) return invalidContentLength();
      if (length && *length != *element) return newError("conflicting Content-Length headers in response");
      length = element;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length.value_or(-1);
}

bool isTimeout(const Error& err) {
  if (isError(err, contextDeadlineExceeded())) return true;
  return findError<TimeoutNode>(err) != nullptr;
}

// ---- The response head ----

namespace {

Error headOverBudget() {
  return newError(format("net/http: server response header exceeded %d bytes; aborted", responseHeadBudget));
}

Error malformedHeaderField() { return newError("malformed header field in response"); }

Error headCutShort() { return newError("unexpected EOF before the end of the response header"); }

Error trailersOverBudget() {
  return newError(
      format("net/http: server response header and trailers exceeded %d bytes; aborted", responseHeadBudget));
}

}  // namespace

HeadReader::Line HeadReader::feed(std::string_view line) {
  if (fault_) return Line::refused;
  bytes_ += line.size();
  if (bytes_ > responseHeadBudget) {
    fault_ = complete_ ? trailersOverBudget() : headOverBudget();
    return Line::refused;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (complete_) return Line::trailer;
  if (line.starts_with("HTTP/")) {
    statusLine(line);
    return Line::field;
  }
  if (!statusSeen_) return Line::field;
  if (line.empty()) {
    if (code_ < 200) return Line::interim;
    complete_ = true;
    judgeFraming();
    return fault_ ? Line::refused : Line::complete;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !headers_.empty()) {
    auto& value = headers_.back().second;
    value += ' ';
    value += trimOWS(line);
    return Line::field;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Line::field;
  // A field's name is a token up to its colon: "Transfer-Encoding : chunked"
  // names no coding libcurl or this reader would know, and the body would
  // be taken with its framing.
  if (!isToken(line.substr(0, colon))) {
    fault_ = malformedHeaderField();
    return Line::refused;
  }
  headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1))));
  return Line::field;
}

// "HTTP/1.1 503 Custom Reason" -> 503, "503 Custom Reason".
void HeadReader::statusLine(std::string_view line) {
  statusSeen_ = true;
  headers_.clear();
  size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int code = 0;
  for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
  code_ = code;
  if (proto.starts_with("HTTP/1.")) {
    status_ = std::string(rest);
  } else {
    status_ = std::to_string(code) + " " + std::string(statusText(code));
  }
}

std::string HeadReader::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (equalFold(k, name)) return v;
  return "";
}

// The body's framing: a length that declaredLength accepts, and at most one
// Transfer-Encoding, which says "chunked" alone (as Go's client holds it:
// another coding, a list or a second field would leave the body's end to a
// guess).
void HeadReader::judgeFraming() {
  auto length = declaredLength(headers_);
  if (!length) {
    fault_ = length.error();
    return;
  }
  int codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : headers_) {
    if (!equalFold(name, "Transfer-Encoding")) continue;
    ++codings;
    chunked = equalFold(value, "chunked");
  }
  if (codings > 1 || (codings == 1 && !chunked)) {
    fault_ = newError("unsupported Transfer-Encoding in response");
    return;
  }
  length_ = chunked ? -1 : *length;
  if (chunked && !bodiless_ && code_ != 204 && code_ != 304) {
    chunked_.emplace(responseHeadBudget - std::min(bytes_, responseHeadBudget), trailersOverBudget());
  }
}

Error HeadReader::body(std::string_view raw, const std::function<Error(std::string_view)>& out) {
  if (!chunked_) return out(raw);
  Error err = chunked_->feed(raw, out);
  // Trailers over the budget fail the head, as they do when they come
  // through the header callback (HTTP/2).
  if (chunked_->overBudget()) fault_ = err;
  return err;
}

Error HeadReader::ended() const {
  if (!complete_) return headCutShort();
  if (chunked_ && !chunked_->complete()) return newError("unexpected EOF");
  return Error();
}

std::string HeadReader::redirectLocation() const {
  return isRedirectStatus(code_) ? header("Location") : std::string();
}

// ---- One hop on an easy handle ----

namespace {

// Why the last socket a transfer on this thread asked for could not be
// opened (0 when it opened): libcurl reports a refused socket() (no
// descriptor left, EMFILE) as a connection that failed, with no system
// error of its own.
thread_local int socketRefusal = 0;

curl_socket_t openTransferSocket(void*, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  socketRefusal = fd == CURL_SOCKET_BAD ? errno : 0;
  return fd;
}

// The bytes the last socket a transfer on this thread closed had received,
// -1 when unknown: libcurl says "Empty reply from server" alike of a peer
// that closed at once and of one that closed inside the status line.
thread_local long long closedSocketReceived = -1;

// The sequence space a TCP socket received, from the kernel's TCP_INFO,
// whose fields past those the C library declares hold the count (Linux 4.1
// and later): the data's bytes, and one for a FIN; -1 when it cannot tell.
long long tcpBytesReceived(int fd) {
  struct kernelTCPInfo {
    struct tcp_info first;  // the C library's, the kernel's first fields
    std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  } info{};
  static_assert(sizeof(tcp_info) % 8 == 0, "the kernel's 64-bit fields follow tcp_info without padding");
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(kernelTCPInfo, bytesReceived) + sizeof info.bytesReceived)
    return -1;
  return static_cast<long long>(std::min<std::uint64_t>(info.bytesReceived, INT64_MAX));
}

int closeTransferSocket(void*, curl_socket_t fd) {
  closedSocketReceived = tcpBytesReceived(fd);
  return ::close(fd);
}

}  // namespace

// Nothing is thrown into libcurl: what the judgement meets (memory that ran
// out) refuses the request as its failure.
int HopSetup::beforeSending(void* self, char* remoteIP, char* localIP, int remotePort, int localPort) noexcept {
  auto* setup = static_cast<HopSetup*>(self);
  try {
    if (setup->localService_) {
      setup->refusal_ = localservice::judgeConnection(remoteIP ? remoteIP : "", remotePort, localIP ? localIP : "",
                                                      localPort);
      if (setup->refusal_) return CURL_PREREQFUNC_ABORT;
    }
    if (setup->beforeRequest_) setup->beforeRequest_();
  } catch (...) {
    setup->refusal_ = internalError(std::current_exception());
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

Error HopSetup::apply(CURL* h, const RequestHop& hop, const HopOptions& options) {
  proxy_.clear();
  refusal_ = Error();
  localService_ = options.localService;
  beforeRequest_ = options.beforeRequest;
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &HopSetup::beforeSending);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
  checks_ = std::make_shared<CertificateChecks>();
  auto proxy = applyCurlPolicy(h, hop.url, {options.insecureSkipVerify, options.noProxy, checks_});
  if (!proxy) return proxy.error();
  proxy_ = std::move(*proxy);
  if (options.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  socketRefusal = 0;
  closedSocketReceived = -1;
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openTransferSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &closeTransferSocket);

  // The body comes raw: HeadReader::body decodes a chunked coding under
  // stricter rules than libcurl's own. An answer without a status line is
  // no HTTP/1.x response.
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP09_ALLOWED, 0L);

  bool sendsBody = false;
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && hop.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    bool bodyExpected = hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (!hop.body.empty() || bodyExpected) {
      sendsBody = true;
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body.size()));
    }
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  headers_.reset(buildHeaders(hop.headers, sendsBody));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  connectTo_.reset(options.dialAddresses ? buildConnectTo(*options.dialAddresses) : nullptr);
  if (connectTo_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo_.get());
  return Error();
}

// ---- Redirects ----

Error followRedirect(RequestHop& hop, int code, const std::string& location, int made, const std::string& firstHost) {
  auto next = redirectTarget(hop.parsed, location, made);
  if (!next) {
    // A Location that does not parse is reported against the hop that sent
    // it, the end of the chain against the Location itself.
    bool unparsable = !net::parseURL(location);
    return urlError(hop.method, unparsable ? hop.url : location, next.error());
  }
  if (hop.refuseHTTPSDowngrade && hop.parsed.scheme == "https" && next->scheme != "https") {
    return urlError(hop.method, location,
                    Error(std::make_shared<DowngradeRefusedError>(hop.url, next->toString())));
  }
  if (code != 307 && code != 308) {
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    hop.body.clear();
  }
  if (!isDomainOrSubdomain(toLower(next->hostname()), firstHost)) {
    std::erase_if(hop.headers, [](const auto& kv) {
      return equalFold(kv.first, "Authorization") || equalFold(kv.first, "Www-Authenticate") ||
             equalFold(kv.first, "Cookie") || equalFold(kv.first, "Cookie2");
    });
  }
  hop.url = next->toString();
  hop.parsed = *next;
  if (Error e = checkURL(hop.url)) return urlError(hop.method, hop.url, e);
  return Error();
}

// ---- Failures ----

Error curlFailure(CURL* h, CURLcode rc, const char* errbuf, const net::URL& target, const HopSetup& setup,
                  bool headComplete) {
  const std::string& proxy = setup.proxy();
  if (rc == CURLE_ABORTED_BY_CALLBACK && setup.listenerRefusal()) return setup.listenerRefusal();
  // libcurl refuses a header line over its limit as "Out of memory".
  if (rc == CURLE_OUT_OF_MEMORY && !headComplete)
    return headOverBudget();
  std::string curlText = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  long osErrno = infoLong(h, CURLINFO_OS_ERRNO);
  std::string osText = osErrno ? lowerFirst(std::strerror(int(osErrno))) : "";
  std::string proxyPrefix = proxy.empty() ? "" : "proxyconnect tcp: ";
  auto proxyURL = net::parseURL(proxy);
  const net::URL& dialed = proxy.empty() || !proxyURL ? target : *proxyURL;
  // A TLS failure is the proxy's when the proxy speaks TLS and the target's
  // own handshake cannot have begun: the target is plain http, or its
  // tunnel's CONNECT got no answer.
  const bool proxyTLS = &dialed != &target && dialed.scheme == "https" &&
                        (target.scheme != "https" || infoLong(h, CURLINFO_HTTP_CONNECTCODE) == 0);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      if (osText.empty() && socketRefusal != 0)
        return wrapError(proxyPrefix + "dial tcp " + peerAddress(h, dialed) + ": socket", fs::errnoError(socketRefusal));
      return newError(proxyPrefix + "dial tcp " + peerAddress(h, dialed) + ": connect: " +
                      (osText.empty() ? curlText : osText));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // Through a proxy the name looked up here is the proxy's own (libcurl
      // says "host" for a SOCKS proxy's): the target's is the proxy's to
      // look up, or for socks4 fails after the proxy was reached.
      if (&dialed != &target)
        return newError("proxyconnect tcp: dial tcp: lookup " + dialed.hostname() + ": no such host");
      return newError("dial tcp: lookup " + idna::toASCII(target.hostname()).value_or(target.hostname()) +
                      ": no such host");
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected > 0) return timeoutError(curlText);
      return timeoutError(proxyPrefix + "dial tcp " + peerAddress(h, dialed) + ": i/o timeout");
    }
    case CURLE_PARTIAL_FILE:
      // A head that declared its body's length and was cut before its end.
      return headComplete ? newError("unexpected EOF") : headCutShort();
    case CURLE_WEIRD_SERVER_REPLY:
      // libcurl refuses some lengths (a sign, an empty value) itself, before
      // the head reaches declaredLength.
      if (curlText.starts_with("Invalid Content-Length")) return invalidContentLength();
      return newError(curlText);
    case CURLE_GOT_NOTHING:
      // No complete line came before the peer closed. On a plain
      // connection the socket tells whether any byte did (its count holds
      // the peer's FIN as one; through TLS or a SOCKS proxy it holds the
      // handshake's bytes too): a status line without its line end is a
      // head cut short, nothing at all an answer that never came.
      if (target.scheme == "http" && (proxy.empty() || dialed.scheme == "http") && closedSocketReceived > 1)
        return headCutShort();
      return newError("EOF");
    case CURLE_BAD_FUNCTION_ARGUMENT:
      // What libcurl's store of header fields refuses while a transfer
      // runs: a folded line with no field before it.
      return headComplete ? newError("malformed trailer field in response") : malformedHeaderField();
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
      if (proxyTLS) {
        long proxyResult = infoLong(h, CURLINFO_PROXY_SSL_VERIFYRESULT);
        return newError(proxyPrefix + x509Cause(proxyResult, dialed.hostname(), curlText));
      }
      return newError(x509Cause(infoLong(h, CURLINFO_SSL_VERIFYRESULT), target.hostname(), curlText));
    case CURLE_SSL_CONNECT_ERROR:
      // A handshake inside an https proxy's tunnel that refused the
      // certificate: libcurl has lost why, the recorded check has not.
      if (long failure = setup.certificateFailure())
        return newError((proxyTLS ? proxyPrefix : "") +
                        x509Cause(failure, proxyTLS ? dialed.hostname() : target.hostname(), curlText));
      [[fallthrough]];
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return newError((proxyTLS ? proxyPrefix : "") + "tls: " + curlText);
    default:
      return newError(curlText);
  }
}

}  // namespace tw::http
