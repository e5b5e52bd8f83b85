// QR-code login, logout and auth status against the fake service, and the
// terminal QR code.
#include <gtest/gtest.h>

#include <qrencode.h>

#include <chrono>

#include "app/frame/cli.h"
#include "app/service/login.h"
#include "app/service/terminal_qr.h"
#include "support/service_test_support.h"
#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::ScopedValue;

// Captures loginOutput as well as the frame's writers.
class LoginCapture {
 public:
  // Points `loginOutput` at the frame's output buffer, so login messages and frame output are read
  // from one place. The destructor restores the earlier writer.
  LoginCapture() : saved_(loginOutput) { loginOutput = &frame.outBuf; }
  ~LoginCapture() { loginOutput = saved_; }
  std::string out() const { return frame.outBuf.str(); }
  test::CapturedOutput frame;

 private:
  Writer* saved_;
};

// The script entry for the QR request, which hands back session "s-1", the given expiry in seconds
// and the QR content.
std::string qrAnswer(int expireSeconds) {
  return R"("POST /api/tw-ctl/webchat/auth-qrcode": {"json": {"session_id": "s-1", "expire_seconds": )" +
         std::to_string(expireSeconds) + R"(, "qrcode_content": "https://login.example/q?id=1"}})";
}

// A poll answer with an empty token, which the login treats as not yet scanned.
const char* const pendingPoll = R"({"json": {"token": "", "profile": {}}})";
// Checked against all output and errors, to show the token is never printed.
const char* const secretToken = "tok-SECRET-123";

std::string grantedPoll() {
  return std::string(R"({"json": {"token": ")") + secretToken +
         R"(", "profile": {"username": "alice", "is_plus": true, "role_expired_at": "2030-01-01"}}})";
}

int countPath(const FakeService& svc, const std::string& path) {
  int n = 0;
  for (const auto& r : svc.requests()) n += r.path == path;
  return n;
}

// Uses test timings. The last field is true here, and the expected outputs below contain no QR
// drawing.
LoginOptions fastLogin(const FakeService& svc, std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
  return LoginOptions{svc.adminURL(), timeout, interval, true};
}

// The three poll answers are served in order, so the login polls three times before the token
// arrives. That makes four requests in all: one for the code and three polls.
TEST(Login, PollsUntilTheTokenArrivesAndNeverShowsIt) {
  FakeService svc(R"({"admin": {)" + qrAnswer(60) + R"(, "POST /api/tw-ctl/webchat/auth": [)" + pendingPoll + "," +
                  pendingPoll + "," + grantedPoll() + "]}}");
  ASSERT_TRUE(svc.ok()) << svc.error();
  LoginCapture out;
  ASSERT_FALSE(LoginTarnwick(Context::background(), fastLogin(svc, 5000ms, 20ms)));
  EXPECT_EQ(out.out(), "微信扫码登录 Tarnwick\nTarnwick admin panel: " + svc.adminURL() +
                           "\n请使用微信扫描二维码完成登录。\nQR content: https://login.example/q?id=1\n"
                           "登录成功: alice (Plus)\nPlus 到期时间: 2030-01-01\n");
  EXPECT_FALSE(contains(out.out() + out.frame.errBuf.str(), secretToken));

  auto log = svc.requests();
  ASSERT_EQ(log.size(), 4u);
  // The code is requested with an empty session id, and every poll carries the session id "s-1"
  // from that answer.
  EXPECT_EQ(log[0].body, R"({"session_id":""})");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(log[i].path, "/api/tw-ctl/webchat/auth");
    EXPECT_EQ(log[i].body, R"({"session_id":"s-1"})");
  }
}

// The login gives up at whichever comes first, the code's expiry or the timeout. An expiry of 1s
// against a timeout of 20s ends the login between 0.9s and 3s. An expiry of 0 counts as no expiry,
// so the 300ms timeout governs.
TEST(Login, TheLimitIsTheShorterOfExpiryAndTimeout) {
  struct Case {
    const char* name;
    int expireSeconds;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds atLeast, below;
  };
  const Case cases[] = {
      {"the code expires first", 1, 20000ms, 900ms, 3000ms},
      {"the time-out comes first", 60, 300ms, 250ms, 1500ms},
      {"no expiry", 0, 300ms, 250ms, 1500ms},
  };
  for (const auto& c : cases) {
    FakeService svc(R"({"admin": {)" + qrAnswer(c.expireSeconds) + R"(, "POST /api/tw-ctl/webchat/auth": )" +
                    pendingPoll + "}}");
    ASSERT_TRUE(svc.ok()) << svc.error();
    LoginCapture out;
    auto start = Clock::now();
    Error err = LoginTarnwick(Context::background(), fastLogin(svc, c.timeout, 50ms));
    auto took = Clock::now() - start;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text(), "login timed out waiting for QR scan") << c.name;
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
}

// With a 10s interval and a 300ms timeout, exactly one poll is sent, which shows the first poll
// does not wait for an interval. After that, a poll held for 2s is cut short by the 200ms limit
// and gives the timeout error.
TEST(Login, TheFirstPollIsImmediateAndASlowPollEndsInTheTimeout) {
  FakeService svc(R"({"admin": {)" + qrAnswer(60) + R"(, "POST /api/tw-ctl/webchat/auth": )" + pendingPoll + "}}");
  ASSERT_TRUE(svc.ok()) << svc.error();
  LoginCapture out;
  Error err = LoginTarnwick(Context::background(), fastLogin(svc, 300ms, 10s));
  ASSERT_TRUE(err);
  EXPECT_EQ(countPath(svc, "/api/tw-ctl/webchat/auth"), 1);

  svc.setScript(R"({"admin": {)" + qrAnswer(60) + R"(, "POST /api/tw-ctl/webchat/auth": {"delay_ms": 2000}}})");
  err = LoginTarnwick(Context::background(), fastLogin(svc, 200ms, 50ms));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "login timed out waiting for QR scan");
}

// Each failure here ends the login with its own message. An incomplete or failed code request
// prints nothing. A 404 is reported with its status text. A 500 poll shows the body with the token
// hidden. A token that is not a string fails to decode. A stopped service gives connection
// refused.
TEST(Login, FailuresOfTheCodeRequestAndOfAPoll) {
  FakeService svc(R"({"admin": {"POST /api/tw-ctl/webchat/auth-qrcode": {"json": {"session_id": "s"}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  LoginCapture out;
  Error err = LoginTarnwick(Context::background(), fastLogin(svc, 1s, 50ms));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "login QR response missing qrcode_content");
  EXPECT_EQ(out.out(), "");

  svc.setScript(R"({"admin": {"POST /api/tw-ctl/webchat/auth-qrcode": {"json": {"qrcode_content": "x"}}}})");
  EXPECT_EQ(LoginTarnwick(Context::background(), fastLogin(svc, 1s, 50ms)).text(),
            "login QR response missing session_id");

  svc.setScript(R"({"admin": {"POST /api/tw-ctl/webchat/auth-qrcode": {"status": 404, "body": ""}}})");
  EXPECT_EQ(LoginTarnwick(Context::background(), fastLogin(svc, 1s, 50ms)).text(),
            "login request " + svc.adminURL() + "/api/tw-ctl/webchat/auth-qrcode failed with HTTP 404: Not Found");

  // A refused poll ends the login at once, with the token of the answer hidden.
  svc.setScript(R"({"admin": {)" + qrAnswer(60) +
                R"(, "POST /api/tw-ctl/webchat/auth": {"status": 500, "json": {"error": "x", "token": "tok-SECRET-123"}}}})");
  err = LoginTarnwick(Context::background(), fastLogin(svc, 5s, 50ms));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "login request " + svc.adminURL() +
                            "/api/tw-ctl/webchat/auth failed with HTTP 500: {\"error\":\"x\",\"token\":\"[redacted]\"}");

  svc.setScript(R"({"admin": {)" + qrAnswer(60) + R"(, "POST /api/tw-ctl/webchat/auth": {"body": "{\"token\": 5}"}}})");
  err = LoginTarnwick(Context::background(), fastLogin(svc, 5s, 50ms));
  EXPECT_EQ(err.text(),
            "decode login response: json: cannot unmarshal number into Go struct field loginAuthResponse.token of type "
            "string");

  svc.stop();
  LoginCapture quiet;
  err = LoginTarnwick(Context::background(), fastLogin(svc, 1s, 50ms));
  ASSERT_TRUE(err);
  EXPECT_TRUE(contains(err.text(), "connection refused")) << err.text();
  EXPECT_EQ(quiet.out(), "");
}

// A refused answer's text is shown with every token value hidden, whether
// or not the answer is one whole JSON document.
TEST(Login, ARefusedAnswerShowsNoToken) {
  struct Case {
    const char* name;
    std::string answer;  // the fake service's answer, without its status
    std::string shown;
  };
  // The token in hex, used with `body_hex` so that a byte that is not UTF-8 can follow it.
  const std::string hexToken = "746dff7526b76c098bece1ad615c";  // tok-SECRET-123
  // Encodes `text` as the script's JSON body string, so a case can give a body without escaping it
  // by hand.
  const auto body = [](const std::string& text) { return "\"body\": " + json::encode(json::Value(text)); };
  // Hiding works on text that is not one whole JSON document. A value cut short is replaced up to
  // the end and closed with a quote. An object value is replaced whole. Keys match in any case and
  // through escapes. A value running into the next key is hidden at each key. Tokens inside JSON
  // strings are hidden at their own level of escaping.
  const Case cases[] = {
      {"JSON and a remark", R"j("body": "{\"token\":\"tok-SECRET-123\"} (cached)")j",
       R"j({"token":"[redacted]"} (cached))j"},
      {"JSON cut short", R"j("body": "{\"error\": \"x\", \"token\": \"tok-SECRET-123")j",
       R"j({"error": "x", "token": "[redacted]")j"},
      {"a cut object", R"j("body": "[{\"TOKEN\" : {\"v\": \"tok-SECRET-123\", \"w\": [1")j",
       R"j([{"TOKEN" : "[redacted]")j"},
      {"a number out of range beside it", R"j("body": "{\"token\":\"tok-SECRET-123\",\"n\":1e400}")j",
       R"j({"token":"[redacted]","n":1e400})j"},
      {"an escaped key, a bare value", R"j("body": "{\"\\u0074oken\":tok-SECRET-123,\"a\":1")j",
       R"j({"\u0074oken":"[redacted]","a":1)j"},
      {"a stray quote before the key", R"j("body": "upstream \"said \"token\": \"tok-SECRET-123\"")j",
       R"j(upstream "said "token": "[redacted]")j"},
      {"a token with a byte that is not UTF-8", R"j("body_hex": "7b22746f6b656e223a22)j" + hexToken + R"j(ff227d")j",
       R"j({"token":"[redacted]"})j"},
      {"no token", R"j("body": "{\"error\": \"busy\"")j", R"j({"error": "busy")j"},
      {"a whole document, the key not in lower case", body(R"j({"error":"x","Token":"tok-SECRET-123"})j"),
       R"j({"error":"x","Token":"[redacted]"})j"},
      {"a value's closing quote opening the next key", body(R"j({"token":"abc"token":"tok-SECRET-123"})j"),
       R"j({"token":"[redacted]"token":"[redacted]"})j"},
      {"a bare value running into the next key", body(R"j({"token":x"token" :"tok-SECRET-123"})j"),
       R"j({"token":"[redacted]""token" :"[redacted]"})j"},
      {"a value that is itself the next key", body(R"j({"token":"token":"tok-SECRET-123"})j"),
       R"j({"token":"[redacted]":"[redacted]"})j"},
      {"a token in a string of a document", body(R"j({"error":"{\"token\":\"tok-SECRET-123\"}"})j"),
       R"j({"error":"{\"token\":\"[redacted]\"}"})j"},
      {"a token two strings deep", body(R"j({"e":"{\"f\":\"{\\\"token\\\":\\\"tok-SECRET-123\\\"}\"}"})j"),
       R"j({"e":"{\"f\":\"{\\\"token\\\":\\\"[redacted]\\\"}\"}"})j"},
      {"an escaped quote in a value cut short", body(R"j({"token":"tok-SECRET\"-123)j"), R"j({"token":"[redacted]")j"},
      {"an escaped quote in an escaped value cut short", body(R"j({"error":"{\"token\":\"tok-SECRET\\\"-123)j"),
       R"j({"error":"{\"token\":\"[redacted]\")j"},
      {"escaped JSON in a line of text", body(R"j(upstream said {\"token\":\"tok-SECRET-123\"})j"),
       R"j(upstream said {\"token\":\"[redacted]\"})j"},
  };
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  // Each case makes the code request fail with 500 and the case's answer. The error must carry the
  // hidden form and no part of the token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc.setScript(R"({"admin": {"POST /api/tw-ctl/webchat/auth-qrcode": {"status": 500, )" + c.answer + "}}}"));
    LoginCapture out;
    Error err = LoginTarnwick(Context::background(), fastLogin(svc, 1s, 50ms));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(),
              "login request " + svc.adminURL() + "/api/tw-ctl/webchat/auth-qrcode failed with HTTP 500: " + c.shown);
    EXPECT_FALSE(contains(err.text(), "SECRET"));
  }
}

// The URL loses its surrounding spaces and trailing slashes. A zero timeout becomes 120s, a
// negative interval becomes 2s, and a blank URL becomes the local default. Positive timings are
// kept.
TEST(Login, OptionsAreNormalised) {
  LoginOptions n = normalizeLoginOptions({"  http://h:1/// ", 0s, -1s, false});
  EXPECT_EQ(n.AdminURL, "http://h:1");
  EXPECT_EQ(n.Timeout, 120s);
  EXPECT_EQ(n.Interval, 2s);
  EXPECT_EQ(normalizeAdminURL(" "), "http://127.0.0.1:5003");
  LoginOptions kept = normalizeLoginOptions({"", 30s, 1s, false});
  EXPECT_EQ(kept.Timeout, 30s);
  EXPECT_EQ(kept.Interval, 1s);
}

// The cache address decides the case. A 401 means no login, and no poll is sent. A 200 or 204
// leads to one poll with an empty session id, which reports a login only if that poll carries a
// token. A blank user name is shown as "已登录 (Free)". The URL is given with spaces and slashes to
// show it is normalised.
TEST(AuthStatus, StoredLoginsAndTheirAbsence) {
  struct Case {
    const char* name;
    std::string cache;  // answer of the cache address
    std::string poll;   // answer of the poll ("" when none may be sent)
    std::string want;
  };
  const Case cases[] = {
      {"no login stored", R"({"status": 401})", "", "未登录\n"},
      {"stored with a user", R"({"status": 200})", grantedPoll(), "已登录: alice (Plus)\nPlus 到期时间: 2030-01-01\n"},
      {"stored without a token", R"({"status": 204})", pendingPoll, "未登录\n"},
      {"no user name", R"({"status": 200})", R"({"json": {"token": "t", "profile": {"username": " "}}})",
       "已登录 (Free)\n"},
  };
  for (const auto& c : cases) {
    std::string script = R"({"admin": {"GET /api/tw-ctl/traffic-balance/cache": )" + c.cache;
    if (!c.poll.empty()) script += R"(, "POST /api/tw-ctl/webchat/auth": )" + c.poll;
    FakeService svc(script + "}}");
    ASSERT_TRUE(svc.ok()) << svc.error();
    LoginCapture out;
    ASSERT_FALSE(runCLIAuthStatus({"--admin-url", " " + svc.adminURL() + "// "})) << c.name;
    EXPECT_EQ(out.out(), c.want) << c.name;
    EXPECT_EQ(countPath(svc, "/api/tw-ctl/webchat/auth"), c.poll.empty() ? 0 : 1) << c.name;
    if (!c.poll.empty()) {
      EXPECT_EQ(svc.requests().back().body, R"({"session_id":""})");
    }
  }

  // A failed cache request reports its status and its body with the surrounding spaces trimmed.
  FakeService broken(R"({"admin": {"/api/tw-ctl/traffic-balance/cache": {"status": 502, "body": "  upstream down "}}})");
  ASSERT_TRUE(broken.ok());
  auto status = AuthStatusTarnwick(Context::background(), {broken.adminURL()});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "auth status request " + broken.adminURL() +
                                       "/api/tw-ctl/traffic-balance/cache failed with HTTP 502: upstream down");
}

// Answers and addresses the HTTP client refuses reach the user in its words.
TEST(AuthStatus, RefusedAnswersAndAddresses) {
  // A 200000-byte header goes past the client's 102400-byte limit, and the client's own message is
  // returned unchanged.
  FakeService svc(R"({"admin": {"/api/tw-ctl/traffic-balance/cache": {"headers": {"X-Big": ")" +
                  std::string(200000, 'a') + R"("}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  auto big = AuthStatusTarnwick(Context::background(), {svc.adminURL()});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "Get \"" + svc.adminURL() +
                                    "/api/tw-ctl/traffic-balance/cache\": net/http: server response header exceeded "
                                    "102400 bytes; aborted");
  // A bracketed host that is not an IPv6 address fails when the request URL is parsed.
  auto bracketed = AuthStatusTarnwick(Context::background(), {"http://[test.com]:5003"});
  ASSERT_FALSE(bracketed);
  EXPECT_EQ(bracketed.error().text(), "parse \"http://[test.com]:5003/api/tw-ctl/traffic-balance/cache\": invalid IPv6 host");
}

// The three answers are served in order. An object and an empty body both count as success, while
// a JSON array fails to decode. The CLI accepts the URL with a trailing slash, and every logout
// sends "{}".
TEST(Logout, PostsTheEmptyObject) {
  FakeService svc(R"({"admin": {"POST /api/tw-ctl/webchat/logout": [{"json": {"ok": true}}, {"body": ""}, {"body": "[]"}]}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  LoginCapture out;
  ASSERT_FALSE(runCLIAuthLogout({"--admin-url", svc.adminURL() + "/"}));
  ASSERT_FALSE(LogoutTarnwick(Context::background(), {svc.adminURL()}));
  EXPECT_EQ(out.out(), "退出登录成功\n退出登录成功\n");
  Error err = LogoutTarnwick(Context::background(), {svc.adminURL()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "decode logout response: json: cannot unmarshal array into Go value of type map[string]interface {}");
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/api/tw-ctl/webchat/logout");
  EXPECT_EQ(log[0].body, "{}");
}

// Help words print usage through `loginOutput` and not through the frame's output. Any leftover
// word is an error whose text is the usage line.
TEST(AuthCommands, HelpAndLeftoverWords) {
  test::CapturedOutput frame;
  BufferWriter login;
  ScopedValue<Writer*> loginWriter(loginOutput, &login);
  ASSERT_FALSE(runCLIAuthLogin({"help"}));
  ASSERT_FALSE(runCLIAuthStatus({"-h"}));
  EXPECT_EQ(login.str(),
            "Usage:\n  tw-cli auth login [--admin-url URL] [--timeout DURATION] [--interval DURATION] [--no-qr]\n"
            "Usage:\n  tw-cli auth status [--admin-url URL]\n");
  EXPECT_EQ(frame.outBuf.str(), "");
  Error err = runCLIAuthLogin({"extra"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "usage: tw-cli auth login [--admin-url URL] [--timeout DURATION] [--interval DURATION] [--no-qr]");
  EXPECT_EQ(runCLIAuthStatus({"--admin-url", "x", "more"}).text(), "usage: tw-cli auth status [--admin-url URL]");
  EXPECT_EQ(runCLIAuthLogout({"x"}).text(), "usage: tw-cli auth logout [--admin-url URL]");
}

// Reads the drawing back into modules: true for dark.
std::vector<std::vector<bool>> modulesOf(const std::string& drawing) {
  // Each drawn line holds two rows of modules. A space is dark in both rows, "▄" only in the top
  // row, and "▀" only in the bottom row. Every other cell is taken as three bytes, light in both
  // rows.
  std::vector<std::vector<bool>> rows;
  for (const std::string& line : split(trimSuffix(drawing, "\n"), "\n")) {
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(true), bottom.push_back(true);
        ++i;
        continue;
      }
      std::string cell = line.substr(i, 3);
      top.push_back(cell == "\u2584");
      bottom.push_back(cell == "\u2580");
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// The drawing must equal the level L code from libqrencode, with a four-module quiet zone on each
// side. The code's width is odd, so the padded width is odd too. A width of 29 gives 37 rows,
// drawn as 19 lines and read back as 38 rows, the last one lying below the code.
TEST(TerminalQRCode, HalfBlocksWithAQuietZoneShowTheLevelLCode) {
  const std::string content = "https://login.example/q?id=0123456789";
  BufferWriter out;
  ASSERT_FALSE(renderTerminalQRCode(content, out));
  QRcode* code = QRcode_encodeString8bit(content.c_str(), 0, QR_ECLEVEL_L);
  ASSERT_NE(code, nullptr);
  const int size = code->width, quiet = 4, full = size + 2 * quiet;

  auto modules = modulesOf(out.str());
  ASSERT_EQ(static_cast<int>(modules.size()), full + 1);  // the last half row lies below the code
  for (int r = 0; r < full; ++r) {
    ASSERT_EQ(static_cast<int>(modules[r].size()), full);
    for (int c = 0; c < full; ++c) {
      bool inside = r >= quiet && c >= quiet && r < quiet + size && c < quiet + size;
      // In the quiet zone a module must be light. Inside the code it is dark when the low bit of
      // its libqrencode byte is set.
      bool want = inside && (code->data[(r - quiet) * size + (c - quiet)] & 1);
      ASSERT_EQ(modules[r][c], want) << r << "," << c;
    }
  }
  QRcode_free(code);
}

}  // namespace
}  // namespace tw
