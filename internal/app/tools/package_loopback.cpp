// The relay runs on one io_context served by one thread of its own: the
// listener, every client connection, every dial and every tunnel copier are
// coroutines on that thread, so the relay's state needs no lock. close() asks
// that thread to sweep every live socket, dial and timer, then joins it; the
// end of the command's context asks for the same sweep without waiting.
//
// Bodies and tunnels move in reads of up to 64 KiB, each passed on as it
// comes, through buffers that count in the server's held bytes; every
// write is taken within its time limit, and a client that leaves ends its
// exchange in every phase.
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

// Writes the pieces of body each read brought to `out` at once, framed as
// chunks when `chunked`: nothing waits for a buffer to fill.
class bodyWriter {
 public:
  bodyWriter(beast::tcp_stream& out, bool chunked) : out_(out), chunked_(chunked) {}

  asio::awaitable<void> operator()(const std::vector<asio::const_buffer>& pieces, error_code& ec) {
    if (!chunked_) {
      co_await writeWithin(out_, pieces, ec);
      co_return;
    }
    sizes_.clear();
    sizes_.reserve(pieces.size());
    gather_.clear();
    gather_.reserve(pieces.size() * 3);
    for (const asio::const_buffer& piece : pieces) sizes_.push_back(format("%x\r\n", static_cast<long long>(piece.size())));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      gather_.push_back(asio::buffer(sizes_[i]));
      gather_.push_back(pieces[i]);
      gather_.push_back(asio::buffer("\r\n", 2));
    }
    co_await writeWithin(out_, gather_, ec);
  }

  // The last chunk, once the message is done.
  asio::awaitable<void> finish(error_code& ec) {
    if (chunked_) co_await writeAll(out_, "0\r\n\r\n", ec);
  }

 private:
  beast::tcp_stream& out_;
  bool chunked_;
  std::vector<std::string> sizes_;
  std::vector<asio::const_buffer> gather_;
};

}  // namespace

struct packageLoopbackRelay::Impl {
  explicit Impl(std::map<std::string, std::string> pinTable) : pins(std::move(pinTable)) {}

  const std::map<std::string, std::string> pins;
  loopback::server srv;
  asio::io_context& io = srv.io();
  Context::CancelHook cancelWatch;

  using Registration = loopback::server::Registration;

  bool closed() const { return srv.closed(); }

  // The relay also closes when `ctx` ends: at its deadline, a timer of the
  // relay's thread; at its cancel, through the server's waker. No thread of
  // its own watches the context.
  Error start(const Context& ctx) {
    server::startOptions options;
    options.handler = [this](connectionPtr conn) { return serveConnection(std::move(conn)); };
    options.closeAt = ctx.deadline();
    if (Error err = srv.start(std::move(options))) return err;
    cancelWatch = ctx.onCancel([this] { srv.shutdown(); });
    return Error();
  }

  void close() { srv.close(); }

  // Every upstream connection of the relay is made here: `host`:`port`
  // within `limit` for `client`; nullptr on failure, when the client
  // leaves or when the relay closes.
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

  asio::awaitable<void> serveConnection(connectionPtr conn) {
    streamPtr client = conn->stream;
    Registration registration(srv, [client] { client->close(); });
    if (registration.serverClosed()) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      messageBudget budget(requestHeadBudget);
      requestParser parser;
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
      shrinkBuffer(buffer);
    }
  }

  // A CONNECT request. Returns whether the client connection may serve
  // another request (only after a refusal).
  asio::awaitable<bool> tunnel(streamPtr client, beast::flat_buffer& buffer,
                               const bhttp::request<spanBody>& request) {
    std::string target(request.target());
    std::string authority = target;
    if (!target.empty() && target.front() == '/') authority = std::string(request[bhttp::field::host]);
    error_code ec;
    if (!net::parseURL("http://" + authority)) {
      co_await writeAll(*client, malformedReply(400), ec);
      co_return false;
    }
    auto split = net::splitHostPort(authority);
    if (!split || split->host.empty() || split->port.empty()) {
      co_await writeAll(*client, plainReply(400, "invalid authority"), ec);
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
      co_await writeAll(*client, plainReply(502, "upstream unavailable"), ec);
      co_return !ec && request.keep_alive();
    }
    // A pinned name is the gateway's: the tunnel opens only onto the
    // service's own listener.
    if (Error refused = pin != pins.end() ? judgeGatewayConnection(*upstream) : Error()) {
      upstream->close();
      co_await writeAll(*client, plainReply(502, refused.text()), ec);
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

    co_await writeAll(*client, "HTTP/1.1 200 Connection Established\r\n\r\n", ec);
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
    shrinkBuffer(buffer);
    asio::co_spawn(io, copy(client, upstream, std::move(early)), [finish](std::exception_ptr) { finish(); });
    asio::co_spawn(io, copy(upstream, client, ""), [finish](std::exception_ptr) { finish(); });
    if (state->finished < 2) co_await state->done.async_wait(redirect(ec));
    co_return false;
  }

  // One direction of a tunnel. Its buffer, a share of the relay's held
  // bytes, exists while bytes flow: a read that empties the socket gives it
  // back until the next bytes arrive. Each write is taken within
  // writeLimit.
  asio::awaitable<void> copy(streamPtr from, streamPtr to, std::string first) {
    error_code ec;
    if (!first.empty()) {
      co_await writeAll(*to, std::move(first), ec);
      if (ec) co_return;
    }
    std::optional<server::heldBuffer> share;
    std::unique_ptr<char[]> chunk;
    for (;;) {
      if (!chunk) {
        co_await from->socket().async_wait(tcp::socket::wait_read, redirect(ec));
        if (ec) co_return;
        share.emplace(srv, maxBodyRead);
        chunk.reset(new char[share->size()]);
      }
      std::size_t n = co_await readSomeBy(*from, asio::buffer(chunk.get(), share->size()), Clock::time_point::max(), ec);
      if (n > 0) {
        error_code writeError;
        co_await writeWithin(*to, asio::buffer(chunk.get(), n), writeError);
        if (writeError) co_return;
      }
      if (ec) co_return;
      if (n < share->size()) {
        chunk.reset();
        share.reset();
      }
    }
  }

  // An absolute plain-HTTP request. Returns whether the client connection
  // may serve another request.
  asio::awaitable<bool> forward(streamPtr client, beast::flat_buffer& buffer, requestParser& parser,
                                messageBudget& budget) {
    auto& in = parser.get();
    error_code ec;
    auto target = net::parseURL(std::string(in.target()));
    if (!target || target->scheme != "http" || target->host.empty()) {
      if (!parser.is_done()) {
        // The body behind the head is never read.
        co_await refuse(*client, plainReply(400, "absolute HTTP URL or CONNECT required", true));
        co_return false;
      }
      co_await writeAll(*client, plainReply(400, "absolute HTTP URL or CONNECT required"), ec);
      co_return !ec && in.keep_alive();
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
      co_await writeAll(*client, plainReply(502, "upstream unavailable"), ec);
      co_return false;
    }
    Registration registration(srv, [upstream] { upstream->close(); });
    if (registration.serverClosed()) co_return false;

    co_await writeAll(*upstream, std::move(head), ec);
    if (!ec && !parser.is_done()) {
      if (equalFold(std::string(in[bhttp::field::expect]), "100-continue")) {
        co_await writeAll(*client, "HTTP/1.1 100 Continue\r\n\r\n", ec);
        if (ec) co_return false;
      }
      co_await upload(client, upstream, buffer, parser, budget, chunkedOut, ec);
    }
    if (ec) {
      // A body the client framed badly is the client's fault; anything
      // else is the upstream's, or the client's leaving.
      if (closed()) co_return false;
      if (ec == bhttp::error::header_limit) {
        co_await refuse(*client, malformedReply(431));
      } else if (isMalformedHead(ec)) {
        co_await refuse(*client, malformedReply(400));
      } else if (client->socket().is_open()) {
        co_await writeAll(*client, plainReply(502, "upstream unavailable"), ec);
      }
      co_return false;
    }

    // While the answer is awaited and relayed, a client that leaves ends
    // the exchange.
    departureWatch watch(client, [client, upstream] {
      upstream->close();
      client->close();
    });

    // The final response; interim 1xx answers (other than 101) are skipped.
    // Their heads and the final one share one budget and one time limit.
    beast::flat_buffer upstreamBuffer;
    messageBudget answerBudget(answerHeadBudget);
    std::optional<responseParser> response;
    upstream->expires_after(answerHeadLimit);
    for (;;) {
      response.emplace();
      response->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (in.method() == bhttp::verb::head) response->skip(true);
      co_await readHead(*upstream, upstreamBuffer, *response, answerBudget, ec);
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
      if (!closed() && !watch.left()) co_await writeAll(*client, plainReply(502, "upstream unavailable"), ec);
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
    co_await writeAll(*client, headText(statusLine(static_cast<int>(reply.result_int())), replyFields), ec);
    if (ec) co_return false;
    if (!response->is_done()) {
      // An answer may take as long as it likes between its bytes (a long
      // poll); the client's presence bounds it.
      server::heldBuffer share(srv, maxBodyRead);
      bodyWriter toClient(*client, chunkedBack);
      co_await passBody(*upstream, upstreamBuffer, *response, answerBudget, share.size(), readLimits{}, toClient, ec);
      if (!ec) co_await toClient.finish(ec);
    }
    co_return !ec && keepAlive && !watch.left();
  }

  // The request body behind the head, passed upstream as each read brings
  // it. A client that leaves ends the exchange, also while the upstream is
  // slow to take the body: no answer could reach it.
  asio::awaitable<void> upload(const streamPtr& client, const streamPtr& upstream, beast::flat_buffer& buffer,
                               requestParser& parser, messageBudget& budget, bool chunkedOut, error_code& ec) {
    departureWatch watch(client, [client, upstream] {
      client->close();
      upstream->close();
    });
    server::heldBuffer share(srv, maxBodyRead);
    bodyWriter toUpstream(*upstream, chunkedOut);
    co_await passBody(*client, buffer, parser, budget, share.size(), readLimits{bodyReadLimit}, toUpstream, ec);
    if (!ec) co_await toUpstream.finish(ec);
    if (watch.left()) ec = asio::error::connection_aborted;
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
  if (Error err = impl->start(ctx)) return err;

  packageLoopbackRelay::Impl* raw = impl.get();
  result.relay = std::make_unique<packageLoopbackRelay>(std::move(impl));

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
