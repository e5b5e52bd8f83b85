// Downloads as a user makes them with the built tw-cli: a host name outside
// ASCII reaches a proxy on loopback in its ASCII form and matches NO_PROXY
// entries in any case or normalisation, and a CA file or folder named by
// the environment is checked before any https request uses it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::TempDir;

// A private HOME and TMPDIR and none of the machine's proxy or CA variables.
std::vector<std::string> baseEnvironment(const TempDir& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "TMPDIR=" + dir.path()};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct timedRun {
  test::ProcessRun run;
  std::chrono::milliseconds took{0};
};

timedRun download(const TempDir& dir, const std::string& url, const std::vector<std::string>& env) {
  auto start = std::chrono::steady_clock::now();
  auto run = test::runCLI({"download", "--mode", "direct", "--retry", "0", "--progress", "none", "-O",
                           dir.file("out.bin"), url},
                          baseEnvironment(dir, env));
  return {run, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

std::string contentOf(const std::string& path) {
  auto text = test::readFile(path);
  return text ? *text : "";
}

// The fake service's admin listener stands in for an HTTP proxy: a request
// in absolute form is routed by its whole URL.
const char* proxyScript = R"({"admin": {
    "http://xn--bcher-kva.test/release.bin": {"body": "the release bytes"},
    "http://xn--bcher-kva.test:8080/release.bin": {"body": "the release bytes from 8080"}}})";

TEST(DownloadNames, HostOutsideASCIIGoesToTheProxyInItsASCIIForm) {
  FakeService proxy(proxyScript);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  struct Case {
    std::string url, path, host, body;
  } cases[] = {
      // The precomposed name, its capitals, and u with a combining
      // diaeresis are one name.
      {"http://b\u00FCcher.test/release.bin", "http://xn--bcher-kva.test/release.bin", "xn--bcher-kva.test",
       "the release bytes"},
      {"http://B\u00DCCHER.test/release.bin", "http://xn--bcher-kva.test/release.bin", "xn--bcher-kva.test",
       "the release bytes"},
      {"http://bu\u0308cher.test/release.bin", "http://xn--bcher-kva.test/release.bin", "xn--bcher-kva.test",
       "the release bytes"},
      // A port of its own stays with the name.
      {"http://b\u00FCcher.test:8080/release.bin", "http://xn--bcher-kva.test:8080/release.bin",
       "xn--bcher-kva.test:8080", "the release bytes from 8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TempDir dir;
    const size_t before = proxy.requests().size();
    auto [run, took] = download(dir, c.url, {"HTTP_PROXY=" + proxy.adminURL(), "NO_PROXY=example.test"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(contentOf(dir.file("out.bin")), c.body);
    auto log = proxy.requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().path, c.path);
    EXPECT_EQ(log.back().header("Host"), c.host);
  }
}

// A loopback address or name written with full-width characters, the
// ideographic full stop or a capital outside ASCII is connected to in its
// ASCII form, and like that form never goes through a proxy, neither as the
// URL nor as a redirect's target: the origin answers and the proxy sees
// nothing.
TEST(DownloadNames, LoopbackWrittenOutsideASCIIGoesDirect) {
  FakeService proxy(R"({"admin": {"*": {"body": "the proxy's bytes"}}})");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  FakeService origin;
  ASSERT_TRUE(origin.ok()) << origin.error();
  const std::string port = std::to_string(origin.adminPort());
  const std::string hosts[] = {"\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11", "127\u30020\u30020\u30021",
                               "\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54", "LOCALHOS\uFF34"};
  for (const std::string& host : hosts) {
    const std::string written = "http://" + host + ":" + port;
    // A header carries the name's bytes percent-escaped.
    std::string escaped;
    for (unsigned char c : host) escaped += c < 0x80 ? std::string(1, char(c)) : format("%%%02x", unsigned(c));
    ASSERT_TRUE(origin.setScript(R"({"admin": {"/release.bin": {"body": "the origin's bytes"},
        "/elsewhere": {"status": 302, "headers": {"Location": "http://)" +
                                     escaped + ":" + port + R"(/release.bin"}}}})"));
    for (const std::string& url : {written + "/release.bin", origin.adminURL() + "/elsewhere"}) {
      SCOPED_TRACE(url);
      TempDir dir;
      for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
        auto [run, took] = download(dir, url, {std::string(name) + "=" + proxy.adminURL(), "NO_PROXY=example.test"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(contentOf(dir.file("out.bin")), "the origin's bytes");
      }
    }
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// A NO_PROXY entry excludes its name in whatever case and form either side
// is written: the request goes direct (and finds no such host here), and
// the proxy sees nothing. An ASCII entry matches in any case as before.
TEST(DownloadNames, NoProxyMatchesInAnyCase) {
  FakeService proxy(proxyScript);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  struct Case {
    std::string noProxy, url;
  } cases[] = {
      {"b\u00FCcher.test", "http://B\u00DCCHER.test/release.bin"},
      {"B\u00DCCHER.TEST", "http://b\u00FCcher.test/release.bin"},
      {".m\u00FCller.test", "http://www.M\u00DCLLER.test/release.bin"},
      {"bu\u0308cher.test", "http://b\u00FCcher.test/release.bin"},
      {"xn--bcher-kva.test", "http://B\u00DCCHER.test/release.bin"},
      {"EXAMPLE.test", "http://www.example.TEST/release.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noProxy + " " + c.url);
    TempDir dir;
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      auto [run, took] = download(dir, c.url, {"HTTP_PROXY=" + proxy.adminURL(), std::string(name) + "=" + c.noProxy});
      EXPECT_NE(run.exitCode, 0) << run.err;
      EXPECT_TRUE(contains(run.err, "no such host")) << run.err;
      EXPECT_FALSE(fs::exists(dir.file("out.bin")));
    }
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// A proxy variable that does not parse fails the request that would use it,
// naming the variable with any password hidden, rather than letting it go
// direct past the user's proxy; the proxy sees nothing. The other commands
// that take the proxy from the environment refuse it the same way.
TEST(DownloadProxies, AProxyVariableThatDoesNotParseIsRefused) {
  FakeService proxy(R"({"admin": {"*": {"body": "the proxy's bytes"}}})");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string port = std::to_string(proxy.adminPort());
  const std::string password = "s3cret-PW";
  struct Case {
    std::vector<std::string> variables;
    std::string url, says;
  } cases[] = {
      {{"http_proxy=http://user:" + password + "%zz@127.0.0.1:" + port}, "http://release.test/release.bin",
       "invalid proxy address in http_proxy: parse \"http://user:xxxxx@127.0.0.1:" + port +
           "\": invalid URL escape \"xxxxx\""},
      {{"HTTP_PROXY=http://user:" + password + "@127.0.0.1%zz:" + port}, "http://release.test/release.bin",
       "invalid proxy address in HTTP_PROXY: parse \"http://user:xxxxx@127.0.0.1%zz:" + port +
           "\": invalid URL escape \"%zz\""},
      {{"https_proxy=user:" + password + "%zz@127.0.0.1:" + port}, "https://release.test/release.bin",
       "invalid proxy address in https_proxy: parse \"http://user:xxxxx@127.0.0.1:" + port +
           "\": invalid URL escape \"xxxxx\""},
      {{"HTTPS_PROXY=http://user:" + password + "@127.0.0.1:" + port + "0000"}, "https://release.test/release.bin",
       "invalid proxy address in HTTPS_PROXY: parse \"http://user:xxxxx@127.0.0.1:" + port +
           "0000\": invalid port \":" + port + "0000\" after host"},
      // A scheme libcurl has no proxy for.
      {{"HTTPS_PROXY=ftp://user:" + password + "@127.0.0.1:" + port}, "https://release.test/release.bin",
       "invalid proxy address in HTTPS_PROXY: unsupported proxy scheme \"ftp\" in \"ftp://user:xxxxx@127.0.0.1:" +
           port + "\""},
      {{"http_proxy=socks6://user:" + password + "@127.0.0.1:" + port}, "http://release.test/release.bin",
       "invalid proxy address in http_proxy: unsupported proxy scheme \"socks6\" in \"socks6://user:xxxxx@127.0.0.1:" +
           port + "\""},
      // An escaped control byte in the user or password: libcurl would drop
      // the proxy and go direct.
      {{"HTTPS_PROXY=socks5h://us%01er:" + password + "@127.0.0.1:" + port}, "https://release.test/release.bin",
       "invalid proxy address in HTTPS_PROXY: control character in the user or password of "
       "\"socks5h://us%01er:xxxxx@127.0.0.1:" + port + "\""},
      {{"http_proxy=http://user:" + password + "%1F@127.0.0.1:" + port}, "http://release.test/release.bin",
       "invalid proxy address in http_proxy: control character in the user or password of "
       "\"http://user:xxxxx@127.0.0.1:" + port + "\""},
      // Under CGI, HTTP_PROXY may be a request's "Proxy:" header.
      {{"HTTP_PROXY=http://127.0.0.1:" + port, "REQUEST_METHOD=GET"}, "http://release.test/release.bin",
       "refusing to use HTTP_PROXY with a CGI environment; see golang.org/s/cgihttpproxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.variables, " "));
    TempDir dir;
    auto [run, took] = download(dir, c.url, c.variables);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(contains(run.err, format("Get %q: %s", c.url, c.says))) << run.err;
    EXPECT_FALSE(contains(run.err, password)) << run.err;
    EXPECT_FALSE(fs::exists(dir.file("out.bin")));

    // So do the JSON result and the JSON error document.
    auto json = test::runCLI(
        {"--json", "download", "--json", "--mode", "direct", "--retry", "0", "-O", dir.file("out.bin"), c.url},
        baseEnvironment(dir, c.variables));
    EXPECT_TRUE(contains(json.out, "\"attempts\":[")) << json.out;
    EXPECT_NE(json.exitCode, 0);
    EXPECT_TRUE(contains(json.out + json.err, replaceAll(c.says, "\"", "\\\""))) << json.out << json.err;
    EXPECT_FALSE(contains(json.out + json.err, password)) << json.out << json.err;

    auto status = test::runCLI({"auth", "status", "--admin-url", c.url.substr(0, c.url.rfind('/'))},
                               baseEnvironment(dir, c.variables));
    EXPECT_NE(status.exitCode, 0);
    EXPECT_TRUE(contains(status.err, c.says)) << status.err;
    EXPECT_FALSE(contains(status.err, password)) << status.err;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// A certificate for `name` that signs itself, from no CA a client trusts.
bool makeSelfSignedCertificate(const TempDir& dir, const std::string& name) {
  pid_t pid = testing::detail::spawn(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir.file("self.key"), "-out", dir.file("self.pem"), "-days", "2", "-subj", "/CN=" + name, "-addext",
       "subjectAltName=DNS:" + name},
      -1, dir.file("openssl.log"));
  return pid > 0 && testing::detail::waitExit(pid) == 0;
}

// The proxy is judged and named as the connection is made: a name under
// localhost is this machine's and goes direct; a SOCKS proxy whose own name
// does not resolve is named as such, whatever the target; through an https
// proxy's tunnel the target's certificate is judged as the target's, and
// the proxy's own as the proxy's.
TEST(DownloadProxies, ProxiesAreJudgedAndNamedAsTheConnectionIsMade) {
  TempDir certs;
  ASSERT_TRUE(makeSelfSignedCertificate(certs, "release.test")) << contentOf(certs.file("openssl.log"));
  FakeService::Options untrustedOptions;
  untrustedOptions.script = R"({"gateway": {"/release.bin": {"body": "the untrusted target's bytes"}}})";
  untrustedOptions.certFile = certs.file("self.pem");
  untrustedOptions.keyFile = certs.file("self.key");
  FakeService untrusted(untrustedOptions);
  ASSERT_TRUE(untrusted.ok()) << untrusted.error();
  // The proxy tunnels from its admin listener (an http proxy) and its
  // gateway (an https one): the gateway names to itself, release.test to
  // the server with the untrusted certificate.
  FakeService proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string tunnels = format(R"("CONNECT *": {"tunnel_to": %d}, "CONNECT release.test:443": {"tunnel_to": %d})",
                                     proxy.gatewayPort(), untrusted.gatewayPort());
  ASSERT_TRUE(proxy.setScript(R"({"admin": {"GET *": {"body": "the proxy's bytes"}, )" + tunnels +
                              R"(}, "gateway": {)" + tunnels + "}}"));
  FakeService origin(R"({"admin": {"/release.bin": {"body": "the origin's bytes"}}})");
  ASSERT_TRUE(origin.ok()) << origin.error();

  const std::string trustTheTestCA = "SSL_CERT_FILE=" + proxy.caFile();
  const std::string httpsProxy = "HTTPS_PROXY=https://127.0.0.1:" + std::to_string(proxy.gatewayPort());
  const std::string gatewayTarget = "https://npm." + std::string(tarnwickDomain) + "/v2/";
  const std::string unknownAuthority =
      "tls: failed to verify certificate: x509: certificate signed by unknown authority";
  const std::string noSuchProxy = "proxyconnect tcp: dial tcp: lookup no-such-proxy.invalid: no such host";
  struct Case {
    std::vector<std::string> env;
    std::string url;
    std::string body;  // empty: refused with `says`
    std::string says;
    bool proxied;      // the proxy saw the request
  } cases[] = {
      {{"HTTP_PROXY=" + proxy.adminURL()}, "http://release.localhost:" + std::to_string(origin.adminPort()) +
       "/release.bin", "the origin's bytes", "", false},
      {{"HTTP_PROXY=" + proxy.adminURL()}, "http://release.test/release.bin", "the proxy's bytes", "", true},
      // An empty REQUEST_METHOD is no CGI: the http proxy is used.
      {{"HTTP_PROXY=" + proxy.adminURL(), "REQUEST_METHOD="}, "http://release.test/release.bin", "the proxy's bytes",
       "", true},
      {{"HTTP_PROXY=socks5h://no-such-proxy.invalid:1080"}, "http://192.0.2.1/release.bin", "", noSuchProxy, false},
      {{"HTTP_PROXY=socks4://no-such-proxy.invalid"}, "http://release.test/release.bin", "", noSuchProxy, false},
      {{"HTTPS_PROXY=socks5://no-such-proxy.invalid"}, "https://release.test/release.bin", "", noSuchProxy, false},
      {{"HTTPS_PROXY=" + proxy.adminURL(), trustTheTestCA}, gatewayTarget, "{}", "", true},
      {{httpsProxy, trustTheTestCA}, gatewayTarget, "{}", "", true},
      {{httpsProxy, trustTheTestCA}, "https://release.test/release.bin", "", unknownAuthority, true},
      {{"HTTPS_PROXY=" + proxy.adminURL(), trustTheTestCA}, "https://release.test/release.bin", "", unknownAuthority,
       true},
      {{httpsProxy, "SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"}, gatewayTarget, "",
       "proxyconnect tcp: " + unknownAuthority, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.env, " ") + " " + c.url);
    TempDir dir;
    const size_t before = proxy.requests().size();
    auto [run, took] = download(dir, c.url, c.env);
    if (c.body.empty()) {
      EXPECT_NE(run.exitCode, 0);
      EXPECT_TRUE(contains(run.err, format("Get %q: %s\n", c.url, c.says))) << run.err;
      EXPECT_FALSE(fs::exists(dir.file("out.bin")));
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(contentOf(dir.file("out.bin")), c.body);
    }
    EXPECT_EQ(proxy.requests().size() > before, c.proxied);
  }
}

// A CA file or folder named by the environment that is no such thing fails
// the https request at once, saying which variable names what; before, a
// FIFO held every request in OpenSSL's open for ever.
TEST(DownloadCertificates, CAPathsThatAreNoFilesFailAtOnce) {
  FakeService svc(R"({"gateway": {"/release.bin": {"body": "over https"}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  TempDir dir;
  const std::string fifo = dir.file("ca.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string url = svc.gatewayURL() + "/release.bin";
  struct Case {
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {{"SSL_CERT_FILE=" + fifo}, "SSL_CERT_FILE: " + fifo + ": not a regular file"},
      {{"SSL_CERT_FILE=/dev/zero"}, "SSL_CERT_FILE: /dev/zero: not a regular file"},
      {{"SSL_CERT_FILE=" + dir.file("absent.pem")},
       "SSL_CERT_FILE: open " + dir.file("absent.pem") + ": no such file or directory"},
      {{"SSL_CERT_FILE=" + svc.caFile(), "SSL_CERT_DIR=" + fifo}, "SSL_CERT_DIR: " + fifo + ": not a directory"},
      {{"SSL_CERT_FILE=" + svc.caFile(), "SSL_CERT_DIR=/etc/ssl/certs:" + dir.file("absent")},
       "SSL_CERT_DIR: open " + dir.file("absent") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.env, " "));
    auto [run, took] = download(dir, url, c.env);
    EXPECT_NE(run.exitCode, 0) << run.err;
    EXPECT_TRUE(contains(run.err, format("Get %q: %s", url, c.says))) << run.err;
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(fs::exists(dir.file("out.bin")));
  }

  // The other commands that make https requests fail the same way.
  const std::vector<std::string> others[] = {
      {"auth", "status", "--admin-url", svc.gatewayURL()},
      {"service", "install", "--mode", "native", "--yes", "--version-url", svc.gatewayURL() + "/bin/version.txt"},
  };
  for (const auto& args : others) {
    SCOPED_TRACE(join(args, " "));
    if (args[0] == "service" && ::geteuid() != 0) continue;  // relaunched elevated otherwise
    auto start = std::chrono::steady_clock::now();
    auto run = test::runCLI(args, baseEnvironment(dir, {"SSL_CERT_FILE=" + fifo, "PROGRAMDATA=" + dir.path()}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(run.exitCode, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "SSL_CERT_FILE: " + fifo + ": not a regular file")) << run.err;
  }
  EXPECT_TRUE(svc.requests().empty());

  // A plain http request has no use for them: the same FIFO stands in its way.
  FakeService plain(R"({"admin": {"/release.bin": {"body": "over http"}}})");
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto [run, took] = download(dir, plain.adminURL() + "/release.bin", {"SSL_CERT_FILE=" + fifo});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(contentOf(dir.file("out.bin")), "over http");
}

// A regular CA file works as it always has, with or without a CA folder,
// for the server and for an https proxy; a certificate from another CA is
// refused, and the refusal names whose it was: an https proxy's refusal
// names the proxy, never the target it did not reach.
TEST(DownloadCertificates, RegularCAFileTrustsTheServer) {
  FakeService svc(R"({"gateway": {"/release.bin": {"body": "over https"},
      "http://release.test/release.bin": {"body": "through the https proxy"}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string direct = svc.gatewayURL() + "/release.bin";
  const std::string proxied = "http://release.test/release.bin";
  const std::string port = std::to_string(svc.gatewayPort());
  const std::string httpsProxy = "HTTP_PROXY=" + svc.gatewayURL();
  const std::string otherCA = "SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt";
  const std::string unknownAuthority =
      "tls: failed to verify certificate: x509: certificate signed by unknown authority";
  struct Case {
    std::vector<std::string> env;
    std::string url;
    std::string body;  // empty: refused with `says`
    std::string says;
  } cases[] = {
      {{"SSL_CERT_FILE=" + svc.caFile()}, direct, "over https", ""},
      {{"SSL_CERT_FILE=" + svc.caFile(), "SSL_CERT_DIR=/etc/ssl/certs"}, direct, "over https", ""},
      {{httpsProxy, "SSL_CERT_FILE=" + svc.caFile()}, proxied, "through the https proxy", ""},
      {{httpsProxy, "SSL_CERT_FILE=" + svc.caFile(), "SSL_CERT_DIR=/etc/ssl/certs"}, proxied, "through the https proxy",
       ""},
      {{otherCA}, direct, "", format("Get %q: %s", direct, unknownAuthority)},
      {{httpsProxy, otherCA}, proxied, "", format("Get %q: proxyconnect tcp: %s", proxied, unknownAuthority)},
      // A name the certificate does not cover (libcurl takes names under
      // "localhost" to the loopback address), of the server and of the proxy.
      {{"SSL_CERT_FILE=" + svc.caFile()}, "https://release.localhost:" + port + "/release.bin", "",
       format("Get \"https://release.localhost:%s/release.bin\": tls: failed to verify certificate: x509: "
              "certificate is not valid for release.localhost",
              port)},
      {{"HTTP_PROXY=https://proxy.localhost:" + port, "SSL_CERT_FILE=" + svc.caFile()}, proxied, "",
       format("Get %q: proxyconnect tcp: tls: failed to verify certificate: x509: certificate is not valid for "
              "proxy.localhost",
              proxied)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.env, " ") + " " + c.url);
    TempDir dir;
    auto [run, took] = download(dir, c.url, c.env);
    if (c.body.empty()) {
      EXPECT_NE(run.exitCode, 0);
      EXPECT_TRUE(contains(run.err, c.says)) << run.err;
      EXPECT_FALSE(fs::exists(dir.file("out.bin")));
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(contentOf(dir.file("out.bin")), c.body);
    }
  }
}

}  // namespace
}  // namespace tw
