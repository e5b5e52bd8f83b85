#include <gtest/gtest.h>

#include "platform/http_proxy.h"
#include "platform/netaddr.h"
#include "platform/url.h"

namespace tw::net {
namespace {

TEST(SplitHostPort, GoRules) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // nullptr: success
  } cases[] = {
      {"127.0.0.1:5003", "127.0.0.1", "5003", nullptr},
      {":5443", "", "5443", nullptr},
      {"[::1]:5443", "::1", "5443", nullptr},
      {"[::]:5443", "::", "5443", nullptr},
      {"localhost:", "localhost", "", nullptr},
      {"1.2.3.4:http", "1.2.3.4", "http", nullptr},
      {"5443", nullptr, nullptr, "address 5443: missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b]:80", nullptr, nullptr, "address a[b]:80: unexpected '[' in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    }
  }
  EXPECT_EQ(joinHostPort("::1", "5443"), "[::1]:5443");
  EXPECT_EQ(joinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(joinHostPort("", "5443"), ":5443");
}

TEST(Addresses, PortsAndLoopback) {
  for (const char* p : {"1", "5443", "65535", "05443"}) EXPECT_TRUE(validPort(p)) << p;
  for (const char* p : {"", "0", "65536", "99999999999", "+80", " 80", "80 ", "8o"}) EXPECT_FALSE(validPort(p)) << p;

  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "[::1]", "0:0:0:0:0:0:0:1",
                        "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"", "localhost.localdomain", "127.0.0.1.example", "128.0.0.1", "::2", "127.0.0.01",
                        "fe80::1%lo", "0.0.0.0"})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

TEST(URLParse, Components) {
  struct Case {
    const char* in;
    const char* scheme;
    bool user;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
    const char* str;
  } cases[] = {
      {"HTTP://127.0.0.1:5003", "http", false, "127.0.0.1:5003", "127.0.0.1", "5003", "", "", "", "http://127.0.0.1:5003"},
      {"https://[::1]:8443/v2/?q=1#f", "https", false, "[::1]:8443", "::1", "8443", "/v2/", "q=1", "f",
       "https://[::1]:8443/v2/?q=1#f"},
      {"http://u:p%40ss@h/x", "http", true, "h", "h", "", "/x", "", "", "http://u:p%40ss@h/x"},
      {"http://user@h:/", "http", true, "h:", "h", "", "/", "", "", "http://user@h:/"},
      {"/api/summary", "", false, "", "", "", "/api/summary", "", "", "/api/summary"},
      {"localhost:5003", "localhost", false, "", "", "", "", "", "", "localhost:5003"},
      {"http:///path", "http", false, "", "", "", "/path", "", "", "http:///path"},
      {"file:/x", "file", false, "", "", "", "/x", "", "", "file:/x"},
      {"http://x/a%2Fb/c d", "http", false, "x", "x", "", "/a/b/c d", "", "", "http://x/a/b/c%20d"},
      {"http://x/a%2Fb?y", "http", false, "x", "x", "", "/a/b", "y", "", "http://x/a%2Fb?y"},
      {"http://x/?", "http", false, "x", "x", "", "/", "", "", "http://x/?"},
      {"http://x/#a%20b", "http", false, "x", "x", "", "/", "", "a b", "http://x/#a%20b"},
      {"http://例子.测试/路径", "http", false, "例子.测试", "例子.测试", "", "/路径", "", "",
       "http://%E4%BE%8B%E5%AD%90.%E6%B5%8B%E8%AF%95/%E8%B7%AF%E5%BE%84"},
      {"http://h:65535/", "http", false, "h:65535", "h", "65535", "/", "", "", "http://h:65535/"},
      {"http://h:00080/", "http", false, "h:00080", "h", "00080", "/", "", "", "http://h:00080/"},
      {"http://[fe80::1%25en0]:8080/", "http", false, "[fe80::1%en0]:8080", "fe80::1%en0", "8080", "/", "", "",
       "http://[fe80::1%25en0]:8080/"},
      {"http://[::ffff:192.168.0.1]/", "http", false, "[::ffff:192.168.0.1]", "::ffff:192.168.0.1", "", "/", "", "",
       "http://[::ffff:192.168.0.1]/"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user.has_value(), c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->toString(), c.str) << c.in;
  }
  auto u = parseURL("http://u:secret@h/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user->password, "secret");
  EXPECT_EQ(u->redacted(), "http://u:xxxxx@h/x");
  // Messages name a URL through redactedURL: only a password is hidden, and
  // any other text is left as it is.
  EXPECT_EQ(redactedURL("http://u:secret@h/x?q=1"), "http://u:xxxxx@h/x?q=1");
  EXPECT_EQ(redactedURL("http://u@h/x"), "http://u@h/x");
  EXPECT_EQ(redactedURL("http://u:@h/x"), "http://u:xxxxx@h/x");
  EXPECT_EQ(redactedURL("C:\\releases\\OrbfenBooster-win.exe.amd64"), "C:\\releases\\OrbfenBooster-win.exe.amd64");
  // A text that does not parse: only a password in the authority is hidden;
  // an '@' after the authority, or before any "//", is no user information.
  EXPECT_EQ(redactedURL("http://u:p@ss@h:65536/a@b"), "http://u:xxxxx@h:65536/a@b");
  EXPECT_EQ(redactedURL("http://h:65536/u:p@q"), "http://h:65536/u:p@q");
  EXPECT_EQ(redactedURL("http://u@h:65536/"), "http://u@h:65536/");
  EXPECT_EQ(redactedURL(":u:p@h"), ":u:p@h");
  EXPECT_EQ(parseURL("localhost:5003")->opaque, "5003");
}

TEST(URLParse, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"http://example.com:abc/", "parse \"http://example.com:abc/\": invalid port \":abc\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"127.0.0.1:5003", "parse \"127.0.0.1:5003\": first path segment in URL cannot contain colon"},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/%4", "parse \"http://x/%4\": invalid URL escape \"%4\""},
      {"http://h\n/", "parse \"http://h\\n/\": net/url: invalid control character in URL"},
      {"http://a%41/", "parse \"http://a%41/\": invalid URL escape \"%41\""},
      {"http://x/#%zz", "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
      // What libcurl refuses to send is refused here, in the parser's words.
      {"http://127.0.0.1:70000/", "parse \"http://127.0.0.1:70000/\": invalid port \":70000\" after host"},
      {"http://h:000000065536", "parse \"http://h:000000065536\": invalid port \":000000065536\" after host"},
      {"http://h:99999999999999999999/", "parse \"http://h:99999999999999999999/\": invalid port "
                                          "\":99999999999999999999\" after host"},
      // 2^32 + 80: a port read into 32 bits would come out as 80.
      {"http://h:4294967376/", "parse \"http://h:4294967376/\": invalid port \":4294967376\" after host"},
      {"http://[::1]:65536/", "parse \"http://[::1]:65536/\": invalid port \":65536\" after host"},
      {"http://127.0.0.1:5003http:", "parse \"http://127.0.0.1:5003http:\": invalid port \":5003http:\" after host"},
      {"http://a:1:2/", "parse \"http://a:1:2/\": invalid port \":1:2\" after host"},
      {"http://::1/", "parse \"http://::1/\": invalid port \"::1\" after host"},
      // Only an IPv6 address goes in brackets.
      {"http://[test.com]/", "parse \"http://[test.com]/\": invalid IPv6 host"},
      {"http://[192.168.0.1]:8080/", "parse \"http://[192.168.0.1]:8080/\": invalid IPv6 host"},
      {"http://[not-an-ip]/", "parse \"http://[not-an-ip]/\": invalid IPv6 host"},
      {"http://[]/", "parse \"http://[]/\": invalid IPv6 host"},
      {"https://[1::1::1]", "parse \"https://[1::1::1]\": invalid IPv6 host"},
      {"https://[2001:db8::test.com]", "parse \"https://[2001:db8::test.com]\": invalid IPv6 host"},
      {"http://[fe80::1%25]/", "parse \"http://[fe80::1%25]/\": invalid IPv6 host"},
      {"http://[fe80::1%foo]/", "parse \"http://[fe80::1%foo]/\": invalid URL escape \"%fo\""},
      {"http://example.com[::1", "parse \"http://example.com[::1\": missing ']' in host"},
      {"http://example.com[::1]", "parse \"http://example.com[::1]\": invalid port \":1]\" after host"},
      {"http://[::1]x[", "parse \"http://[::1]x[\": invalid port \"x[\" after host"},
      // What the parser's own rules refuse reads in their words, before the
      // refusals of what libcurl cannot use.
      {"http://a%zz:1:2/", "parse \"http://a%zz:1:2/\": invalid URL escape \"%zz\""},
      {"http://a b:99999/", "parse \"http://a b:99999/\": invalid character \" \" in host name"},
      {"http://[::1%25%zz]:99999/", "parse \"http://[::1%25%zz]:99999/\": invalid URL escape \"%zz\""},
      {"http://[%41::1]:99999/", "parse \"http://[%41::1]:99999/\": invalid URL escape \"%41\""},
      {"http://[test.com]x/", "parse \"http://[test.com]x/\": invalid port \"x\" after host"},
      {"http://fe80::1]/", "parse \"http://fe80::1]/\": invalid port \":1]\" after host"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text(), c.err);
  }
}

TEST(URLParse, ResolveReference) {
  auto base = parseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},        {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},            {"//g", "http://g"},              {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"},   {"", "http://a/b/c/d;p?q"},
      {"../g", "http://a/b/g"},        {"../../../g", "http://a/g"},     {"g;x=1/../y", "http://a/b/c/y"},
      {".", "http://a/b/c/"},          {"https://o/x/../y", "https://o/y"},
  };
  for (const auto& c : cases) {
    auto ref = parseURL(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->resolveReference(*ref).toString(), c.want) << c.ref;
  }
  auto admin = parseURL("http://127.0.0.1:5003");
  EXPECT_EQ(admin->resolveReference(*parseURL("/download/x")).toString(), "http://127.0.0.1:5003/download/x");
  EXPECT_EQ(admin->resolveReference(*parseURL("x")).toString(), "http://127.0.0.1:5003/x");
}

}  // namespace
}  // namespace tw::net

namespace tw::http {
namespace {

// The proxy chosen for `url`, or "refused: " and the reason.
std::string choiceFor(const ProxyEnvironment& env, const net::URL& url) {
  auto proxy = proxyForURL(env, url);
  return proxy ? *proxy : "refused: " + proxy.error().text();
}

TEST(ProxyForURL, EnvironmentRules) {
  ProxyEnvironment env{"http://proxy.test:3128", "proxy.test:3129",
                       "example.test, .internal.test, 10.0.0.0/8, 192.0.2.7, host.test:8080, [2001:db8::1]:80, 2001:db8::2, "
                       "b\xC3\xBC" "cher.test, .xn--mnchen-3ya.test, .m\u00FCller.de, bu\u0308cher.example, "
                       "\uFF11\uFF19\uFF12.0.2.9"};
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://other.test/", "http://proxy.test:3128"},
      {"https://other.test/", "http://proxy.test:3129"},
      {"http://127.0.0.1:5003/", ""},
      {"https://localhost:5443/", ""},
      {"http://LOCALHOST/", ""},
      {"http://[::1]:5003/", ""},
      {"http://127.8.9.10/", ""},
      {"http://example.test/", ""},
      {"http://sub.example.test/", ""},
      {"http://notexample.test/", "http://proxy.test:3128"},
      {"http://internal.test/", "http://proxy.test:3128"},
      {"http://a.internal.test/", ""},
      {"http://10.1.2.3/", ""},
      {"http://192.0.2.7:9/", ""},
      {"http://192.0.2.8/", "http://proxy.test:3128"},
      {"http://host.test:8080/", ""},
      {"http://host.test:8081/", "http://proxy.test:3128"},
      {"http://[2001:db8::1]/", ""},
      {"http://[2001:db8::1]:81/", "http://proxy.test:3128"},
      {"http://[2001:db8::2]:81/", ""},
      // A zone takes no part in the match, and never makes an IP literal a name.
      {"http://[2001:db8::2%25eth0]/", ""},
      {"http://[1000::%25.example.test]:123/", "http://proxy.test:3128"},
      {"http://[::1%25lo]:5003/", ""},
      // Names match in their ASCII form, whichever form each side is written in.
      {"http://xn--bcher-kva.test/", ""},
      {"http://www.b\xC3\xBC" "cher.test/", ""},
      {"http://b%C3%BCcher.test/", ""},
      {"http://bucher.test/", "http://proxy.test:3128"},
      {"http://shop.m\xC3\xBC" "nchen.test/", ""},
      {"http://shop.xn--mnchen-3ya.test/", ""},
      {"http://m\xC3\xBC" "nchen.test/", "http://proxy.test:3128"},
      // ASCII names match in any case; other names after Unicode case
      // mapping and NFC, on either side.
      {"http://EXAMPLE.test/", ""},
      {"http://Sub.Example.TEST/", ""},
      {"http://A.INTERNAL.test/", ""},
      {"http://B\u00DCCHER.test/", ""},
      {"http://www.M\u00DCLLER.de/", ""},
      {"http://www.m\u00FCller.de/", ""},
      {"http://m\u00FCller.de/", "http://proxy.test:3128"},
      {"http://bu\u0308cher.test/", ""},
      {"http://b\u00FCcher.example/", ""},
      {"http://B\u00DCCHER.EXAMPLE/", ""},
      {"http://bucher.example/", "http://proxy.test:3128"},
      // The host is judged in the ASCII form it is connected to: full-width
      // digits and letters, the ideographic full stop and a capital outside
      // ASCII make loopback names and IP literals like any other.
      {"http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11:5003/", ""},
      {"http://127\u30020\u30020\u30021:5003/", ""},
      {"https://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:5443/", ""},
      {"http://LOCALHOS\uFF34/", ""},
      {"http://\uFF11\uFF10.1.2.3/", ""},
      {"http://192\u30020\u30022\u30027/", ""},
      {"http://\uFF11\uFF19\uFF12.0.2.8/", "http://proxy.test:3128"},
      {"http://192.0.2.9/", ""},
      {"http://\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25.test/", ""},
      // libcurl takes every name under localhost to the loopback address.
      {"http://a.localhost:5003/", ""},
      {"https://Release.LOCALHOST/", ""},
      {"http://a.b.localhost/", ""},
      {"http://localhost.test/", "http://proxy.test:3128"},
      {"http://alocalhost/", "http://proxy.test:3128"},
  };
  for (const auto& c : cases) {
    auto u = net::parseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(choiceFor(env, *u), c.want) << c.url;
  }

  auto other = *net::parseURL("https://other.test/");
  auto loopback = *net::parseURL("https://127.0.0.1:5443/v2/");
  auto plain = *net::parseURL("http://other.test/");
  struct EnvCase {
    ProxyEnvironment env;
    const net::URL& url;
    std::string want;
  } envCases[] = {
      {{"http://proxy.test:3128", "", ""}, other, ""},  // no fallback to HTTP_PROXY
      {{"", "http://proxy.test:3129", "*"}, other, ""},
      {{"", "http://proxy.test:3129", " , "}, other, "http://proxy.test:3129"},
      {{"", "http://127.0.0.1:1", ""}, loopback, ""},
      {{"", "user:pw@proxy.test:3129", ""}, other, "http://user:pw@proxy.test:3129"},
      // A value that does not parse is refused for a request that would use
      // it, naming its variable and hiding its password; a request that
      // goes direct is not held up by it.
      {{"http://user:pw%zz@127.0.0.1:3128", "", "", "http_proxy"}, plain,
       "refused: invalid proxy address in http_proxy: parse \"http://user:xxxxx@127.0.0.1:3128\": invalid URL escape "
       "\"xxxxx\""},
      {{"", "http://user:pw@proxy%zz.test:3129", ""}, other,
       "refused: invalid proxy address in HTTPS_PROXY: parse \"http://user:xxxxx@proxy%zz.test:3129\": invalid URL "
       "escape \"%zz\""},
      {{"", "user:pw%zz@proxy.test:3129", "", "HTTP_PROXY", "https_proxy"}, other,
       "refused: invalid proxy address in https_proxy: parse \"http://user:xxxxx@proxy.test:3129\": invalid URL "
       "escape \"xxxxx\""},
      {{"", "http://proxy.test:99999", ""}, other,
       "refused: invalid proxy address in HTTPS_PROXY: parse \"http://proxy.test:99999\": invalid port \":99999\" "
       "after host"},
      {{"", "http://user:pw@:3129", ""}, other,
       "refused: invalid proxy address in HTTPS_PROXY: no host in \"http://user:xxxxx@:3129\""},
      {{"", "http://user:pw%zz@proxy.test:3129", ""}, loopback, ""},
      {{"", "http://user:pw%zz@proxy.test:3129", "other.test"}, other, ""},
      // Without a port, the scheme's own.
      {{"", "http://proxy.test", ""}, other, "http://proxy.test:80"},
      {{"", "https://user:pw@proxy.test", ""}, other, "https://user:pw@proxy.test:443"},
      {{"", "socks5h://proxy.test:", ""}, other, "socks5h://proxy.test:1080"},
      {{"", "socks4a://[2001:db8::3]", ""}, other, "socks4a://[2001:db8::3]:1080"},
      {{"", "proxy.test", ""}, other, "http://proxy.test:80"},
      // A scheme libcurl has no proxy for, hiding the password.
      {{"", "ftp://user:pw@proxy.test:21", ""}, other,
       "refused: invalid proxy address in HTTPS_PROXY: unsupported proxy scheme \"ftp\" in "
       "\"ftp://user:xxxxx@proxy.test:21\""},
      {{"", "socks6://user:pw@proxy.test", ""}, other,
       "refused: invalid proxy address in HTTPS_PROXY: unsupported proxy scheme \"socks6\" in "
       "\"socks6://user:xxxxx@proxy.test\""},
      // An escaped control byte in the user or password, which libcurl
      // would drop the proxy for.
      {{"", "socks5h://us%01er:pw@proxy.test:1080", ""}, other,
       "refused: invalid proxy address in HTTPS_PROXY: control character in the user or password of "
       "\"socks5h://us%01er:xxxxx@proxy.test:1080\""},
      {{"", "http://user:p%1Fw@proxy.test", ""}, other,
       "refused: invalid proxy address in HTTPS_PROXY: control character in the user or password of "
       "\"http://user:xxxxx@proxy.test\""},
      {{"", "http://user:p%00w@proxy.test:3129", ""}, loopback, ""},
      {{"", "http://user:p%20w%7F@proxy.test:3129", ""}, other, "http://user:p%20w%7F@proxy.test:3129"},
      // Under CGI the http proxy may be a request's header: no http request
      // takes it; https requests and requests that go direct are not held up.
      {{"http://proxy.test:3128", "", "", "HTTP_PROXY", "HTTPS_PROXY", true}, plain,
       "refused: refusing to use HTTP_PROXY with a CGI environment; see golang.org/s/cgihttpproxy"},
      {{"http://proxy.test:3128", "http://proxy.test:3129", "", "HTTP_PROXY", "HTTPS_PROXY", true}, other,
       "http://proxy.test:3129"},
      {{"http://proxy.test:3128", "", "other.test", "HTTP_PROXY", "HTTPS_PROXY", true}, plain, ""},
      {{"", "http://proxy.test:3129", "", "HTTP_PROXY", "HTTPS_PROXY", true}, plain, ""},
  };
  for (const auto& c : envCases) EXPECT_EQ(choiceFor(c.env, c.url), c.want) << c.env.httpProxy << c.env.httpsProxy;
}

}  // namespace
}  // namespace tw::http
