// Scoop readiness and `doctor scoop`: the controlled-runtime announcement,
// the health, capability and readiness paths against the fake service, the
// Scoop root and provenance receipt on disk, and the doctor's reports with
// fake programs on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/core/cli_failure.h"
#include "app/scoop/scoop_doctor.h"
#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "app/tools/tool_doctor.h"
#include "app/tools/tool_gateway.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "support/cli_runner.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::ScopedEnv;
using testing::ScopedValue;

// A valid lowercase 40-hex main commit; the provenance cases also reuse it as a wrong core commit
// and change its case and length.
const std::string mainCommit = "0123456789abcdef0123456789abcdef01234567";

// Creates parent directories, writes the file, then sets the mode, ignoring chmod's result. The
// ASSERT inside this void helper returns only from the helper, so a failed write does not stop the
// calling test by itself.
void writeDoctorFile(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(testing::detail::writeFile(path, text));
  ::chmod(path.c_str(), mode);
}

std::string receipt(const std::string& owner, const std::string& core, const std::string& main,
                    const std::string& extra = "") {
  // Built by plain concatenation with no escaping, so arguments must not hold quotes, and extra is
  // spliced before the closing brace and must begin with a comma. Example: receipt("o", "c", "m")
  // gives {"owner":"o","core_commit":"c","main_commit":"m"}.
  return R"({"owner":")" + owner + R"(","core_commit":")" + core + R"(","main_commit":")" + main + "\"" + extra +
         "}";
}

// A Scoop root installed by the bundle: the receipt and the core script.
void installScoopRoot(const std::string& root, const std::string& receiptText) {
  writeDoctorFile(root + "/" + scoopReceiptFileName, receiptText);
  // Provenance inspection also requires this core script as a regular file or a link to one;
  // removing it makes the root incomplete.
  writeDoctorFile(root + "/apps/scoop/current/lib/core.ps1", "# core\n");
}

// The controlled runtime's two variables for one test.
class ControlledRuntime {
 public:
  // A nullopt value leaves that variable unset, which is how the tests produce a partial
  // announcement.
  ControlledRuntime(const std::optional<std::string>& admin, const std::optional<std::string>& tls)
      : admin_("TARNWICK_ADMIN_URL", admin), tls_("TARNWICK_TLS_ADDRESS", tls) {}
  // Announces the given FakeService: its admin URL, and a TLS address on loopback at its gateway
  // port.
  explicit ControlledRuntime(const testing::FakeService& svc)
      : ControlledRuntime(svc.adminURL(), "127.0.0.1:" + std::to_string(svc.gatewayPort())) {}

 private:
  ScopedEnv admin_, tls_;
};

// A runtime counts as controlled only when both variables are present and, after trimming, the
// admin URL is http to a loopback IP literal with a port and nothing after it, and the TLS address
// is a loopback IP and port. The admin target keeps its text, scheme case included, while the TLS
// address becomes an https URL. Localhost, other addresses, a missing port, a path, a query, a
// fragment or user info all fail.
TEST(ScoopRuntimeTargets, Announcement) {
  struct Case {
    std::optional<std::string> admin, tls;
    bool controlled;
    healthCheckTargets targets;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5003", "127.0.0.1:5443", true, {"http://127.0.0.1:5003", "https://127.0.0.1:5443"}},
      {"  HTTP://127.9.0.1:7  ", " 127.0.0.2:8 ", true, {"HTTP://127.9.0.1:7", "https://127.0.0.2:8"}},
      {"http://[::1]:5003", "[::1]:5443", true, {"http://[::1]:5003", "https://[::1]:5443"}},
      {"http://127.0.0.1:5003", std::nullopt, false, {}},
      {std::nullopt, "127.0.0.1:5443", false, {}},
      {"http://127.0.0.1:5003", "   ", false, {}},
      {"http://127.0.0.1:5003/", "127.0.0.1:5443", false, {}},
      {"http://127.0.0.1:5003/admin", "127.0.0.1:5443", false, {}},
      {"http://127.0.0.1:5003?x=1", "127.0.0.1:5443", false, {}},
      {"http://127.0.0.1:5003#top", "127.0.0.1:5443", false, {}},
      {"http://user@127.0.0.1:5003", "127.0.0.1:5443", false, {}},
      {"http://localhost:5003", "127.0.0.1:5443", false, {}},
      {"http://10.0.0.1:5003", "127.0.0.1:5443", false, {}},
      {"http://127.0.0.1", "127.0.0.1:5443", false, {}},
      {"https://127.0.0.1:5003", "127.0.0.1:5443", false, {}},
      {"http://127.0.0.1:5003", "localhost:5443", false, {}},
      {"http://127.0.0.1:5003", "127.0.0.1", false, {}},
      {"http://127.0.0.1:5003", "10.1.1.1:5443", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admin.value_or("<unset>") + " / " + c.tls.value_or("<unset>"));
    ControlledRuntime env(c.admin, c.tls);
    scoopRuntimeTargets got = scoopRuntimeHealthTargets();
    EXPECT_EQ(got.Controlled, c.controlled);
    if (c.controlled) {
      EXPECT_EQ(got.Targets, c.targets);
    }
  }
}

TEST(ScoopGatewayPort, RuntimeOrInstalled) {
  // resolveToolGatewayPort is replaced so that the installed port is 6443. Without a TLS address,
  // that value is returned even though the admin URL is set.
  ScopedValue<decltype(resolveToolGatewayPort)> installed(
      resolveToolGatewayPort, [] { return Expected<std::string>(std::string("6443")); });
  {
    ControlledRuntime env("http://127.0.0.1:5003", std::nullopt);
    EXPECT_EQ(*scoopGatewayPort(), "6443");
  }
  {
    // With a TLS address, the port comes from it, and brackets around an IPv6 host are handled.
    ControlledRuntime env("http://127.0.0.1:5003", "[::1]:4443");
    EXPECT_EQ(*scoopGatewayPort(), "4443");
  }
  {
    // An empty port after the colon comes back as an empty string, while the non-digit port below
    // is an error mentioning invalid port.
    ControlledRuntime env("http://127.0.0.1:5003", "127.0.0.1:");
    EXPECT_EQ(*scoopGatewayPort(), "");
  }
  {
    ControlledRuntime env("http://127.0.0.1:5003", "127.0.0.1:44x");
    auto port = scoopGatewayPort();
    ASSERT_FALSE(port);
    EXPECT_NE(port.error().text().find("invalid port"), std::string::npos) << port.error().text();
  }
  // Outside the blocks no runtime is announced, so the installed resolver's error reaches the
  // caller with its text unchanged.
  ScopedValue<decltype(resolveToolGatewayPort)> broken(
      resolveToolGatewayPort, [] { return Expected<std::string>(newError("cannot resolve Tarnwick gateway port: x")); });
  EXPECT_EQ(scoopGatewayPort().error().text(), "cannot resolve Tarnwick gateway port: x");
}

// The installed service's hooks, recording whether they were asked.
class InstalledService {
 public:
  // Replaces the installed service's health check and readiness gate with lambdas that set the
  // flags. Health answers a default HealthResult, and readiness returns readyError as it is at
  // call time, so a test can change it after construction. The lambdas capture this, so the object
  // must stay where it was built.
  InstalledService()
      : health_(checkHealth,
                [this](const Context&) {
                  healthAsked = true;
                  return HealthResult{};
                }),
        ready_(ensureTarnwickReadyForTool,
               [this](const Context&) {
                 readyAsked = true;
                 return readyError;
               }) {}
  bool healthAsked = false;
  bool readyAsked = false;
  Error readyError;

 private:
  ScopedValue<healthChecker> health_;
  ScopedValue<std::function<Error(const Context&)>> ready_;
};

std::string capabilityScript(const std::string& document) {
  // The document is encoded as a JSON string under body, so the service answers with that exact
  // text, malformed or trailing parts included.
  return R"({"admin": {"/api/v1/capabilities": {"body": )" + json::encode(json::Value(document)) + "}}}";
}

// With both variables announced, health and capability reads go to the announced runtime, and the
// installed hooks are never consulted.
TEST(ScoopReadiness, ControlledRuntimeIsUsedAndReadStrictly) {
  testing::FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  ControlledRuntime env(svc);
  InstalledService installed;

  HealthResult health = checkScoopHealth(Context::background());
  EXPECT_TRUE(health.healthy()) << health.SimpleStatusLine();
  EXPECT_EQ(health.Version, "1.2.3");
  EXPECT_FALSE(installed.healthAsked);

  EXPECT_FALSE(ensureScoopAccelerationReady(Context::background(), {"route.github-release.v1"}));
  // Only the absent capabilities are listed, in request order and separated by commas.
  // download-gateway.v1 is among the service's default capabilities, so it is left out.
  EXPECT_EQ(ensureScoopAccelerationReady(Context::background(), {"route.none.v1", "download-gateway.v1", "route.x.v1"})
                .text(),
            "controlled Tarnwick lacks capabilities: route.none.v1, route.x.v1");
  EXPECT_FALSE(installed.readyAsked);

  struct Case {
    std::string script;
    std::string error;
  };
  // The controlled reader is strict: unknown fields fail at the top level and inside service, and
  // schema 2 is refused. 404 and 201 are both reported with their reason phrases, and a failing
  // summary is reported as an unhealthy runtime.
  const Case cases[] = {
      {capabilityScript(R"({"schema_version":1,"capabilities":[],"extra":1})"), "json: unknown field \"extra\""},
      {capabilityScript(R"({"schema_version":1,"service":{"version":"1","arch":"x"}})"), "json: unknown field \"arch\""},
      {capabilityScript(R"({"schema_version":2,"capabilities":["route.github-release.v1"]})"),
       "controlled Tarnwick capability schema 2 is unsupported"},
      {R"({"admin": {"/api/v1/capabilities": {"status": 404}}})", "capability endpoint returned 404 Not Found"},
      {R"({"admin": {"/api/v1/capabilities": {"status": 201, "json": {"schema_version": 1}}}})",
       "capability endpoint returned 201 Created"},
      {R"({"admin": {"/api/summary": {"status": 503}}})", "controlled Tarnwick runtime is unhealthy: failed reason=summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case replaces the script before its call, so it sees only its own answers.
    ASSERT_TRUE(testing::detail::replaceFile(svc.scriptPath(), c.script));
    EXPECT_EQ(ensureScoopAccelerationReady(Context::background(), {"route.github-release.v1"}).text(), c.error);
  }
  // Data after the first value is not examined.
  ASSERT_TRUE(testing::detail::replaceFile(
      svc.scriptPath(), capabilityScript(R"({"schema_version":1,"capabilities":["a.v1"]} trailing)")));
  auto set = readScoopCapabilities(Context::background());
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->Capabilities, std::vector<std::string>{"a.v1"});
  EXPECT_FALSE(installed.healthAsked);
  EXPECT_FALSE(installed.readyAsked);
}

TEST(ScoopReadiness, InstalledServiceWithoutAnAnnouncement) {
  testing::FakeService svc(capabilityScript(R"({"schema_version":1,"capabilities":["route.git-github.v1"],"extra":1})"));
  ASSERT_TRUE(svc.ok()) << svc.error();
  // Only one of the two variables: the installed service is asked.
  ControlledRuntime env(svc.adminURL(), std::nullopt);
  InstalledService installed;
  // The installed service's capability URLs are pointed at the FakeService endpoint, so the
  // installed path reads a real document.
  ScopedValue<decltype(resolveServiceCapabilityURLs)> urls(resolveServiceCapabilityURLs, [&] {
    return Expected<std::vector<std::string>>(std::vector<std::string>{svc.adminURL() + "/api/v1/capabilities"});
  });

  // The installed health hook answers a default HealthResult, which does not count as healthy.
  EXPECT_FALSE(checkScoopHealth(Context::background()).healthy());
  EXPECT_TRUE(installed.healthAsked);

  // The lenient reader of the installed service accepts the extra key.
  EXPECT_FALSE(ensureScoopAccelerationReady(Context::background(), {"route.git-github.v1"}));
  EXPECT_TRUE(installed.readyAsked);
  Error missing = ensureScoopAccelerationReady(Context::background(), {"route.other.v1"});
  // On the installed path a missing capability carries the SERVICE_UPGRADE_REQUIRED code, whereas
  // the controlled path gave only text.
  EXPECT_EQ(findErrorCode(missing).value_or(""), "SERVICE_UPGRADE_REQUIRED");

  installed.readyError = newError("Tarnwick service did not become healthy within 30s");
  // A readiness error is returned as it stands, even though the capability is present.
  Error notReady = ensureScoopAccelerationReady(Context::background(), {"route.git-github.v1"});
  EXPECT_EQ(notReady.text(), "Tarnwick service did not become healthy within 30s");
}

class ScoopHome : public ::testing::Test {
 protected:
  // HOME points at a temporary directory and SCOOP is unset, so resolution starts from the
  // defaults.
  ScoopHome() : homeEnv_("HOME", home.path()), scoopEnv_("SCOOP", std::nullopt) {}
  testing::TempDir home;

 private:
  ScopedEnv homeEnv_, scoopEnv_;
};

// Resolution order, as checked here: a non-blank SCOOP wins over the config file. Otherwise
// root_path from HOME/.config/scoop/config.json is used if the file parses and the value is not
// blank. Otherwise the root is HOME/scoop. Values are trimmed and lexically cleaned, e.g.
// /opt/scoop/../apps/scoop becomes /opt/apps/scoop and /srv/scoop/ loses its slash. A relative
// SCOOP is joined to the working directory.
TEST_F(ScoopHome, RootResolution) {
  EXPECT_EQ(*configuredScoopRoot(), home.path() + "/scoop");
  {
    ScopedEnv blank("SCOOP", "   ");
    EXPECT_EQ(*configuredScoopRoot(), home.path() + "/scoop");
  }
  std::string config = home.path() + "/.config/scoop/config.json";
  writeDoctorFile(config, "not json");
  EXPECT_EQ(*configuredScoopRoot(), home.path() + "/scoop");
  writeDoctorFile(config, R"({"root_path":"  "})");
  EXPECT_EQ(*configuredScoopRoot(), home.path() + "/scoop");
  writeDoctorFile(config, R"({"root_path":"/opt/scoop/../apps/scoop","other":1})");
  EXPECT_EQ(*configuredScoopRoot(), "/opt/apps/scoop");
  {
    ScopedEnv set("SCOOP", " /srv/scoop/ ");
    EXPECT_EQ(*configuredScoopRoot(), "/srv/scoop");
  }
  {
    ScopedEnv relative("SCOOP", "rel/scoop");
    auto cwd = fs::workingDirectory();
    EXPECT_EQ(*configuredScoopRoot(), *cwd + "/rel/scoop");
  }
}

TEST_F(ScoopHome, Provenance) {
  std::string root = home.path() + "/scoop";
  auto missing = inspectScoopProvenance();
  ASSERT_FALSE(missing);
  // rfind at position 0 checks that the text starts with the prefix, leaving the rest of the open
  // error unconstrained.
  EXPECT_EQ(missing.error().text().rfind("read Zephlane Scoop receipt: open " + root, 0), 0u)
      << missing.error().text();

  const std::string core = pinnedScoopCoreCommit;
  const std::string refused = "unsupported Scoop provenance or core identity";
  struct Case {
    std::string receipt;
    std::string result;
  };
  // Unknown receipt fields such as extra are accepted. The owner is compared case-sensitively,
  // main_commit must be a lowercase 40-hex commit, and core_commit must be present and equal
  // pinnedScoopCoreCommit. Each of these breaches gives the same refusal, while malformed JSON is
  // reported with a parse prefix.
  const Case cases[] = {
      {receipt("zephlane-pellvane", core, mainCommit, R"(,"extra":{"x":1})"), "core " + core + "; main " + mainCommit},
      {"{", "parse Zephlane Scoop receipt: unexpected end of JSON input"},
      {R"({"owner":1})",
       "parse Zephlane Scoop receipt: json: cannot unmarshal number into Go struct field "
       "scoopProvenanceReceipt.owner of type string"},
      {receipt("Zephlane-Pellvane", core, mainCommit), refused},
      {receipt("zephlane-pellvane", core, "0123456789ABCDEF0123456789abcdef01234567"), refused},
      {receipt("zephlane-pellvane", core, mainCommit.substr(1)), refused},
      {receipt("zephlane-pellvane", mainCommit, mainCommit), refused},
      {R"({"owner":"zephlane-pellvane","main_commit":")" + mainCommit + "\"}", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receipt);
    installScoopRoot(root, c.receipt);
    auto got = inspectScoopProvenance();
    // Both branches yield a string, so one comparison covers success and failure.
    EXPECT_EQ(got ? *got : got.error().text(), c.result);
  }

  installScoopRoot(root, receipt("zephlane-pellvane", core, mainCommit));
  // The core script must be a regular file: when it is removed or replaced by a directory the core
  // is incomplete, while a symbolic link to a regular file is accepted.
  std::filesystem::remove(root + "/apps/scoop/current/lib/core.ps1");
  EXPECT_EQ(inspectScoopProvenance().error().text(), "supported Scoop core is incomplete");
  std::filesystem::create_directories(root + "/apps/scoop/current/lib/core.ps1");
  EXPECT_EQ(inspectScoopProvenance().error().text(), "supported Scoop core is incomplete");
  std::filesystem::remove(root + "/apps/scoop/current/lib/core.ps1");
  writeDoctorFile(root + "/core-real.ps1", "# core\n");
  std::filesystem::create_symlink(root + "/core-real.ps1", root + "/apps/scoop/current/lib/core.ps1");
  EXPECT_TRUE(inspectScoopProvenance());
}

// The doctor with a supported Scoop root, fake scoop and powershell.exe on
// PATH and the fake service announced as the controlled runtime.
class ScoopDoctorTest : public ::testing::Test {
 protected:
  // The protected members are declared before the private environment members, so bin, home and
  // svc already exist when the initializers read their paths and ports.
  ScoopDoctorTest()
      : pathEnv_("PATH", bin.path()),
        homeEnv_("HOME", home.path()),
        scoopEnv_("SCOOP", home.path() + "/scoop"),
        runtime_(svc) {
    // PATH holds only this directory, so these two scripts are the only scoop and powershell.exe
    // found.
    writeDoctorFile(bin.file("scoop"), "#!/bin/sh\nexit 0\n", 0755);
    writeDoctorFile(bin.file("powershell.exe"), "#!/bin/sh\nexit 0\n", 0755);
    installScoopRoot(home.path() + "/scoop", receipt("zephlane-pellvane", pinnedScoopCoreCommit, mainCommit));
  }

  testing::TempDir bin, home;
  testing::FakeService svc;
  test::CapturedOutput output;

 private:
  ScopedEnv pathEnv_, homeEnv_, scoopEnv_;
  ControlledRuntime runtime_;
};

// Duplicate, unknown, single-dash and empty arguments all give the usage text before any PATH
// lookup, and nothing is printed.
TEST_F(ScoopDoctorTest, UsageErrorBeforeAnyCheck) {
  bool looked = false;
  ScopedValue<decltype(lookPathForScoopDoctor)> look(lookPathForScoopDoctor,
                                                      [&](const std::string&) -> Expected<std::string> {
                                                        looked = true;
                                                        return std::string("/x");
                                                      });
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json", "--json"}, {"--text"}, {"-json"}, {""}}) {
    EXPECT_EQ(runScoopDoctor(args).text(), "usage: tw-cli doctor scoop [--json]");
  }
  EXPECT_FALSE(looked);
  EXPECT_EQ(output.outBuf.str(), "");
}

TEST_F(ScoopDoctorTest, AllChecksPass) {
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string provenance = "core " + std::string(pinnedScoopCoreCommit) + "; main " + mainCommit;

  EXPECT_FALSE(runScoopDoctor({}));
  // Each text line is the status, two spaces, the id, a colon and the message. The order is fixed:
  // both executables, provenance, service health, service capabilities, then the overall result.
  EXPECT_EQ(output.outBuf.str(), "PASS  scoop_executable: " + bin.file("scoop") +
                                     "\n"
                                     "PASS  powershell.exe_executable: " +
                                     bin.file("powershell.exe") +
                                     "\n"
                                     "PASS  provenance: " +
                                     provenance +
                                     "\n"
                                     "PASS  service_health: ok version=1.2.3\n"
                                     "PASS  service_capabilities: payload and GitHub Release routes present\n"
                                     "Result: PASS\n");

  output.outBuf.clear();
  EXPECT_FALSE(runScoopDoctor({"--json"}));
  auto expected = json::parse(R"({"schema_version":1,"tool":"scoop","overall":"pass",
    "policy":"accelerated_network","stages":["service_health","service_capabilities","execute"],"checks":[
    {"id":"scoop_executable","status":"pass","message":")" + bin.file("scoop") + R"("},
    {"id":"powershell.exe_executable","status":"pass","message":")" + bin.file("powershell.exe") + R"("},
    {"id":"provenance","status":"pass","message":")" + provenance + R"("},
    {"id":"service_health","status":"pass","message":"ok version=1.2.3"},
    {"id":"service_capabilities","status":"pass","message":"payload and GitHub Release routes present"}]})")
                                ;
  ASSERT_TRUE(expected);
  // The expected report is parsed and then encoded with indentation, no HTML escaping and a
  // trailing newline, so it is compared in the same layout as the output.
  EXPECT_EQ(output.outBuf.str(), json::encode(*expected, {.indent = true, .escapeHTML = false, .trailingNewline = true}));
}

TEST_F(ScoopDoctorTest, FirstFailingCheckEndsTheReport) {
  ASSERT_TRUE(svc.ok()) << svc.error();
  // A 500 from the mirrors overview makes the service unhealthy; recovery is the check
  // serviceRecoveryCheck builds for that reason text.
  const std::string unhealthy = R"({"admin": {"/api/mirrors/overview": {"status": 500}}})";
  const std::string schema2 =
      capabilityScript(R"({"schema_version":2,"capabilities":["download-gateway.v1","route.github-release.v1"]})");
  const std::string lacking = capabilityScript(R"({"schema_version":1,"capabilities":["download-gateway.v1"]})");
  const std::string extraKey = capabilityScript(R"({"schema_version":1,"capabilities":[],"x":1})");
  toolDoctorCheck recovery = serviceRecoveryCheck("failed reason=mirrors");
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir& bin, const std::string& root)> breakIt;
    std::string script;  // the fake service's answers, "" for the defaults
    size_t passed;
    toolDoctorCheck failed;
  };
  const std::string installAction = "install Scoop with pellvane and retry";
  const std::vector<std::string> upgrade = {"tw-cli", "service", "upgrade"};
  // passed counts the checks ahead of the failure in doctor order: 0 for scoop, 1 for
  // powershell.exe, 2 for provenance, 3 for health and 4 for each capability failure.
  const Case cases[] = {
      {"no scoop", [](auto& b, auto&) { std::filesystem::remove(b.file("scoop")); }, "", 0,
       {"scoop_executable", "fail", "exec: \"scoop\": executable file not found in $PATH", installAction,
        "TOOL_NOT_FOUND", {}}},
      {"no powershell.exe", [](auto& b, auto&) { std::filesystem::remove(b.file("powershell.exe")); }, "", 1,
       {"powershell.exe_executable", "fail", "exec: \"powershell.exe\": executable file not found in $PATH",
        installAction, "TOOL_NOT_FOUND", {}}},
      {"provenance", [](auto&, auto& root) { writeDoctorFile(root + "/" + scoopReceiptFileName, receipt("x", "y", "z")); }, "",
       2,
       {"provenance", "fail", "unsupported Scoop provenance or core identity",
        "reinstall Scoop with the supported pellvane bundle", "SCOOP_RUNTIME_IDENTITY_MISMATCH", {}}},
      {"health", [](auto&, auto&) {}, unhealthy, 3, recovery},
      {"schema 2", [](auto&, auto&) {}, schema2, 4,
       {"service_capabilities", "fail", "missing: ", "tw-cli service upgrade", "SERVICE_UPGRADE_REQUIRED", upgrade}},
      {"lacking", [](auto&, auto&) {}, lacking, 4,
       {"service_capabilities", "fail", "missing: route.github-release.v1", "tw-cli service upgrade",
        "SERVICE_UPGRADE_REQUIRED", upgrade}},
      {"strict read", [](auto&, auto&) {}, extraKey, 4,
       {"service_capabilities", "fail", "json: unknown field \"x\"", "tw-cli service upgrade",
        "SERVICE_UPGRADE_REQUIRED", upgrade}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir freshBin, freshHome;
    // PATH and SCOOP are overridden for this case only; HOME stays the fixture's.
    ScopedEnv path("PATH", freshBin.path());
    ScopedEnv scoopRoot("SCOOP", freshHome.path());
    writeDoctorFile(freshBin.file("scoop"), "#!/bin/sh\n", 0755);
    writeDoctorFile(freshBin.file("powershell.exe"), "#!/bin/sh\n", 0755);
    installScoopRoot(freshHome.path(), receipt("zephlane-pellvane", pinnedScoopCoreCommit, mainCommit));
    // An empty script is written as {} so that the service gives its default answers.
    ASSERT_TRUE(testing::detail::replaceFile(svc.scriptPath(), c.script.empty() ? "{}" : c.script));
    // Breaking runs after the full install, so each case removes or spoils exactly one piece.
    c.breakIt(freshBin, freshHome.path());

    output.outBuf.clear();
    Error err = runScoopDoctor({"--json"});
    auto report = json::parse(output.outBuf.str());
    ASSERT_TRUE(report) << output.outBuf.str();
    EXPECT_EQ(report->find("overall")->asString(), "fail");
    const auto& checks = report->find("checks")->items();
    ASSERT_EQ(checks.size(), c.passed + 1);
    for (size_t i = 0; i < c.passed; ++i) EXPECT_EQ(checks[i].find("status")->asString(), "pass");
    const json::Value& last = checks.back();
    EXPECT_EQ(last.find("id")->asString(), c.failed.ID);
    EXPECT_EQ(last.find("status")->asString(), "fail");
    EXPECT_EQ(last.find("message")->asString(), c.failed.Message);
    EXPECT_EQ(last.find("code")->asString(), c.failed.Code);

    // findError yields null when the error holds no cliFailure, which the assertion reports with
    // the error text.
    auto* failure = findError<cliFailure>(err);
    ASSERT_NE(failure, nullptr) << err.text();
    EXPECT_EQ(failure->Code, c.failed.Code);
    EXPECT_EQ(failure->Message, "doctor found tw-cli scoop is not ready: " + c.failed.Message);
    EXPECT_EQ(failure->NextCommand, c.failed.NextCommand);
    EXPECT_EQ(failure->NextAction, c.failed.Action);
  }
}

}  // namespace
}  // namespace tw
