// mise through the download observer and cargo with its inserted source
// arguments, run by the built tw-cli against the fake service with fake
// tools (and the real cargo when it is installed).
//
// Every run gets a controlled environment: its own PATH, HOME, CARGO_HOME,
// PROGRAMDATA (a service.json pointing at the fake service) and TMPDIR, the
// test CA as SSL_CERT_FILE, and none of the machine's proxy variables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "app/tools/adapters/cargo_command.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

test::ProcessRun runIn(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  return test::runProgramIn(dir, program, args, env, std::chrono::seconds(120));
}

// A fake mise: answers --version, records its environment, and downloads
// the Node.js archive named in FAKE_NODE through the URL replacement mise
// would apply (only when that points at the local observer), through no
// proxy, or with FAKE_MISE_PROXY=environment through the proxy its
// environment names, as mise does. A gateway error is read whole and
// reported, and mise exits 1, as mise does.
const char* fakeMise = R"py(#!/usr/bin/env python3
import json, os, sys, urllib.error, urllib.request
if sys.argv[1:] == ["--version"]:
    print("mise 2026.5.0 linux-x64 (2026-05-01)")
    sys.exit(0)
record = os.environ["FAKE_RECORD"]
with open(os.path.join(record, "mise.env"), "w") as f:
    json.dump(dict(os.environ), f)
replacements = json.loads(os.environ.get("MISE_URL_REPLACEMENTS", "{}"))
target = [v for k, v in replacements.items() if "nodejs\\.org/dist" in k][0]
url = target.replace("$1", os.environ["FAKE_NODE"])
if not url.startswith("http://127.0.0.1:"):
    sys.exit(0)
proxies = None if os.environ.get("FAKE_MISE_PROXY") == "environment" else {}
opener = urllib.request.build_opener(urllib.request.ProxyHandler(proxies))
try:
    body = opener.open(url, timeout=20).read()
except urllib.error.HTTPError as e:
    print("mise: download failed: %s: %s" % (e, e.read().decode()), file=sys.stderr)
    sys.exit(1)
except urllib.error.URLError as e:
    print("mise: download failed: %s" % e, file=sys.stderr)
    sys.exit(1)
with open(os.path.join(record, "node.tar.gz"), "wb") as f:
    f.write(body)
)py";

// A fake cargo: every invocation's arguments, one per line, then a blank
// line, appended to cargo.args; the environment of the last build in
// cargo.env. FAKE_CARGO_VERSION is its version.
const char* fakeCargo = R"sh(#!/bin/sh
printf '%s\n' "$@" >> "$FAKE_RECORD/cargo.args"
echo >> "$FAKE_RECORD/cargo.args"
for a in "$@"; do
  if [ "$a" = "--version" ]; then echo "cargo $FAKE_CARGO_VERSION (f2d3ce0bd 2026-03-21)"; exit 0; fi
done
env > "$FAKE_RECORD/cargo.env"
echo "cargo build done"
)sh";

class MiseCargoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok()) << svc_.error();
    for (const char* sub : {"Tarnwick", "bin", "home", "record", "cargo-home", "project"}) {
      ASSERT_FALSE(fs::mkdirAll(dir_.file(sub)));
    }
    ASSERT_FALSE(fs::writeFile(dir_.file("Tarnwick/service.json"),
                               format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                      svc_.gatewayPort(), svc_.adminPort())));
    ASSERT_FALSE(fs::writeFile(dir_.file("bin/mise"), fakeMise, 0755));
    ASSERT_FALSE(fs::writeFile(dir_.file("bin/cargo"), fakeCargo, 0755));
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=" + dir_.file("bin") + ":/usr/bin:/bin",
                                  "HOME=" + dir_.file("home"),
                                  "CARGO_HOME=" + dir_.file("cargo-home"),
                                  "PROGRAMDATA=" + dir_.path(),
                                  "TMPDIR=" + dir_.path(),
                                  "SSL_CERT_FILE=" + svc_.caFile(),
                                  "FAKE_RECORD=" + dir_.file("record"),
                                  "FAKE_CARGO_VERSION=1.80.0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  test::ProcessRun cli(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    return runIn(dir_.file("project"), TW_CLI_BINARY, args, env(extra));
  }

  std::string recorded(const std::string& file) const {
    auto text = test::readFile(dir_.file("record/" + file));
    return text ? *text : "";
  }

  std::string port() const { return std::to_string(svc_.gatewayPort()); }

  // The observer's lines on standard error, in order, with the repetitions
  // that depend on timing folded: reporter lines of a transfer still waiting
  // are dropped, so are periodic progress lines after the first (a slow
  // machine can tick once more between the last byte and the completion
  // line), and a line equal to the one before it is left out.
  static std::vector<std::string> observerLines(const std::string& err) {
    std::vector<std::string> out;
    bool progressSeen = false;
    for (const std::string& line : split(err, "\n")) {
      if (!hasPrefix(line, "[tw-cli] ")) continue;
      if (contains(line, " waiting for gateway response; ") && !contains(line, "; elapsed 0s;")) continue;
      if (contains(line, " download: ")) {
        if (progressSeen) continue;
        progressSeen = true;
      }
      if (!out.empty() && out.back() == line) continue;
      out.push_back(line);
    }
    return out;
  }

  FakeService svc_{R"({"gateway": {
      "/dist/v20.0.0/node-linux-x64.tar.gz": {"body_size": 5000, "body_delay_ms": 1600},
      "/dist/v99.0.0/missing.tar.gz": {"status": 404, "body": "no such release", "body_delay_ms": 1600}
  }})"};
  TempDir dir_;
};

TEST_F(MiseCargoRun, MiseDownloadsThroughTheObserver) {
  test::ProcessRun run = cli({"mise", "install", "node@20"}, {"FAKE_NODE=v20.0.0/node-linux-x64.tar.gz"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(recorded("node.tar.gz"), std::string(5000, 'x'));

  auto lines = observerLines(run.err);
  ASSERT_EQ(lines.size(), 5u) << run.err;
  EXPECT_EQ(lines[0], "[tw-cli] observing mise downloads; original verification remains enabled");
  EXPECT_EQ(lines[1], "[tw-cli] download #1 waiting for gateway response; elapsed 0s; no file data received");
  EXPECT_EQ(lines[2], "[tw-cli] download #1 download: 0/5000 bytes (0.0%), 0 B/s");
  EXPECT_TRUE(hasPrefix(lines[3],
                        "[tw-cli] download #1 received complete; mise may still verify/extract: 5000/5000 bytes "
                        "(100.0%), "))
      << lines[3];
  EXPECT_TRUE(hasSuffix(lines[3], " B/s")) << lines[3];
  EXPECT_EQ(lines[4], "[tw-cli] mise command complete");

  // mise was pointed at the observer, and the gateway saw the request under
  // the Node.js gateway name over a pinned TLS connection.
  auto childEnv = json::parse(recorded("mise.env"));
  ASSERT_TRUE(childEnv.ok());
  EXPECT_EQ(childEnv->find("MISE_RAW")->asString(), "1");
  EXPECT_TRUE(hasPrefix(childEnv->find("MISE_GO_DOWNLOAD_MIRROR")->asString(), "http://127.0.0.1:"));
  EXPECT_EQ(childEnv->find("HTTPS_PROXY"), nullptr);
  bool seen = false;
  for (const auto& r : svc_.requests()) {
    if (r.path != "/dist/v20.0.0/node-linux-x64.tar.gz") continue;
    seen = true;
    EXPECT_EQ(r.header("Host"), std::string(nodejsGatewayHost) + ":" + port());
    EXPECT_EQ(r.sni, std::string(nodejsGatewayHost));
  }
  EXPECT_TRUE(seen);
}

TEST_F(MiseCargoRun, MiseSeesTheGatewaysError) {
  test::ProcessRun run = cli({"mise", "install", "node@99"}, {"FAKE_NODE=v99.0.0/missing.tar.gz"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("mise: download failed: HTTP Error 404: Not Found: no such release"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("tw-cli: TOOL_EXECUTION_FAILED: cannot run mise: exit status 1"), std::string::npos)
      << run.err;

  auto lines = observerLines(run.err);
  ASSERT_EQ(lines.size(), 6u) << run.err;
  EXPECT_EQ(lines[0], "[tw-cli] observing mise downloads; original verification remains enabled");
  EXPECT_EQ(lines[1], "[tw-cli] download #1 waiting for gateway response; elapsed 0s; no file data received");
  EXPECT_EQ(lines[2], "[tw-cli] download #1 gateway returned HTTP 404; mise will handle the error");
  EXPECT_EQ(lines[3], "[tw-cli] download #1 HTTP error: 0 bytes, total unknown, 0 B/s");
  EXPECT_TRUE(hasPrefix(lines[4], "[tw-cli] download #1 failed: 0 bytes, total unknown, ")) << lines[4];
  EXPECT_EQ(lines[5], "[tw-cli] mise command failed; original exit status preserved");
}

TEST_F(MiseCargoRun, MiseInJSONModeHasNoObserver) {
  test::ProcessRun run = cli({"--json", "mise", "install", "node@20"}, {"FAKE_NODE=v20.0.0/node-linux-x64.tar.gz"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err.find("[tw-cli]"), std::string::npos) << run.err;

  // mise gets its profile's gateway URLs unchanged, and no pin.
  auto childEnv = json::parse(recorded("mise.env"));
  ASSERT_TRUE(childEnv.ok());
  EXPECT_EQ(childEnv->find("MISE_URL_REPLACEMENTS")->asString(), miseURLReplacementsForPort(port()));
  EXPECT_EQ(childEnv->find("MISE_GO_DOWNLOAD_MIRROR")->asString(), toolGatewayURL(goSDKGatewayHost, port()));
  EXPECT_EQ(childEnv->find("MISE_RAW"), nullptr);
  EXPECT_EQ(childEnv->find("HTTPS_PROXY"), nullptr);
}

// A proxy of the user's cannot reach the observer on this machine's
// loopback: mise is told to reach 127.0.0.1 directly, and downloads through
// the observer; a list that is "*" stays as it is.
TEST_F(MiseCargoRun, MiseWithAUserProxyReachesTheObserverDirectly) {
  FakeService proxy(R"({"admin": {"*": {"status": 502, "body": "the user's proxy cannot reach this loopback"}}})");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string domain = std::string(tarnwickDomain) + ",." + std::string(tarnwickDomain);
  struct Row {
    std::vector<std::string> env;
    std::string noProxy;  // the child's NO_PROXY and no_proxy
  } rows[] = {
      {{"HTTP_PROXY=" + proxy.adminURL()}, domain + ",127.0.0.1"},
      {{"http_proxy=" + proxy.adminURL(), "no_proxy=.corp.example"}, ".corp.example," + domain + ",127.0.0.1"},
      {{"ALL_PROXY=" + proxy.adminURL(), "http_proxy=" + proxy.adminURL(), "NO_PROXY= * "}, "*"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.env.front());
    ASSERT_FALSE(fs::removeAll(dir_.file("record/node.tar.gz")));
    std::vector<std::string> extra = {"FAKE_NODE=v20.0.0/node-linux-x64.tar.gz", "FAKE_MISE_PROXY=environment"};
    extra.insert(extra.end(), row.env.begin(), row.env.end());
    test::ProcessRun run = cli({"mise", "install", "node@20"}, extra);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(recorded("node.tar.gz"), std::string(5000, 'x'));
    auto childEnv = json::parse(recorded("mise.env"));
    ASSERT_TRUE(childEnv.ok());
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      const json::Value* value = childEnv->find(name);
      ASSERT_NE(value, nullptr) << name;
      EXPECT_EQ(value->asString(), row.noProxy) << name;
    }
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(MiseCargoRun, CargoGetsTheInsertedArguments) {
  test::ProcessRun run = cli({"cargo", "+nightly", "build", "--release", "--", "--registry", "x"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "cargo build done\n");
  // The version check asks the selected toolchain, then the build runs with
  // the crates-io source replaced for this run.
  EXPECT_EQ(recorded("cargo.args"),
            "+nightly\n--version\n\n"
            "+nightly\n--config\nsource.crates-io.replace-with=\"tarnwick-public\"\n--config\n"
            "source.tarnwick-public.registry=\"sparse+https://crates-index.tarnwick.internal:" +
                port() + "/\"\nbuild\n--release\n--\n--registry\nx\n\n");
  EXPECT_NE(recorded("cargo.env").find("HTTPS_PROXY=http://127.0.0.1:"), std::string::npos) << recorded("cargo.env");
}

TEST_F(MiseCargoRun, OfflineCargoNeedsNoService) {
  svc_.stop();
  test::ProcessRun run = cli({"cargo", "build", "--offline"}, {"FAKE_CARGO_VERSION=1.67.1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // No version gate, no relay; the same source replacement.
  EXPECT_EQ(recorded("cargo.args"),
            "--config\nsource.crates-io.replace-with=\"tarnwick-public\"\n--config\n"
            "source.tarnwick-public.registry=\"sparse+https://crates-index.tarnwick.internal:" +
                port() + "/\"\nbuild\n--offline\n\n");
  EXPECT_EQ(recorded("cargo.env").find("HTTPS_PROXY"), std::string::npos);
}

TEST_F(MiseCargoRun, CargoVersionGates) {
  test::ProcessRun run = cli({"--json", "cargo", "build"}, {"FAKE_CARGO_VERSION=1.67.1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "{\"schema_version\":1,\"code\":\"TOOL_VERSION_UNSUPPORTED\",\"message\":\"Cargo \\u003e= 1.68.0 is "
            "required for sparse registry acceleration\",\"next_action\":\"\",\"next_command\":[],\"exit_code\":1}\n");
  EXPECT_EQ(recorded("cargo.args"), "--version\n\n");

  // The doctor's check is read-only.
  run = cli({"doctor", "cargo"}, {"FAKE_CARGO_VERSION=1.67.1", "RUSTUP_AUTO_INSTALL=1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "PASS  executable: " + dir_.file("bin/cargo") +
                         "\n"
                         "FAIL  tool_version: Cargo >= 1.68.0 is required for sparse registry acceleration\n"
                         "      next: upgrade cargo to >= 1.68.0\n"
                         "Result: FAIL\n");
  run = cli({"doctor", "cargo"}, {"RUSTUP_AUTO_INSTALL=1"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("PASS  tool_version: >= 1.68.0\n"), std::string::npos) << run.out;
}

// A configuration or credentials file that is no regular file (a FIFO, or a
// link to /dev/stdin, which a cloned repository can carry) is neither read
// nor waited on: the run and its explanation keep cargo native. Each run has
// a time limit, so a reader that blocks fails the test instead of hanging it.
TEST_F(MiseCargoRun, CargoConfigurationThatIsNoFileKeepsCargoNative) {
  struct Row {
    std::string file;
    bool fifo;  // else a link to /dev/stdin
  };
  const std::vector<Row> rows = {
      {"project/.cargo/config.toml", true},  {"project/.cargo/config.toml", false},
      {"project/.cargo/config", true},       {"cargo-home/config.toml", true},
      {"cargo-home/credentials.toml", true}, {"cargo-home/credentials", false},
  };
  for (const Row& row : rows) {
    const std::string path = dir_.file(row.file);
    const std::string what = row.file + (row.fifo ? " (FIFO)" : " (link to /dev/stdin)");
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(path)));
    if (row.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << what;
    } else {
      ASSERT_EQ(::symlink("/dev/stdin", path.c_str()), 0) << what;
    }
    (void)fs::removeFile(dir_.file("record/cargo.args"));

    test::ProcessRun run =
        test::runProgramIn(dir_.file("project"), TW_CLI_BINARY, {"cargo", "build"}, env(), std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, 0) << what << ": " << run.err;
    // Native: no version check, no inserted source.
    EXPECT_EQ(recorded("cargo.args"), "build\n\n") << what;

    run = test::runProgramIn(dir_.file("project"), TW_CLI_BINARY, {"--explain", "--json", "cargo", "build"}, env(),
                             std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, 0) << what << ": " << run.err;
    auto doc = json::parse(run.out);
    ASSERT_TRUE(doc.ok()) << what << ": " << run.out;
    EXPECT_EQ(doc->find("policy")->asString(), "local_passthrough") << what;
    EXPECT_TRUE(doc->find("url_replacements")->isNull()) << what;
    ASSERT_EQ(::unlink(path.c_str()), 0) << what;
  }
}

// The real cargo builds a fresh project offline through tw-cli, with the
// crates-io source replaced by the gateway registry it never needs to reach.
// tools/install-deps.sh installs no cargo: Debian 12's (0.66) is older than
// the 1.68 that the cargo profile needs, and tw-cli refuses it. The test runs
// where a rustup toolchain's cargo is on PATH or in rustup's own place,
// ~/.cargo/bin.
TEST_F(MiseCargoRun, RealCargoBuildsOffline) {
  auto cargo = proc::lookPath("cargo");
  if (const char* home = std::getenv("HOME"); !cargo && home && *home) {
    cargo = proc::lookPathIn("cargo", std::string(home) + "/.cargo/bin");
  }
  if (!cargo) {
    GTEST_SKIP() << "cargo is not installed: the cargo profile needs cargo 1.68 or later, newer than Debian 12's "
                    "cargo (0.66), so tools/install-deps.sh installs none; rustup installs a current one";
  }
  svc_.stop();
  const char* realHome = std::getenv("HOME");
  const char* rustupHome = std::getenv("RUSTUP_HOME");
  std::string rustup = rustupHome && *rustupHome ? rustupHome : std::string(realHome ? realHome : "") + "/.rustup";
  const std::string cargoDir = fs::dirName(*cargo);
  // The fake tools stay off PATH; the cargo home is empty, the toolchains
  // are the installed ones.
  std::vector<std::string> cargoEnv;
  for (const std::string& e : env()) {
    if (!hasPrefix(e, "PATH=")) cargoEnv.push_back(e);
  }
  cargoEnv.insert(cargoEnv.end(), {"PATH=" + cargoDir + ":/usr/bin:/bin", "RUSTUP_HOME=" + rustup,
                                   "CARGO_TARGET_DIR=" + dir_.file("target"), "USER=tw"});

  test::ProcessRun version = runIn(dir_.file("project"), *cargo, {"--version"}, cargoEnv);
  ASSERT_EQ(version.exitCode, 0) << version.err;
  if (validateCargoVersion(version.out)) {
    GTEST_SKIP() << *cargo << " is " << trimSpace(version.out)
                 << ", older than the 1.68 that the cargo profile needs (Debian 12's cargo is 0.66); rustup "
                    "installs a current one";
  }
  test::ProcessRun init = runIn(dir_.file("project"), *cargo, {"init", "--name", "hello", "--vcs", "none"}, cargoEnv);
  ASSERT_EQ(init.exitCode, 0) << init.err;
  test::ProcessRun run = runIn(dir_.file("project"), TW_CLI_BINARY, {"cargo", "build", "--offline"}, cargoEnv);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(dir_.file("target/debug/hello")));
}

}  // namespace
}  // namespace tw
