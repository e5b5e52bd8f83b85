// The relay runs on one io_context served by one thread of its own: the
// listener, every client connection, every dial and every tunnel copier are
// coroutines on that thread, so the relay's state needs no lock. close() asks
// that thread to sweep every live socket, dial and timer, then joins it; the
// end of the command's context asks for the same sweep without waiting.
#include "app/tools/package_loopback.h"

#include <array>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "app/tools/loopback_server.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_profiles.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "platform/netaddr.h"
#include "platform/process.h"
#include "platform/url.h"
#include "platform/scope_exit.h"
#include "platform/trusted_listener.h"

namespace tw {

using namespace loopback;

namespace {

constexpr auto tunnelDialLimit = std::chrono::seconds(10);
constexpr auto forwardDialLimit = std::chrono::seconds(30);
constexpr size_t copyBufferSize = 32 * 1024;

// Adds the pins of one candidate address; anything that is not an explicit
// https gateway authority is passed over.
void addPins(std::map<std::string, std::string>& pins, const std::string& candidate) {
  std::string address = candidate.substr(0, candidate.find(','));
  auto parsed = net::parseURL(address);
  if (!parsed || parsed->scheme != "https" || parsed->user) return;
  std::string port = parsed->port();
  if (port.empty()) return;
  // Only the relay's own gateway hosts become pins; Homebrew and mise route
  // through their own mechanisms.
  const toolGatewayHostRow* row = findToolGatewayHost(parsed->hostname());
  if (!row || row->pinning != toolGatewayPinning::relay) return;
  pins[parsed->host] = "127.0.0.1:" + port;
  if (!row->companion.empty()) pins[std::string(row->companion) + ":" + port] = "127.0.0.1:" + port;
}

// Whether a dialled gateway connection reaches the service's listener
// (trusted_listener.h), judged on the connection's own two ends.
Error judgeGatewayConnection(beast::tcp_stream& stream) {
  error_code localErr, remoteErr;
  auto local = stream.socket().local_endpoint(localErr);
  auto remote = stream.socket().remote_endpoint(remoteErr);
  if (localErr || remoteErr) return newError("the gateway connection has no address");
  return localservice::judgeConnection(remote.address().to_string(), remote.port(), local.address().to_string(),
                                       local.port());
}

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return extra.find(c) != std::string_view::npos;
}

std::string requestURI(const net::URL& u) {
  std::string out = u.opaque.empty() ? u.escapedPath() : u.opaque;
  if (out.empty()) out = "/";
  if (u.forceQuery || !u.rawQuery.empty()) out += "?" + u.rawQuery;
  return out;
}

}  // namespace

struct packageLoopbackRelay::Impl {
  explicit Impl(std::map<std::string, std::string> pinTable) : pins(std::move(pinTable)) {}

  const std::map<std::string, std::string> pins;
  loopback::server srv;
  asio::io_context& io = srv.io();
  Context::CancelHook cancelWatch;

  using Registration = loopback::server::Registration;

  bool closed() const { return srv.closed(); }

  Error start() {
    return srv.start([this](connectionPtr conn) { return serveConnection(std::move(conn)); });
  }

  void close() { srv.close(); }

  // The relay closes when `ctx` ends: its cancel asks the relay's thread to
  // sweep, and its deadline is a timer on that thread. No thread of its own
  // watches the context.
  void watch(const Context& ctx) {
    if (auto deadline = ctx.deadline()) asio::co_spawn(io, closeAt(*deadline), asio::detached);
    cancelWatch = ctx.onCancel([this] { srv.shutdown(); });
  }

  asio::awaitable<void> closeAt(Clock::time_point deadline) {
    asio::steady_timer timer(io, deadline);
    Registration registration(srv, [&timer] { timer.cancel(); });
    if (registration.serverClosed()) co_return;
    error_code ec;
    co_await timer.async_wait(redirect(ec));
    if (!ec) srv.shutdown();
  }

  // Dials host:port within `limit` for `client`; nullptr on failure, when
  // the client leaves or when the relay closes.
  asio::awaitable<streamPtr> dial(std::string host, std::string port, std::chrono::seconds limit,
                                  const streamPtr& client) {
    struct dialState {
      explicit dialState(asio::io_context& io) : stream(std::make_shared<beast::tcp_stream>(io)), timer(io) {}
      streamPtr stream;
      asio::steady_timer timer;
      std::optional<lookup> addresses;
      bool finished = false;
    };
    auto state = std::make_shared<dialState>(io);
    auto abandon = [state] {
      if (state->finished) return;
      state->finished = true;
      if (state->addresses) state->addresses->cancel();
      state->stream->close();
      state->timer.cancel();
    };
    Registration registration(srv, abandon);
    if (registration.serverClosed()) co_return nullptr;
    departureWatch watch(client, abandon);
    state->timer.expires_after(limit);
    state->timer.async_wait([abandon](error_code ec) {
      if (!ec) abandon();
    });

    state->addresses.emplace(srv.startLookup(host, port));
    auto endpoints = co_await state->addresses->result();
    error_code ec;
    if (endpoints && !state->finished) co_await state->stream->async_connect(*endpoints, redirect(ec));
    bool ok = endpoints && !ec && !state->finished;
    if (!state->finished) {
      state->finished = true;
      state->timer.cancel();
    }
    if (!ok) co_return nullptr;
    co_return state->stream;
  }

  asio::awaitable<void> write(beast::tcp_stream& stream, std::string data, error_code& ec) {
    co_await writeAll(stream, std::move(data), ec);
  }

  asio::awaitable<void> serveConnection(connectionPtr conn) {
    streamPtr client = conn->stream;
    Registration registration(srv, [client] { client->close(); });
    if (registration.serverClosed()) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      messageBudget budget(requestHeadBudget);
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec = co_await srv.readRequestHead(*conn, buffer, parser, budget);
      if (ec) co_return;
      bool keepAlive = false;
      if (parser.get().method() == bhttp::verb::connect) {
        keepAlive = co_await tunnel(client, buffer, parser.get());
      } else {
        keepAlive = co_await forward(client, buffer, parser, budget);
      }
      if (!keepAlive || closed()) co_return;
    }
  }

  // A CONNECT request. Returns whether the client connection may serve
  // another request (only after a refusal).
  asio::awaitable<bool> tunnel(streamPtr client, beast::flat_buffer& buffer,
                               const bhttp::request<bhttp::buffer_body>& request) {
    std::string target(request.target());
    std::string authority = target;
    if (!target.empty() && target.front() == '/') authority = std::string(request[bhttp::field::host]);
    error_code ec;
    if (!net::parseURL("http://" + authority)) {
      co_await write(*client, malformedReply(400), ec);
      co_return false;
    }
    auto split = net::splitHostPort(authority);
    if (!split || split->host.empty() || split->port.empty()) {
      co_await write(*client, plainReply(400, "invalid authority"), ec);
      co_return !ec && request.keep_alive();
    }
    std::string destination = authority;
    auto pin = pins.find(authority);
    if (pin != pins.end()) destination = pin->second;
    auto dialAddress = net::splitHostPort(destination);
    // No co_await inside a conditional expression: g++ 12 releases the
    // awaited shared pointer twice there.
    streamPtr upstream;
    if (dialAddress) upstream = co_await dial(dialAddress->host, dialAddress->port, tunnelDialLimit, client);
    if (!upstream) {
      if (closed()) co_return false;
      co_await write(*client, plainReply(502, "upstream unavailable"), ec);
      co_return !ec && request.keep_alive();
    }
    // A pinned name is the gateway's: the tunnel opens only onto the
    // service's own listener.
    if (Error refused = pin != pins.end() ? judgeGatewayConnection(*upstream) : Error()) {
      upstream->close();
      co_await write(*client, plainReply(502, refused.text()), ec);
      co_return !ec && request.keep_alive();
    }

    // The connection is a tunnel from here on; both ends close on every way out.
    auto closeBoth = [client, upstream] {
      client->close();
      upstream->close();
    };
    Registration registration(srv, closeBoth);
    ScopeExit cleanup(closeBoth);
    if (registration.serverClosed()) co_return false;

    co_await write(*client, "HTTP/1.1 200 Connection Established\r\n\r\n", ec);
    if (ec) co_return false;

    struct tunnelState {
      explicit tunnelState(asio::io_context& io) : done(io) { done.expires_at(asio::steady_timer::time_point::max()); }
      asio::steady_timer done;
      int finished = 0;
    };
    auto state = std::make_shared<tunnelState>(io);
    auto finish = [state, closeBoth] {
      if (++state->finished == 1) closeBoth();
      if (state->finished == 2) state->done.cancel();
    };
    // Bytes the client sent right behind the CONNECT head go first.
    std::string early = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    asio::co_spawn(io, copy(client, upstream, std::move(early)), [finish](std::exception_ptr) { finish(); });
    asio::co_spawn(io, copy(upstream, client, ""), [finish](std::exception_ptr) { finish(); });
    if (state->finished < 2) co_await state->done.async_wait(redirect(ec));
    co_return false;
  }

  asio::awaitable<void> copy(streamPtr from, streamPtr to, std::string first) {
    error_code ec;
    if (!first.empty()) {
      co_await asio::async_write(to->socket(), asio::buffer(first), redirect(ec));
      if (ec) co_return;
    }
    std::vector<char> chunk(copyBufferSize);
    for (;;) {
      size_t n = co_await from->socket().async_read_some(asio::buffer(chunk), redirect(ec));
      if (n > 0) {
        error_code writeError;
        co_await asio::async_write(to->socket(), asio::buffer(chunk.data(), n), redirect(writeError));
        if (writeError) co_return;
      }
      if (ec) co_return;
    }
  }

  // Writes `head` to `out`, then the body behind `parser`'s head as it is
  // read from `in`, framed as chunks when `chunkedOut`.
  template <class Parser>
  asio::awaitable<void> relayMessage(beast::tcp_stream& in, beast::flat_buffer& inBuffer, Parser& parser,
                                     messageBudget& budget, beast::tcp_stream& out, std::string head,
                                     bool chunkedOut, error_code& ec) {
    co_await writeAll(out, std::move(head), ec);
    if (ec) co_return;
    std::vector<char> chunk(copyBufferSize);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      co_await readParsed(in, inBuffer, parser, readPart::message, budget, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return;
      std::size_t n = chunk.size() - parser.get().body().size;
      if (n == 0) continue;
      if (chunkedOut) {
        std::string size = format("%x\r\n", static_cast<long long>(n));
        std::array<asio::const_buffer, 3> pieces{asio::buffer(size), asio::buffer(chunk.data(), n),
                                                 asio::buffer("\r\n", 2)};
        co_await asio::async_write(out, pieces, redirect(ec));
      } else {
        co_await asio::async_write(out, asio::buffer(chunk.data(), n), redirect(ec));
      }
      if (ec) co_return;
    }
    if (chunkedOut) co_await writeAll(out, "0\r\n\r\n", ec);
  }

  // An absolute plain-HTTP request. Returns whether the client connection
  // may serve another request.
  asio::awaitable<bool> forward(streamPtr client, beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::buffer_body>& parser, messageBudget& budget) {
    auto& in = parser.get();
    error_code ec;
    auto target = net::parseURL(std::string(in.target()));
    if (!target || target->scheme != "http" || target->host.empty()) {
      co_await write(*client, plainReply(400, "absolute HTTP URL or CONNECT required"), ec);
      co_return !ec && parser.is_done() && in.keep_alive();
    }

    http::Headers headers = headersOf(in);
    stripPackageProxyHeaders(&headers);
    http::Headers fields;
    fields.reserve(headers.size() + 2);
    fields.emplace_back("Host", target->host);
    for (auto& field : headers) {
      if (field.first != "Host" && field.first != "Content-Length") fields.push_back(std::move(field));
    }
    bool chunkedOut = false;
    if (parser.content_length()) {
      fields.emplace_back("Content-Length", std::to_string(*parser.content_length()));
    } else if (parser.chunked()) {
      fields.emplace_back("Transfer-Encoding", "chunked");
      chunkedOut = true;
    }
    std::string head = headText(std::string(in.method_string()) + " " + requestURI(*target) + " HTTP/1.1", fields);

    std::string port = target->port().empty() ? "80" : target->port();
    streamPtr upstream = co_await dial(target->hostname(), port, forwardDialLimit, client);
    if (!upstream) {
      if (closed()) co_return false;
      co_await write(*client, plainReply(502, "upstream unavailable"), ec);
      co_return false;
    }
    Registration registration(srv, [upstream] { upstream->close(); });
    if (registration.serverClosed()) co_return false;

    if (!parser.is_done() && equalFold(std::string(in[bhttp::field::expect]), "100-continue")) {
      co_await write(*client, "HTTP/1.1 100 Continue\r\n\r\n", ec);
      if (ec) co_return false;
    }
    co_await relayMessage(*client, buffer, parser, budget, *upstream, std::move(head), chunkedOut, ec);
    if (ec) {
      // A body the client framed badly is the client's fault; anything
      // else is the upstream's.
      if (closed()) co_return false;
      if (ec == bhttp::error::header_limit) {
        co_await refuse(*client, malformedReply(431));
      } else if (isMalformedHead(ec)) {
        co_await refuse(*client, malformedReply(400));
      } else {
        co_await write(*client, plainReply(502, "upstream unavailable"), ec);
      }
      co_return false;
    }

    // While the answer is awaited and relayed, a client that leaves ends
    // the exchange.
    departureWatch watch(client, [upstream] { upstream->close(); });

    // The final response; interim 1xx answers (other than 101) are skipped.
    // Their heads and the final one share one budget and one time limit.
    beast::flat_buffer upstreamBuffer;
    messageBudget answerBudget(answerHeadBudget);
    std::optional<bhttp::response_parser<bhttp::buffer_body>> response;
    upstream->expires_after(answerHeadLimit);
    for (;;) {
      response.emplace();
      response->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (in.method() == bhttp::verb::head) response->skip(true);
      co_await readParsed(*upstream, upstreamBuffer, *response, readPart::head, answerBudget, ec);
      if (ec) break;
      // Beast judges the length's form (digits alone, equal values) but
      // takes any 64-bit number; past 63 bits it is refused here, as every
      // other reader of answers refuses it.
      if (auto length = response->content_length();
          length && *length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        ec = bhttp::error::bad_content_length;
        break;
      }
      unsigned status = response->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
    }
    upstream->expires_never();
    if (ec) {
      if (!closed() && !watch.left()) co_await write(*client, plainReply(502, "upstream unavailable"), ec);
      co_return false;
    }

    auto& reply = response->get();
    http::Headers replyFields = headersOf(reply);
    stripPackageProxyHeaders(&replyFields);
    bool keepAlive = in.keep_alive();
    bool chunkedBack = false;
    if (!response->is_done()) {
      std::erase_if(replyFields, [](const auto& field) { return field.first == "Content-Length"; });
      if (response->content_length()) {
        replyFields.emplace_back("Content-Length", std::to_string(*response->content_length()));
      } else if (in.version() >= 11) {
        replyFields.emplace_back("Transfer-Encoding", "chunked");
        chunkedBack = true;
      } else {
        keepAlive = false;
      }
    }
    if (!keepAlive) replyFields.emplace_back("Connection", "close");
    co_await relayMessage(*upstream, upstreamBuffer, *response, answerBudget, *client,
                          headText(statusLine(static_cast<int>(reply.result_int())), replyFields), chunkedBack, ec);
    co_return !ec && keepAlive && !watch.left();
  }
};

packageLoopbackRelay::packageLoopbackRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

packageLoopbackRelay::~packageLoopbackRelay() {
  impl_->cancelWatch.reset();
  close();
}

void packageLoopbackRelay::close() { impl_->close(); }

std::string packageLoopbackRelay::address() const { return impl_->srv.address(); }

const std::map<std::string, std::string>& packageLoopbackRelay::pins() const { return impl_->pins; }

Expected<packageLoopbackStart> startPackageLoopback(const Context& ctx,
                                                    const std::map<std::string, std::string>& environment,
                                                    const std::vector<std::string>& gatewayURLs) {
  packageLoopbackStart result;
  result.environment = environment;
  const bool yarnRegistry = !overrideValue(environment, "YARN_NPM_REGISTRY_SERVER").empty();

  // The user's own proxy wins: yarn gets it explicitly, nothing is relayed.
  if (yarnRegistry && !proc::getenvOrEmpty("YARN_HTTPS_PROXY").empty()) return result;
  for (std::string_view key : toolProxyVariables) {
    std::string proxy = proc::getenvOrEmpty(std::string(key).c_str());
    if (proxy.empty()) continue;
    if (yarnRegistry) result.environment["YARN_HTTPS_PROXY"] = proxy;
    return result;
  }

  std::map<std::string, std::string> pins;
  for (const std::string& candidate : gatewayURLs) addPins(pins, candidate);
  // Each candidate pins its own authority, so the order of the candidates
  // does not change the table.
  for (const std::string& key : toolRelayTargetVariables()) addPins(pins, overrideValue(environment, key));
  if (pins.empty()) return result;

  auto impl = std::make_unique<packageLoopbackRelay::Impl>(std::move(pins));
  if (Error err = impl->srv.listen()) return err;
  if (Error err = impl->start()) return err;

  packageLoopbackRelay::Impl* raw = impl.get();
  result.relay = std::make_unique<packageLoopbackRelay>(std::move(impl));
  raw->watch(ctx);

  std::string proxyURL = "http://" + raw->srv.address();
  result.environment["HTTPS_PROXY"] = proxyURL;
  result.environment["https_proxy"] = proxyURL;
  if (yarnRegistry) result.environment["YARN_HTTPS_PROXY"] = proxyURL;
  return result;
}

std::string canonicalHeaderKey(const std::string& name) {
  for (char c : name) {
    if (!isTokenChar(c)) return name;
  }
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void stripPackageProxyHeaders(http::Headers* header) {
  if (!header) return;
  std::unordered_set<std::string> names = {"Connection", "Proxy-Connection", "Proxy-Authorization",
                                           "Proxy-Authenticate", "Keep-Alive", "Te", "Trailer",
                                           "Transfer-Encoding", "Upgrade"};
  std::vector<std::string> keys;
  keys.reserve(header->size());
  for (const auto& [name, value] : *header) {
    keys.push_back(canonicalHeaderKey(name));
    if (keys.back() != "Connection") continue;
    for (const std::string& token : split(value, ",")) {
      std::string trimmed = trimRight(trimLeft(token, " \t"), " \t");
      if (!trimmed.empty()) names.insert(canonicalHeaderKey(trimmed));
    }
  }
  std::size_t index = 0;
  std::erase_if(*header, [&](const auto&) { return names.count(keys[index++]) > 0; });
}

}  // namespace tw
