// `tw-cli winget source update --name winget` run by the built binary with a
// fake `winget` and `powershell.exe` first on PATH and the fake service as
// the local service: its plan sends the source package's download to an
// origin on loopback, standing in for the content-delivery host. Each run
// gets its own PATH, HOME, TMPDIR and WinGet work directory; a proxy on a
// closed port catches any request that would leave the machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"
#include "support/winget_world.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

// The bytes served as the source package; their SHA-256 is what the refresh script must receive in
// its environment and what the JSON result reports.
const std::string kPackage = "fake signed source package bytes\n";

// The plan of the fake service: the origin on its own admin listener, the
// route through its proxy path.
std::string sourceUpdateServiceScript(const std::string& origin, const std::string& proxy) {
  // The origin and proxy arguments are spliced in unquoted as the answers for the two paths, so
  // each must already be a JSON response object such as {"status": 404} or the output of served().
  // The ORIGIN placeholder is left for serve() to replace once the service's admin URL is known.
  return R"({"admin": {
    "POST /api/skeinroute/plan": {"json": {"supported": true, "ready": true, "strategy": "race", "candidates": [
      {"type": "origin", "url": "ORIGIN/cache/source2.msix"},
      {"type": "admin_proxy", "url": "/proxy/source2.msix"}]}},
    "/cache/source2.msix": )" + origin + R"(,
    "/proxy/source2.msix": )" + proxy + "}}";
}

// Wraps a body as a response object {"body": ...}; encoding it as JSON keeps any quotes or
// newlines in the body intact inside the script.
std::string served(const std::string& body) {
  json::Value answer = json::Value::object();
  answer.set("body", body);
  return json::encode(answer);
}

class SourceUpdateWorld {
 public:
  // The fake winget and powershell.exe are placed in the directory before any run, so every run
  // finds them first on PATH.
  SourceUpdateWorld() {
    test::placeWingetFakes(dir);
  }

  // The proxy defaults to a 503 so the route candidate fails unless a test supplies it. The
  // service starts with an empty script because its admin URL exists only once it listens; the
  // real script, with ORIGIN replaced by that URL, is installed afterwards. A failed ASSERT here
  // returns only from serve, not from the calling test.
  void serve(const std::string& origin, const std::string& proxy = R"({"status": 503})") {
    std::string script = sourceUpdateServiceScript(origin, proxy);
    svc = std::make_unique<FakeService>("{}");
    ASSERT_TRUE(svc->ok()) << svc->error();
    ASSERT_TRUE(svc->setScript(replaceAll(script, "ORIGIN", svc->adminURL())));
  }

  // Without serve() the environment gets port 9 in place of a service port, which is enough for
  // cases that fail before any download. Extra entries are appended after the shared environment,
  // and --json goes before the subcommand words.
  test::ProcessRun run(const std::vector<std::string>& extraEnv, bool json = false) const {
    std::vector<std::string> env = test::wingetTestEnvironment(dir, svc ? svc->adminPort() : 9);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> args{"winget", "source", "update", "--name", "winget"};
    if (json) args.insert(args.begin(), "--json");
    return test::runCLI(args, env);
  }

  // The workspaces left in the work directory.
  std::vector<std::string> workspaces() const { return test::wingetWorkspaces(dir); }

  // Each fake writes one JSON document per line. A missing log gives an empty vector, which is how
  // a test sees that a fake never ran; lines that do not parse are skipped.
  std::vector<json::Value> logLines(const std::string& name) const {
    std::vector<json::Value> out;
    auto text = test::readFile(dir.file(name));
    if (!text) return out;
    for (const std::string& line : split(trimSpace(*text), "\n")) {
      if (auto doc = json::parse(line)) out.push_back(*doc);
    }
    return out;
  }

  // Per-world temporary directory holding the fakes, their logs and the WinGet work directory.
  TempDir dir;
  // Null until serve(); run() checks it to choose the port.
  std::unique_ptr<FakeService> svc;
};

// The origin serves the package and the proxy answers 503, so only the origin can deliver.
TEST(WingetSourceUpdate, RefreshesAndReportsInJSON) {
  SourceUpdateWorld w;
  w.serve(served(kPackage));
  auto run = w.run({}, true);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string hash = sha256Hex(kPackage);
  // The engine's strategy depends on how fast the origin answered its probe.
  auto doc = json::parse(run.out);
  ASSERT_TRUE(doc) << run.out;
  // Either adaptive strategy is accepted; the exact expected line is then built with whichever one
  // was reported.
  const std::string strategy = doc->find("download")->find("strategy")->asString();
  EXPECT_TRUE(strategy == "adaptive_direct" || strategy == "adaptive_race") << strategy;
  EXPECT_EQ(run.out, test::updatedSourceResultLine(hash, strategy));
  // A successful run without the keep-work variable removes its workspace.
  EXPECT_TRUE(w.workspaces().empty());

  // The refresh script got the package and its hash through the environment only.
  auto ps = w.logLines("powershell.log");
  // Exactly one PowerShell invocation, the refresh script.
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].find("script")->asString(), "refresh");
  const json::Value* env = ps[0].find("env");
  const std::string file = env->find("TARNWICK_WINGET_CATALOG_FILE")->asString();
  // The catalog file lies inside a workspace under work/ named with the tw-cli-winget-source-
  // prefix.
  EXPECT_TRUE(hasPrefix(file, w.dir.file("work/tw-cli-winget-source-"))) << file;
  EXPECT_TRUE(hasSuffix(file, "/source2.msix")) << file;
  EXPECT_EQ(env->find("TARNWICK_WINGET_CATALOG_SHA256")->asString(), hash);

  // Version, export before, export after; nothing else of WinGet runs.
  std::vector<std::string> calls;
  // Each winget.log line is the argv array of one call; joining it with spaces gives a comparable
  // command string.
  for (const json::Value& line : w.logLines("winget.log")) {
    std::vector<std::string> words;
    for (const json::Value& v : line.items()) words.push_back(v.asString());
    calls.push_back(join(words, " "));
  }
  // The two exports of the winget source bracket the refresh, so the registered source can be
  // compared before and after.
  EXPECT_EQ(calls, (std::vector<std::string>{"--version", "source export --name winget", "source export --name winget"}));
}

// The origin answers 404, so only the admin proxy route can deliver the package. The fake refresh
// is told to report "reused", and the keep-work variable keeps the workspace after success.
TEST(WingetSourceUpdate, TextModeThroughTheRouteKeepsTheWorkspaceWhenAsked) {
  SourceUpdateWorld w;
  w.serve(R"({"status": 404})", served(kPackage));
  auto run = w.run({"FAKE_PS_REFRESH=reused", "TARNWICK_WINGET_KEEP_WORK=1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "WinGet official catalog 2024.1.1.1 (reused)\n");
  auto kept = w.workspaces();
  ASSERT_EQ(kept.size(), 1u);
  // All five diagnostic files survive when the workspace is kept: the package, the download's
  // output and the deployment's output.
  for (const char* name : {"source2.msix", "auto.stdout", "auto.stderr", "deployment.stdout", "deployment.stderr"}) {
    EXPECT_TRUE(fs::isRegularFile(kept[0] + "/" + name)) << name;
  }
  // auto.stdout holds the download receipt as JSON; its selected field starting with admin_proxy
  // shows the route candidate won.
  auto receipt = json::parse(*test::readFile(kept[0] + "/auto.stdout"));
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(hasPrefix(receipt->find("selected")->asString(), "admin_proxy"));
  // Masking to perms::all and comparing with owner_all requires mode 0700 on the workspace
  // directory.
  EXPECT_EQ(std::filesystem::status(kept[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// serve() is never called here: each case is refused before any download or workspace exists. The
// failed export gives the same untrusted-source message as an unrecognized source but exits 7.
TEST(WingetSourceUpdate, FailuresBeforeTheWorkspace) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string text;
    int exitCode;
  };
  const Case cases[] = {
      {"version without its v", {"FAKE_WINGET_VERSION=1.29.380\n"},
       "WINGET_VERSION_UNSUPPORTED: native WinGet version has no reviewed catalog refresh contract", 1},
      {"another version", {"FAKE_WINGET_VERSION=v1.29.381"},
       "WINGET_VERSION_UNSUPPORTED: native WinGet version has no reviewed catalog refresh contract", 1},
      {"untrusted source", {"FAKE_WINGET_SOURCE=untrusted"},
       "WINGET_SOURCE_UNTRUSTED: preserve the unrecognized registered source", 1},
      {"export fails", {"FAKE_WINGET_SOURCE=fails"},
       "WINGET_SOURCE_UNTRUSTED: preserve the unrecognized registered source", 7},
  };
  // A fresh world per case, so logs and workspaces from one case cannot satisfy the checks of the
  // next.
  for (const Case& c : cases) {
    SourceUpdateWorld w;
    auto run = w.run(c.env);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, "tw-cli: " + c.text + "\n") << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_TRUE(w.workspaces().empty()) << c.name;
    // PowerShell never ran for any of these refusals.
    EXPECT_TRUE(w.logLines("powershell.log").empty()) << c.name;
  }
}

// Every case here fails after the workspace exists; it is kept without the keep-work variable, and
// the error names it.
TEST(WingetSourceUpdate, FailuresInsideTheWorkspaceKeepItsDiagnostics) {
  struct Case {
    const char* name;
    std::string origin, proxy;
    std::vector<std::string> env;
    std::string text;  // ROOT stands for the workspace
    int exitCode;
    // Files that must exist in the kept workspace for that case.
    std::vector<std::string> diagnostics;
  };
  const Case cases[] = {
      {"download fails", R"({"status": 500})", R"({"status": 500})", {},
       "WINGET_CATALOG_UNAVAILABLE: tw-cli automatic download could not acquire the official catalog; private "
       "diagnostics: ROOT",
       1, {"auto.stdout", "auto.stderr"}},
      // A package without end is refused as it passes 32 MiB, not after.
      {"endless package", R"({"body": "", "repeat": ")" + std::string(4096, 'p') + R"("})", R"({"status": 503})", {},
       "WINGET_CATALOG_UNAVAILABLE: tw-cli automatic download could not acquire the official catalog; private "
       "diagnostics: ROOT",
       1, {"auto.stdout", "auto.stderr"}},
      {"empty package", served(""), R"({"status": 503})", {},
       "WINGET_CATALOG_UNAVAILABLE: original catalog is absent, linked or exceeds the reviewed package limit; private "
       "diagnostic workspace: ROOT",
       1, {"auto.stdout"}},
      {"downgrade refused by the script", served(kPackage), R"({"status": 503})", {"FAKE_PS_REFRESH=downgrade"},
       "WINGET_CATALOG_DEPLOYMENT_FAILED: native signed catalog deployment failed; private diagnostics: ROOT", 4,
       {"auto.stdout", "deployment.stderr"}},
      {"incomplete evidence", served(kPackage), R"({"status": 503})", {"FAKE_PS_REFRESH=incomplete"},
       "WINGET_CATALOG_DEPLOYMENT_FAILED: native deployment returned no complete signed catalog evidence; private "
       "diagnostics: ROOT",
       1, {"deployment.stdout"}},
      {"evidence for other bytes", served(kPackage), R"({"status": 503})", {"FAKE_PS_REFRESH=foreign-hash"},
       "WINGET_CATALOG_DEPLOYMENT_FAILED: native deployment returned no complete signed catalog evidence; private "
       "diagnostics: ROOT",
       1, {"deployment.stdout"}},
      // Neither "updated" nor "reused": the values are compared exactly.
      {"an unknown deployment", served(kPackage), R"({"status": 503})", {"FAKE_PS_REFRESH=unknown-deployment"},
       "WINGET_CATALOG_DEPLOYMENT_FAILED: native deployment returned no complete signed catalog evidence; private "
       "diagnostics: ROOT",
       1, {"deployment.stdout"}},
      {"source changed", served(kPackage), R"({"status": 503})", {"FAKE_WINGET_SOURCE=changes"},
       "WINGET_SOURCE_UNTRUSTED: registered source changed during refresh; private diagnostic workspace: ROOT", 1,
       {"deployment.stdout"}},
  };
  // Each case gets its own world and service with the case's origin and proxy answers.
  for (const Case& c : cases) {
    SourceUpdateWorld w;
    w.serve(c.origin, c.proxy);
    auto run = w.run(c.env);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err;
    auto kept = w.workspaces();
    // Exactly one workspace is kept, and its path replaces ROOT in the expected message.
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(run.err, "tw-cli: " + replaceAll(c.text, "ROOT", kept[0]) + "\n") << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    for (const std::string& name : c.diagnostics) {
      EXPECT_TRUE(fs::isRegularFile(kept[0] + "/" + name)) << c.name << ": " << name;
    }
    // 33554432 is 32 × 1024 × 1024, the 32 MiB limit; the download receipt must name it as the
    // reason the endless body was cut off.
    if (std::string(c.name) == "endless package") {
      auto receipt = test::readFile(kept[0] + "/auto.stdout");
      ASSERT_TRUE(receipt);
      EXPECT_NE(receipt->find("response body exceeds 33554432 bytes"), std::string::npos) << *receipt;
    }
  }
  // A separate run checks what the fake refresh wrote to deployment.stderr when it refused the
  // downgrade.
  SourceUpdateWorld w;
  w.serve(served(kPackage));
  auto run = w.run({"FAKE_PS_REFRESH=downgrade"});
  auto kept = w.workspaces();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(trimSpace(*test::readFile(kept[0] + "/deployment.stderr")), "Refuse catalog downgrade");

  // In JSON mode the error document's message names the workspace too.
  SourceUpdateWorld empty;
  empty.serve(served(""));
  run = empty.run({}, true);
  kept = empty.workspaces();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  // The JSON error document goes to stderr while stdout stays empty; next_action and next_command
  // are empty here.
  EXPECT_EQ(run.err,
            "{\"schema_version\":1,\"code\":\"WINGET_CATALOG_UNAVAILABLE\",\"message\":\"original catalog is absent, "
            "linked or exceeds the reviewed package limit; private diagnostic workspace: " + kept[0] +
                "\",\"next_action\":\"\",\"next_command\":[],\"exit_code\":1}\n");
}

}  // namespace
}  // namespace tw
