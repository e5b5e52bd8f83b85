// A fast stand-in for the local service, for bench/run-routed-bench.sh where
// no nginx is installed: the admin API's documents as files over HTTP, and
// the gateway's "/v2/" over TLS, both on 127.0.0.1, keeping connections
// alive. A thread per connection with blocking reads: it serves one client
// at a time well, which is all a benchmark asks of it.
//
//   fast-service ADMIN_ROOT CERT KEY REGISTRY_BODY REGISTRY_HEADER_NAME REGISTRY_HEADER_VALUE
//
// prints "ADMIN_PORT GATEWAY_PORT" on a line once both listen, and serves
// until it is killed. A request for ADMIN_ROOT/PATH answers the file's bytes
// as JSON; anything else is 404.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Config {
  std::string adminRoot, registryBody, registryHeader, registryValue;
};

std::string readFile(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = bool(in);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bhttp::response<bhttp::string_body> answer(const Config& config, const bhttp::request<bhttp::string_body>& req,
                                           bool gateway) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.keep_alive(req.keep_alive());
  std::string target(req.target());
  bool found = false;
  if (gateway) {
    found = target == "/v2/";
    if (found) {
      res.set(config.registryHeader, config.registryValue);
      res.body() = config.registryBody;
    }
  } else if (target.find("..") == std::string::npos && target.starts_with("/")) {
    res.body() = readFile(config.adminRoot + target, &found);
  }
  res.result(found ? bhttp::status::ok : bhttp::status::not_found);
  if (!found) res.body() = "404 page not found\n";
  res.set(bhttp::field::content_type, found ? "application/json" : "text/plain");
  res.prepare_payload();
  return res;
}

template <class Stream>
void serve(Stream& stream, const Config& config, bool gateway) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    beast::error_code ec;
    bhttp::read(stream, buffer, req, ec);
    if (ec) return;
    auto res = answer(config, req, gateway);
    bhttp::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

void acceptLoop(tcp::acceptor& acceptor, const Config& config, asio::ssl::context* tls) {
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    std::thread([socket = std::move(socket), &config, tls]() mutable {
      beast::error_code ignored;
      if (!tls) {
        serve(socket, config, false);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      stream.handshake(asio::ssl::stream_base::server, ignored);
      if (!ignored) serve(stream, config, true);
      stream.lowest_layer().close(ignored);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: fast-service ADMIN_ROOT CERT KEY REGISTRY_BODY REGISTRY_HEADER_NAME REGISTRY_HEADER_VALUE\n";
    return 2;
  }
  Config config{argv[1], argv[4], argv[5], argv[6]};
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(argv[2]);
  tls.use_private_key_file(argv[3], asio::ssl::context::pem);
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor admin(io, loopback), gateway(io, loopback);
  std::cout << admin.local_endpoint().port() << " " << gateway.local_endpoint().port() << std::endl;
  std::thread adminThread([&] { acceptLoop(admin, config, nullptr); });
  acceptLoop(gateway, config, &tls);
  adminThread.join();
}
