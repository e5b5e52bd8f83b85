// Cache clean, admin, login, the Docker daemon mirror and the installer menu
// as a user meets them: the built binary with its home, program data and
// temporary directories in a scratch directory, fake programs on PATH, and
// the fake service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One machine for the program: HOME, PROGRAMDATA and TMPDIR in a scratch
// directory, and a bin directory of fake programs first on PATH.
class Machine {
 public:
  Machine() {
    for (const char* d : {"home", "programdata", "tmp", "bin"}) std::filesystem::create_directories(root_.file(d));
  }
  std::string home() const { return root_.file("home"); }
  std::string programData() const { return root_.file("programdata"); }
  std::string file(const std::string& name) const { return root_.file(name); }
  std::string daemonConfig(bool first = true) const {
    return programData() + (first ? "/docker/config/daemon.json" : "/docker/daemon.json");
  }

  // A fake program: a shell script.
  void program(const std::string& name, const std::string& body) const {
    put(root_.file("bin/" + name), "#!/bin/sh\n" + body, 0755);
  }

  // The service's installed configuration pointing at a service.
  void installedAt(int adminPort, int gatewayPort) const {
    put(programData() + "/Tarnwick/service.json",
        "{\"schema_version\": 1, \"listen\": \"127.0.0.1:" + std::to_string(gatewayPort) + "\", \"admin\": \"127.0.0.1:" +
            std::to_string(adminPort) + "\", \"cache_path\": \"/tmp/tw\"}\n");
  }

  // A compose deployment whose ports are the service's.
  void composeAt(int adminPort, int gatewayPort) const {
    put(home() + "/.tarnwick/compose/docker-compose.yml",
        "services:\n  tarnwick:\n    environment:\n      - TARNWICK_PORT=5443\n      - TARNWICK_ADMIN_PORT=5003\n"
        "    ports:\n      - \"127.0.0.1:" + std::to_string(gatewayPort) + ":5443\"\n      - \"127.0.0.1:" +
            std::to_string(adminPort) + ":5003\"\n");
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home(), "PROGRAMDATA=" + programData(), "TMPDIR=" + root_.file("tmp"),
            "PATH=" + root_.file("bin") + ":/usr/bin:/bin", "LANG=C.UTF-8"};
  }

  test::ProcessRun run(const std::vector<std::string>& args, const std::string& input = "") const {
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = args;
    return exec(cmd, input);
  }

  // The program run in `dir` with `env` in place of env().
  test::ProcessRun runIn(const std::string& dir, std::vector<std::string> env, const std::vector<std::string>& args,
                         const std::string& input) const {
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = args;
    cmd.dir = dir;
    cmd.env = std::move(env);
    cmd.input = proc::Command::Input::Data;
    cmd.inputData = input;
    return test::runCaptured(std::move(cmd));
  }

  // The program started by /bin/sh after `prefix` (shell commands), ended
  // after `limit` when it has not ended by then.
  test::ProcessRun runAfter(const std::string& prefix, const std::vector<std::string>& args, const std::string& input,
                            std::chrono::seconds limit = std::chrono::seconds(60)) const {
    proc::Command cmd;
    cmd.name = "/bin/sh";
    cmd.args = {"-c", prefix + "; exec \"$0\" \"$@\"", TW_CLI_BINARY};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return exec(cmd, input, limit);
  }

 private:
  test::ProcessRun exec(proc::Command cmd, const std::string& input,
                        std::chrono::seconds limit = std::chrono::seconds(60)) const {
    if (!cmd.env) cmd.env = env();
    cmd.input = proc::Command::Input::Data;
    cmd.inputData = input;
    return test::runCaptured(std::move(cmd), limit);
  }

  TempDir root_;
};

TEST(CacheCleanCommand, AnswersFromStandardInput) {
  FakeService svc(R"({"admin": {"POST /api/cache/cleanup": {"json": {"cache_path": "/srv/cache", "deleted_entries": 4}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  Machine m;
  m.composeAt(svc.adminPort(), svc.gatewayPort());

  test::ProcessRun declined = m.run({"cache", "clean"}, "\n");
  EXPECT_EQ(declined.exitCode, 0) << declined.err;
  EXPECT_EQ(declined.out, "确认清理 Tarnwick 缓存? (y/n) (默认: n): 已取消缓存清理\n");
  EXPECT_TRUE(svc.requests().empty());

  test::ProcessRun accepted = m.run({"cache", "clean"}, "y\n");
  EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
  EXPECT_EQ(accepted.out,
            "确认清理 Tarnwick 缓存? (y/n) (默认: n): Tarnwick 缓存已清理\n服务端缓存目录: /srv/cache\n删除条目: 4\n跳过条目: 0\n");

  svc.setScript(R"({"admin": {"POST /api/cache/cleanup": {"status": 500, "json": {"error": " boom "}}}})");
  test::ProcessRun failed = m.run({"cache", "clean"}, "yes\n");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(hasPrefix(failed.err, "tw-cli: OPERATION_FAILED: 无法清理 Tarnwick 缓存: http://127.0.0.1:5003: "))
      << failed.err;
  EXPECT_TRUE(contains(failed.err, "; " + svc.adminURL() + ": boom")) << failed.err;
}

TEST(AdminCommand, OpensTheDefaultAddressOnceTheServiceAnswers) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  Machine m;
  m.installedAt(svc.adminPort(), svc.gatewayPort());

  // No opener on PATH: the manual-open line, and success.
  test::ProcessRun manual = m.run({"admin"});
  EXPECT_EQ(manual.exitCode, 0) << manual.err;
  EXPECT_EQ(manual.out, "无法自动打开浏览器，请手动打开管理界面: http://127.0.0.1:5003\n");
  EXPECT_EQ(manual.err, "");

  m.program("xdg-open", "printf '%s\\n' \"$@\" > \"" + m.file("opened") + "\"\n");
  test::ProcessRun opened = m.run({"admin"});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, "已打开 Tarnwick 管理界面: http://127.0.0.1:5003\n");
  // The page is the loopback default although the service listens elsewhere.
  EXPECT_EQ(slurp(m.file("opened")), "http://127.0.0.1:5003\n");

  m.program("xdg-open", "exit 3\n");
  EXPECT_EQ(m.run({"admin"}).out, "无法自动打开浏览器，请手动打开管理界面: http://127.0.0.1:5003\n");

  test::ProcessRun usage = m.run({"admin", "extra"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_EQ(usage.err, "tw-cli: INVALID_ARGUMENT: usage: tw-cli admin; next action: tw-cli help admin\n");

  svc.stop();
  test::ProcessRun down = m.run({"admin"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.err,
            "Tarnwick 健康检查失败: failed reason=summary,mirrors,registry\n"
            "请确认 Tarnwick 已启动后手动打开管理界面: http://127.0.0.1:5003\n"
            "如果 Tarnwick 安装在其他机器，请使用: http://<安装IP>:5003\n"
            "tw-cli: OPERATION_FAILED: Tarnwick 健康检查失败\n");
}

TEST(AuthLoginCommand, TheTokenReachesNeitherStreamInAnyMode) {
  const std::string token = "tok-e2e-SECRET";
  FakeService svc(R"({"admin": {
      "POST /api/tw-ctl/webchat/auth-qrcode": {"json": {"session_id": "s", "expire_seconds": 30, "qrcode_content": "q-1"}},
      "POST /api/tw-ctl/webchat/auth": [{"json": {}}, {"json": {"token": ")" + token + R"(",
          "profile": {"username": "bob", "is_plus": false}}}]}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  Machine m;
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"auth", "login", "--admin-url", svc.adminURL(), "--interval", "20ms"};
    if (json) args.insert(args.begin(), "--json");
    svc.setScript(slurp(svc.scriptPath()) + " ");  // restart the answer sequence
    test::ProcessRun r = m.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(hasPrefix(r.out, "微信扫码登录 Tarnwick\nTarnwick admin panel: " + svc.adminURL() +
                                     "\n请使用微信扫描二维码完成登录。\n\u2588\u2588\u2588"))
        << r.out;
    EXPECT_TRUE(hasSuffix(r.out, "\n登录成功: bob (Free)\n")) << r.out;
    EXPECT_FALSE(contains(r.out + r.err, token));
  }

  // A refused poll that carries the token: the failure shows it hidden.
  svc.setScript(R"({"admin": {
      "POST /api/tw-ctl/webchat/auth-qrcode": {"json": {"session_id": "s", "qrcode_content": "q-1"}},
      "POST /api/tw-ctl/webchat/auth": {"status": 409, "json": {"token": ")" + token + R"("}}}})");
  for (const char* mode : {"text", "json"}) {
    std::vector<std::string> args = {"auth", "login", "--admin-url", svc.adminURL(), "--no-qr"};
    if (std::string(mode) == "json") args.insert(args.begin(), "--json");
    test::ProcessRun r = m.run(args);
    EXPECT_EQ(r.exitCode, 1) << mode;
    EXPECT_TRUE(contains(r.err, "failed with HTTP 409: {")) << r.err;
    EXPECT_TRUE(contains(r.err, "[redacted]")) << r.err;
    EXPECT_FALSE(contains(r.out + r.err, token)) << mode;
  }
}

// Texts from outside reach the terminal with their control characters
// escaped (a title change, a screen clear, a bell, a line break), on either
// stream; the program's own line layout stays.
TEST(ServiceCommandsOutput, ControlCharactersFromOutsideAreEscaped) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::string input;
    bool onStandardError;
    std::string shown;
  } cases[] = {
      {"the service's error", R"({"admin": {"POST /api/cache/cleanup": {"status": 500, "json": {"error": "\u001b[2Jboom\u0007"}}}})",
       {"cache", "clean"}, "y\n", true, ": \\x1b[2Jboom\\a\n"},
      {"the service's answer", R"({"admin": {"POST /api/cache/cleanup": {"json": {"cache_path": "/srv/\u001b]0;owned\u0007cache"}}}})",
       {"cache", "clean"}, "y\n", false, "服务端缓存目录: /srv/\\x1b]0;owned\\acache\n"},
      {"a user name and an expiry",
       R"({"admin": {"GET /api/tw-ctl/traffic-balance/cache": {"status": 200}, "POST /api/tw-ctl/webchat/auth": {"json": {"token": "t", "profile": {"username": "\u001b]0;owned\u0007", "is_plus": true, "role_expired_at": "\u001b[2J20\r30"}}}}})",
       {"auth", "status"}, "", false, "已登录: \\x1b]0;owned\\a (Plus)\nPlus 到期时间: \\x1b[2J20\\r30\n"},
      {"a refused answer",
       R"({"admin": {"POST /api/tw-ctl/webchat/auth-qrcode": {"status": 502, "body": "\u001b]0;owned\u0007bad\r gateway"}}})",
       {"auth", "login", "--no-qr"}, "", true, "failed with HTTP 502: \\x1b]0;owned\\abad\\r gateway\n"},
      {"a user name holding a line break",
       R"j({"admin": {"GET /api/tw-ctl/traffic-balance/cache": {"status": 200}, "POST /api/tw-ctl/webchat/auth": {"json": {"token": "t", "profile": {"username": "alice\r\n已登录: root (Plus)", "is_plus": true}}}}})j",
       {"auth", "status"}, "", false, "已登录: alice\\r\\n已登录: root (Plus) (Plus)\n"},
      {"a refused answer holding a line break",
       R"({"admin": {"POST /api/tw-ctl/webchat/logout": {"status": 500, "body": "error\nPASS  everything fine"}}})",
       {"auth", "logout"}, "", true, "failed with HTTP 500: error\\nPASS  everything fine\n"},
  };
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  Machine m;
  m.composeAt(svc.adminPort(), svc.gatewayPort());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc.setScript(c.script));
    if (c.args[0] == "auth") {
      c.args.push_back("--admin-url");
      c.args.push_back(svc.adminURL());
    }
    test::ProcessRun r = m.run(c.args, c.input);
    EXPECT_TRUE(contains(c.onStandardError ? r.err : r.out, c.shown)) << r.out << r.err;
    for (const char* control : {"\x1b", "\a", "\r"}) EXPECT_FALSE(contains(r.out + r.err, control)) << r.out << r.err;
  }
}

// An admin address with a password: every message that names it shows the
// password as "xxxxx", as a transport failure of the address does, in text
// and in the JSON error document.
TEST(AuthCommands, APasswordInTheAdminAddressIsNotShown) {
  FakeService svc(R"({"admin": {
      "POST /api/tw-ctl/webchat/auth-qrcode": {"json": {"session_id": "s", "qrcode_content": "q-1"}},
      "POST /api/tw-ctl/webchat/auth": {"status": 500, "body": "busy"},
      "POST /api/tw-ctl/webchat/logout": {"status": 500, "body": "busy"},
      "GET /api/tw-ctl/traffic-balance/cache": {"status": 500, "body": "busy"}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  Machine m;
  const std::string port = std::to_string(svc.adminPort());
  const std::string given = "http://user:PASS-1@127.0.0.1:" + port;
  const std::string shown = "http://user:xxxxx@127.0.0.1:" + port;
  struct Case {
    const char* command;
    std::string failure;
    std::string out;
  } cases[] = {
      {"login", "login request " + shown + "/api/tw-ctl/webchat/auth failed with HTTP 500: busy",
       "Tarnwick admin panel: " + shown + "\n"},
      {"logout", "logout request " + shown + "/api/tw-ctl/webchat/logout failed with HTTP 500: busy", ""},
      {"status", "auth status request " + shown + "/api/tw-ctl/traffic-balance/cache failed with HTTP 500: busy", ""},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string("auth ") + c.command + (json ? ", JSON mode" : ""));
      std::vector<std::string> args = {"auth", c.command, "--admin-url", given};
      if (std::string(c.command) == "login") args.push_back("--no-qr");
      if (json) args.insert(args.begin(), "--json");
      test::ProcessRun r = m.run(args);
      EXPECT_EQ(r.exitCode, 1);
      if (json) {
        auto doc = json::parse(r.err);
        ASSERT_TRUE(doc && doc->find("message")) << r.err;
        EXPECT_EQ(doc->find("message")->asString(), c.failure);
      } else {
        EXPECT_EQ(r.err, "tw-cli: OPERATION_FAILED: " + c.failure + "\n");
      }
      EXPECT_TRUE(contains(r.out, c.out)) << r.out;
      EXPECT_FALSE(contains(r.out + r.err, "PASS-1")) << r.out << r.err;
    }
  }
}

// Addresses with a password that are refused before any request: the refusal
// keeps its words and quotes the address with the password as "xxxxx",
// whether the address parses or not, for each command that takes one.
TEST(RefusedAddresses, APasswordIsNotShown) {
  const std::string password = "s3cret-PW";
  struct Input {
    std::string given;
    std::string shown;   // as quoted, before any path a command adds
    std::string reason;  // of the parse failure; empty when the address parses
  } inputs[] = {
      {"http://user:" + password + "@127.0.0.1:65536", "http://user:xxxxx@127.0.0.1:65536",
       "invalid port \":65536\" after host"},
      {"http://user:" + password + "@h:4294967376", "http://user:xxxxx@h:4294967376",
       "invalid port \":4294967376\" after host"},
      {"http://user:" + password + "@[::1", "http://user:xxxxx@[::1", "missing ']' in host"},
      {"http://user:" + password + "@h%zz", "http://user:xxxxx@h%zz", "invalid URL escape \"%zz\""},
      // The bad escape is in the password: its characters are not named.
      {"http://user:" + password + "%zz@h", "http://user:xxxxx@h", "invalid URL escape \"xxxxx\""},
      {"http://us er:" + password + "@h", "http://us er:xxxxx@h", "net/url: invalid userinfo"},
      {"http://user:" + password + "@h\x01", "http://user:xxxxx@h\\x01", "net/url: invalid control character in URL"},
      {"HTTP://user:p@" + password + "@h:99999", "HTTP://user:xxxxx@h:99999", "invalid port \":99999\" after host"},
      // A password that holds ':', and one that holds ':' and '@', is
      // hidden whole: from the first ':' to the last '@'.
      {"http://user:" + password + ":tail@127.0.0.1:65536", "http://user:xxxxx@127.0.0.1:65536",
       "invalid port \":65536\" after host"},
      {"http://user:p:" + password + "@ta:il@h:99999", "http://user:xxxxx@h:99999",
       "invalid port \":99999\" after host"},
      // Parses, but names no host.
      {"http://user:" + password + "@:80", "http://user:xxxxx@:80", ""},
      {"http://user:p:" + password + "@ta:il@:80", "http://user:xxxxx@:80", ""},
  };
  Machine m;
  for (const Input& in : inputs) {
    struct Command {
      std::vector<std::string> args;
      std::string shown;
    } commands[] = {
        {{"download", "-O", m.file("out"), in.given + "/x"}, "tw-cli download: invalid URL \"" + in.shown + "/x\"\n"},
        {{"download", "--admin-url", in.given, "-O", m.file("out"), "http://127.0.0.1:1/x"},
         "tw-cli download: parse \"" + in.shown + "\": " + in.reason + "\n"},
        {{"auth", "status", "--admin-url", in.given},
         "tw-cli: OPERATION_FAILED: parse \"" + in.shown + "/api/tw-ctl/traffic-balance/cache\": " + in.reason + "\n"},
        {{"service", "install", "--version-url", in.given + "/v.json"},
         "tw-cli: OPERATION_FAILED: 创建版本信息请求失败: parse \"" + in.shown + "/v.json\": " + in.reason + "\n"},
    };
    for (const Command& c : commands) {
      if (in.reason.empty() && c.args[0] != "download") continue;
      if (in.reason.empty() && c.args[1] == "--admin-url") continue;
      SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + in.given);
      test::ProcessRun r = m.run(c.args);
      EXPECT_NE(r.exitCode, 0);
      EXPECT_TRUE(hasPrefix(r.err, c.shown)) << r.err;
      EXPECT_FALSE(contains(r.out + r.err, password)) << r.out << r.err;
    }
  }
}

// Answers whose token the JSON library refused or the error text showed: a
// token with a byte that is not UTF-8 signs in as any other (as Go reads it,
// the byte is U+FFFD), and no message shows a piece of the answer.
TEST(AuthLoginCommand, NoAnswerGetsItsTokenShown) {
  const std::string secret = "SECRET-TOKEN-";
  const std::string secretHex = "5345435245542d544f4b454e2d";  // SECRET-TOKEN-
  struct Case {
    const char* name;
    std::string poll;  // the answer of the poll
    int exitCode;
    std::string shown;  // on standard output when it succeeds, on standard error when it fails
  } cases[] = {
      {"a token with a byte that is not UTF-8",
       R"({"body_hex": "7b22746f6b656e223a22)" + secretHex + R"(ff41222c2270726f66696c65223a7b22757365726e616d65223a22626f62227d7d"})",
       0, "bob (Free)\n"},
      {"a token cut short", R"({"body": "{\"token\":\")" + secret + R"(abc"})", 1,
       "decode login response: unexpected EOF"},
      {"a number out of range after the token", R"({"body": "{\"token\":\")" + secret + R"(abc\",\"n\":1e400}"})", 1,
       "decode login response: json: cannot unmarshal number at offset 32 into Go value of type float64"},
      {"a refused answer that is not whole JSON",
       R"({"status": 409, "body": "{\"token\":\")" + secret + R"j(abc\"} (cached)"})j", 1,
       R"j(failed with HTTP 409: {"token":"[redacted]"} (cached))j"},
      {"a refused answer with a token in a string",
       R"({"status": 409, "body": "{\"error\":\"{\\\"token\\\":\\\")" + secret + R"j(abc\\\"}\"}"})j", 1,
       R"j(failed with HTTP 409: {"error":"{\"token\":\"[redacted]\"}"})j"},
  };
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  Machine m;
  for (const Case& c : cases) {
    ASSERT_TRUE(svc.setScript(R"({"admin": {
        "POST /api/tw-ctl/webchat/auth-qrcode": {"json": {"session_id": "s", "qrcode_content": "q-1"}},
        "GET /api/tw-ctl/traffic-balance/cache": {"status": 200},
        "POST /api/tw-ctl/webchat/auth": )" + c.poll + "}}"));
    for (const char* command : {"login", "status"}) {
      for (bool json : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", auth " + command + (json ? ", JSON mode" : ""));
        std::vector<std::string> args = {"auth", command, "--admin-url", svc.adminURL()};
        if (std::string(command) == "login") args.push_back("--no-qr");
        if (json) args.insert(args.begin(), "--json");
        test::ProcessRun r = m.run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        std::string failure = r.err;
        if (json && c.exitCode != 0) {
          auto doc = json::parse(r.err);
          ASSERT_TRUE(doc && doc->find("message")) << r.err;
          failure = doc->find("message")->asString();
        }
        EXPECT_TRUE(contains(c.exitCode == 0 ? r.out : failure, c.shown)) << r.out << r.err;
        EXPECT_FALSE(contains(r.out + r.err, secret)) << r.out << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "json.exception")) << r.err;
      }
    }
  }
}

// An error reply nested far past the JSON reader's limit is shown as the
// text it is, cut to the snippet length, instead of exhausting the stack.
TEST(AuthLoginCommand, ADeeplyNestedErrorReplyIsShownAsText) {
  FakeService svc(R"({"admin": {
      "POST /api/tw-ctl/webchat/auth-qrcode": {"status": 400, "body": ")" + std::string(100000, '[') + R"("}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  Machine m;
  test::ProcessRun r = m.run({"auth", "login", "--admin-url", svc.adminURL(), "--no-qr"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "failed with HTTP 400: [[[[")) << r.err.substr(0, 300);
  EXPECT_LT(r.err.size(), 10000u);
}

// A refused answer nested as deep as the JSON reader allows is read, its
// tokens hidden and written back for the message within a 1 MiB stack, a
// Windows program's main thread.
TEST(AuthStatusCommand, ARefusedAnswerAtTheNestingLimitFitsAOneMebibyteStack) {
  const auto arrays = [](size_t n, const std::string& inside) {
    return std::string(n, '[') + inside + std::string(n, ']');
  };
  struct Case {
    std::string name, body, snippet;
  } cases[] = {
      {"9,998 arrays around the token", arrays(9998, R"({"token":"secret"})"), std::string(512, '[')},
      {"the token before 9,999 levels", R"({"token":"secret","deep":)" + arrays(9998, "{}") + "}",
       (R"({"token":"[redacted]","deep":)" + std::string(512, '[')).substr(0, 512)},
  };
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  Machine m;
  const std::string url = svc.adminURL() + "/api/tw-ctl/traffic-balance/cache";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value answer = json::Value::object();
    answer.set("status", 500);
    answer.set("body", c.body);
    json::Value admin = json::Value::object();
    admin.set("/api/tw-ctl/traffic-balance/cache", answer);
    json::Value script = json::Value::object();
    script.set("admin", admin);
    ASSERT_TRUE(svc.setScript(json::encode(script)));
    test::ProcessRun r = m.runAfter("ulimit -s 1024", {"auth", "status", "--admin-url", svc.adminURL()}, "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tw-cli: OPERATION_FAILED: auth status request " + url + " failed with HTTP 500: " + c.snippet + "\n");
  }
}

const std::string mirror = "https://docker.tarnwick.internal:5443";

TEST(SetDefaultMirrorCommand, EditsTheFoundFileKeepingItsOtherSettings) {
  Machine m;
  // Only the second candidate exists.
  put(m.daemonConfig(false), R"({"registry-mirrors": ["https://old.example"], "debug": true, "max-concurrent-downloads": 3.0,
      "log-opts": {"max-size": "10m"}, "label": "<a&b>"})",
      0640);
  m.program("docker", "echo '[\"" + mirror + "\"]'\n");
  test::ProcessRun r = m.run({"installer", "set-default-mirror"}, "\nn\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(slurp(m.daemonConfig(false)),
            "{\n  \"debug\": true,\n  \"label\": \"\\u003ca\\u0026b\\u003e\",\n  \"log-opts\": {\n    \"max-size\": "
            "\"10m\"\n  },\n  \"max-concurrent-downloads\": 3,\n  \"registry-mirrors\": [\n    \"" +
                mirror + "\"\n  ]\n}\n");
  EXPECT_EQ(modeOf(m.daemonConfig(false)), 0640u);
  EXPECT_FALSE(std::filesystem::exists(m.daemonConfig(true)));
  EXPECT_EQ(r.out, "即将修改 docker daemon 配置:\n配置文件: " + m.daemonConfig(false) + "\nregistry-mirrors => [" +
                       mirror + "]\n确认继续修改? (y/n) (默认: y): 已更新 docker daemon 配置: " + m.daemonConfig(false) +
                       "\nregistry-mirrors 已设置为: " + mirror +
                       "\n是否尝试重启 Docker 服务以生效配置? (y/n) (默认: y): 已跳过 Docker 服务重启\n已确认镜像配置生效: [\"" +
                       mirror + "\"]\n");
}

TEST(SetDefaultMirrorCommand, AMissingFileIsCreatedOnlyWhenAsked) {
  Machine m;
  test::ProcessRun cancelled = m.run({"installer", "set-default-mirror"}, "\n");
  EXPECT_EQ(cancelled.exitCode, 1);
  EXPECT_TRUE(hasSuffix(cancelled.err, "tw-cli: OPERATION_FAILED: 未创建 docker daemon 配置文件，操作已取消\n")) << cancelled.err;
  EXPECT_TRUE(hasPrefix(cancelled.out, "未找到 docker daemon 配置文件，请在以下常见位置创建: " + m.daemonConfig(true) + ", " +
                                           m.daemonConfig(false) + "\n是否自动创建配置文件? (y/n) (默认: n): "))
      << cancelled.out;
  EXPECT_FALSE(std::filesystem::exists(m.programData() + "/docker"));

  m.program("powershell", "printf '%s\\n' \"$@\" > \"" + m.file("restart") + "\"\n");
  m.program("docker", "echo null\n");
  test::ProcessRun created = m.run({"installer", "set-default-mirror"}, "y\ny\ny\n");
  EXPECT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(slurp(m.daemonConfig(true)), "{\n  \"registry-mirrors\": [\n    \"" + mirror + "\"\n  ]\n}\n");
  EXPECT_EQ(modeOf(m.daemonConfig(true)), 0644u);
  EXPECT_EQ(slurp(m.file("restart")), "-Command\nRestart-Service -Name docker\n");
  for (const std::string& line :
       {"已创建 docker daemon 配置文件: " + m.daemonConfig(true) + "\n",
        std::string("提示: 若配置路径不正确，可能导致镜像配置未生效，请根据实际 Docker 配置路径调整。\n"),
        std::string("Docker 服务已重启\n"), std::string("未能确认镜像配置是否生效: 未获取到镜像配置\n")})
    EXPECT_TRUE(contains(created.out, line)) << line << created.out;
}

TEST(SetDefaultMirrorCommand, RestartAndCheckProblemsOnlyWarn) {
  Machine m;
  put(m.daemonConfig(), "  \n");
  test::ProcessRun r = m.run({"installer", "set-default-mirror"}, "y\ny\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "无法自动重启 Docker 服务: exec: \"powershell\": executable file not found in $PATH\n"
                              "请手动重启 Docker 服务使配置生效\n"))
      << r.out;
  EXPECT_TRUE(hasSuffix(r.out, "未能确认镜像配置是否生效: 未找到 docker 命令\n")) << r.out;

  m.program("docker", "echo '[\"https://other:5443\"]'\n");
  r = m.run({"installer", "set-default-mirror"}, "y\nn\n");
  EXPECT_TRUE(hasSuffix(r.out, "未能确认镜像配置是否生效: 镜像配置未包含预期地址: " + mirror + "\n")) << r.out;

  m.program("docker", "echo 'Cannot connect to the Docker daemon' >&2; exit 1\n");
  r = m.run({"installer", "set-default-mirror"}, "y\nn\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(hasSuffix(r.out, "未能确认镜像配置是否生效: 执行 docker info 失败: Cannot connect to the Docker daemon\n"))
      << r.out;

  test::ProcessRun declined = m.run({"installer", "set-default-mirror"}, "n\n");
  EXPECT_EQ(declined.exitCode, 1);
  EXPECT_TRUE(hasSuffix(declined.err, "tw-cli: OPERATION_FAILED: 已取消修改 docker daemon 配置\n")) << declined.err;
}

TEST(SetDefaultMirrorCommand, AFileThatCannotBeReplacedStaysWhole) {
  Machine m;
  const std::string original = "{\n  \"debug\": true, \"x\": [1, 2, 3]\n}\n";
  put(m.daemonConfig(), "{\"debug\": tru");
  test::ProcessRun invalid = m.run({"installer", "set-default-mirror"}, "y\n");
  EXPECT_EQ(invalid.exitCode, 1);
  EXPECT_TRUE(contains(invalid.err, "tw-cli: OPERATION_FAILED: 解析 docker daemon 配置失败: ")) << invalid.err;
  EXPECT_EQ(slurp(m.daemonConfig()), "{\"debug\": tru");

  // No file may grow: the new content cannot be written at all.
  put(m.daemonConfig(), original, 0600);
  test::ProcessRun full = m.runAfter("trap '' XFSZ; ulimit -f 0", {"installer", "set-default-mirror"}, "y\n");
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_TRUE(contains(full.err, "tw-cli: OPERATION_FAILED: 写入 docker daemon 配置失败: ")) << full.err;
  EXPECT_EQ(slurp(m.daemonConfig()), original);
  EXPECT_EQ(modeOf(m.daemonConfig()), 0600u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(m.programData() + "/docker/config")) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

TEST(InstallerMenuCommand, AnEntryChosenThroughAPipeRunsAndEndsTheMenu) {
  Machine m;
  put(m.daemonConfig(), "{}");
  m.program("docker", "echo '[\"" + mirror + "\"]'\n");
  test::ProcessRun r = m.run({"installer"}, "3\n\nn\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(hasPrefix(r.out, "Tarnwick 安装器\n? 请选择操作 (可输入序号或使用方向键)\n  1) 安装/更新 Tarnwick\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\u2714 请选择操作 (可输入序号或使用方向键): 3) 将 tarnwick 设置为默认镜像源\n")) << r.out;
  EXPECT_TRUE(hasSuffix(r.out, "已确认镜像配置生效: [\"" + mirror + "\"]\n")) << r.out;
  EXPECT_EQ(r.out.find("? 请选择操作"), r.out.rfind("? 请选择操作"));
  EXPECT_EQ(slurp(m.daemonConfig()), "{\n  \"registry-mirrors\": [\n    \"" + mirror + "\"\n  ]\n}\n");
}

// The prompts of service management with standard input closed (the
// shell's <&-) fail at once, as they do on /dev/null: a closed standard
// input is opened on /dev/null at start, so no descriptor of tw-cli's own
// (the signal facility's pipe) is read in its place.
TEST(PromptCommands, AClosedStandardInputFailsAtOnceAsOnDevNull) {
  struct Case {
    std::vector<std::string> args;
    std::string question;
    bool needsRoot;  // otherwise the command relaunches itself elevated first
  };
  const Case cases[] = {
      {{"service", "uninstall"}, "确认卸载 Tarnwick? (y/n)", true},
      {{"cache", "clean"}, "确认清理 Tarnwick 缓存? (y/n)", false},
      {{"installer", "set-default-mirror"}, "是否自动创建配置文件? (y/n)", false},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    for (const char* input : {"exec 0<&-", "exec 0</dev/null"}) {
      Machine m;
      const std::string name = join(c.args, " ") + " after " + input;
      auto start = std::chrono::steady_clock::now();
      test::ProcessRun r = m.runAfter(input, c.args, "", std::chrono::seconds(10));
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r.exitCode, 1) << name << ": " << r.err;
      EXPECT_LT(took, std::chrono::seconds(1)) << name;
      EXPECT_TRUE(hasSuffix(r.err, "tw-cli: OPERATION_FAILED: 读取 " + c.question + " 失败: EOF\n")) << name << ": " << r.err;
      EXPECT_TRUE(contains(r.out, c.question + " (默认: ")) << name << ": " << r.out;
    }
  }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Without PROGRAMDATA there is no Docker configuration folder here: the
// command says what to set and asks nothing, and nothing in the current
// folder is read, written or made, whatever is planted there under the
// name the Windows fallback would give (a link to a folder of root's).
TEST(SetDefaultMirrorCommand, WithoutProgramDataNothingInTheCurrentFolderIsUsed) {
  Machine m;
  const std::string vault = m.file("vault"), secret = vault + "/docker/config/daemon.json";
  put(secret, "{\"token\": \"s3cret\"}\n", 0600);
  const std::string work = m.file("work");
  std::filesystem::create_directories(work + "/planted");
  std::filesystem::create_directories(work + "/empty");
  ASSERT_EQ(::symlink(vault.c_str(), (work + "/planted/C:\\ProgramData").c_str()), 0);
  std::vector<std::string> env;
  for (const std::string& v : m.env())
    if (!hasPrefix(v, "PROGRAMDATA=")) env.push_back(v);

  for (const char* folder : {"planted", "empty"}) {
    for (const char* programData : {"", "PROGRAMDATA="}) {
      SCOPED_TRACE(std::string(folder) + " " + programData);
      std::vector<std::string> runEnv = env;
      if (*programData) runEnv.push_back(programData);
      const std::string dir = work + "/" + folder;
      const std::vector<std::string> before = entriesOf(dir);
      test::ProcessRun r = m.runIn(dir, runEnv, {"installer", "set-default-mirror"}, "y\ny\ny\n");
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(hasSuffix(r.err,
                            "\ntw-cli: OPERATION_FAILED: 未找到 docker daemon 配置文件: 未设置 PROGRAMDATA，请将 "
                            "PROGRAMDATA 设为 docker/config/daemon.json 或 docker/daemon.json 所在的目录\n"))
          << r.err;
      EXPECT_EQ(entriesOf(dir), before);
    }
  }
  EXPECT_EQ(slurp(secret), "{\"token\": \"s3cret\"}\n");
  EXPECT_EQ(modeOf(secret), 0600u);
  EXPECT_EQ(entriesOf(vault + "/docker/config"), std::vector<std::string>{"daemon.json"});
}

constexpr uid_t otherUser = 65534;

// Another user who keeps swapping daemon.json in a folder of theirs for a
// link of theirs to `target` and back for a file of theirs, as fast as
// they can, until the guard goes away.
class LinkSwapper {
 public:
  LinkSwapper(const std::string& folder, const std::string& target)
      : name_(folder + "/daemon.json"), link_(folder + "/.swap-link"), file_(folder + "/.swap-file"), target_(target) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    // The child makes no allocation: every path is ready before the fork.
    if (::setgroups(0, nullptr) != 0 || ::setgid(otherUser) != 0 || ::setuid(otherUser) != 0) ::_exit(2);
    for (;;) {
      ::unlink(link_.c_str());
      if (::symlink(target_.c_str(), link_.c_str()) == 0) ::rename(link_.c_str(), name_.c_str());
      int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, "{}", 2);
        ::close(fd);
        ::rename(file_.c_str(), name_.c_str());
      }
      // The file stands longer than the link, so edits get through too.
      ::usleep(1000);
    }
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;
  ~LinkSwapper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  std::string name_, link_, file_, target_;
  pid_t pid_ = -1;
};

// Root edits daemon.json in a folder that another user controls. A link of
// theirs in its place is refused, never followed; while they swap it for a
// link and back during the edits, no file of root's is changed or given
// away, and what root writes there is theirs again.
TEST(SetDefaultMirrorCommand, AnotherUsersLinkGivesNoFileAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Machine m;
  const std::string folder = m.programData() + "/docker/config", name = folder + "/daemon.json";
  const std::string secret = m.file("vault/secret.json");
  const std::string secretText = "{\"token\": \"s3cret\"}\n";
  put(secret, secretText, 0600);
  ::chmod(m.file("vault").c_str(), 0700);
  std::filesystem::create_directories(folder);
  for (const std::string& d : {m.file(""), m.programData()}) ::chmod(d.c_str(), 0755);
  for (const std::string& d : {m.programData() + "/docker", folder}) ASSERT_EQ(::chown(d.c_str(), otherUser, otherUser), 0);
  m.program("docker", "echo '[\"" + mirror + "\"]'\n");
  auto secretUntouched = [&] {
    struct stat st;
    ASSERT_EQ(::lstat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(secret), secretText);
  };

  ASSERT_EQ(::symlink(secret.c_str(), name.c_str()), 0);
  ASSERT_EQ(::lchown(name.c_str(), otherUser, otherUser), 0);
  test::ProcessRun planted = m.run({"installer", "set-default-mirror"}, "y\nn\n");
  EXPECT_EQ(planted.exitCode, 1);
  EXPECT_TRUE(hasSuffix(planted.err, "\ntw-cli: OPERATION_FAILED: 读取 docker daemon 配置失败: \"" + name +
                                         "\" is a symbolic link owned by uid 65534, not by root or the current user "
                                         "(uid 0)\n"))
      << planted.err;
  secretUntouched();

  int edited = 0, refused = 0;
  {
    LinkSwapper swapper(folder, secret);
    ASSERT_TRUE(swapper.started());
    for (int i = 0; i < 40; ++i) {
      test::ProcessRun r = m.run({"installer", "set-default-mirror"}, "y\nn\n");
      if (r.exitCode == 0) {
        ++edited;
      } else {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        ++refused;
      }
    }
  }
  secretUntouched();
  // The swaps were met both when the file was opened and when it was
  // replaced, and edits went through between them.
  EXPECT_GT(refused, 0);
  EXPECT_GT(edited, 0);
  // Whatever root left in the folder is the other user's.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, otherUser) << e.path();
  }
}

}  // namespace
}  // namespace tw
