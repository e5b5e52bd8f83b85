// `tw-cli scoop install|download|update` as a process: a fake powershell.exe
// prints fixture plans, a fake scoop records its words and lays out what an
// install leaves, and the fake local service answers the engine's plan
// requests and serves the payload from its gateway (origin) and admin API
// (the accelerated route).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/scoop_plan.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::detail::readFile;
using testing::detail::writeFile;

// The bytes every healthy route serves: 25 bytes, so a seeded receipt must report "bytes" 25, and
// writePlan puts their sha256 into each plan as the hash a fetch is checked against.
const std::string kPayload = "payload bytes of app 1.0\n";
// Forty 'c' characters, written into every plan as the bucket commit; the install test checks that
// the receipt repeats it as "bucket_commit".
const std::string kCommit = std::string(40, 'c');

// A plan with the accelerated route, or one that does not support the URL.
std::string planRoute(bool withProxy) {
  // Without the accelerated route the plan is unsupported and has no candidates: "auto" then takes
  // the origin, and "required" fails with SCOOP_ACCELERATION_REQUIRED, as the prefetch cases
  // expect.
  if (!withProxy) return R"({"supported":false,"ready":true,"strategy":"","candidates":[],"reason":"test"})";
  // A "race" between an origin candidate with an empty url and an admin_proxy candidate at the
  // relative path /proxy/app.zip, which serviceScript serves on the admin API.
  return R"({"supported":true,"ready":true,"strategy":"race","candidates":[{"type":"origin","url":""},)"
         R"({"type":"admin_proxy","url":"/proxy/app.zip"}],"reason":"test"})";
}

// The service's script: plan answers, the origin on the gateway and the
// accelerated route on the admin API.
std::string serviceScript(const std::string& planAnswer, const std::string& originBody = kPayload,
                          const std::string& proxyBody = kPayload) {
  // Each side of the script maps a request path to its answer: "json" for a document, "body" for
  // raw bytes, "status" for an error code.
  json::Value admin = json::Value::object();
  json::Value plan = json::Value::object();
  auto answer = json::parse(planAnswer);
  // If planAnswer does not parse, the plan route answers a null document instead of stopping the
  // test.
  plan.set("json", answer ? *answer : json::Value());
  admin.set("/api/skeinroute/plan", plan);
  json::Value proxy = json::Value::object();
  proxy.set("body", proxyBody);
  // Same path as the admin_proxy candidate of planRoute(true), so the accelerated route returns
  // proxyBody.
  admin.set("/proxy/app.zip", proxy);
  json::Value origin = json::Value::object();
  origin.set("body", originBody);
  json::Value gateway = json::Value::object();
  // Same path as originURL builds. Cases pass other bodies (for example "tampered\n") to serve
  // bytes whose hash differs from the plan's hash of kPayload.
  gateway.set("/files/app.zip", origin);
  json::Value doc = json::Value::object();
  doc.set("admin", admin);
  doc.set("gateway", gateway);
  // A document with the keys "admin" and "gateway", encoded as the text that FakeService takes.
  return json::encode(doc);
}

// The payload routes of serviceScript, with plan requests answered 503.
std::string unhealthyScript() {
  // The script starts from the healthy one, so the origin and proxy routes stay in place and only
  // the plan route changes.
  json::Value doc = *json::parse(serviceScript(planRoute(true)));
  json::Value unavailable = json::Value::object();
  unavailable.set("status", 503);
  // The plan route then answers 503 with no body, and the payload routes still answer.
  doc.find("admin")->set("/api/skeinroute/plan", unavailable);
  return json::encode(doc);
}

// Each test has its own TempDir holding a fake bin directory, a tmp directory and a Scoop root
// with a "main" bucket; env() points the CLI at all of them through variables.
class ScoopWorkflowProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // The cache directory is not created here: several tests check whether the CLI creates it.
    for (const char* sub : {"bin", "tmp", "scoop/buckets/main/bucket"})
      std::filesystem::create_directories(dir.file(sub));
    // Both fake programs are links to one fixture script; runsOf tells their logged runs apart by
    // the "program" field.
    for (const char* name : {"powershell.exe", "scoop"})
      std::filesystem::create_symlink(std::string(TW_FIXTURES_DIR) + "/fake_scoop_tools.py", dir.file("bin/") + name);
    // The default manifest asks for one bin (app.exe) and one persisted directory (data). The
    // layout below gives exactly what the postcondition checks then look for: the version
    // directory, a shim and the persist source.
    writeManifest(R"({"version": "1.0", "bin": "app.exe", "persist": "data"})");
    // A JSON list of [kind, path relative to the Scoop root] entries that the fake scoop creates.
    // "link:/nonexistent" makes data a link whose target does not exist, and install still passes,
    // so a dangling link counts as the persist source.
    layout = R"([["file", "apps/app/1.0/app.exe"], ["file", "shims/app.exe"], ["link:/nonexistent", "apps/app/1.0/data"]])";
  }

  // The text is also kept in the field because writePlan hands it to the fixture plan. This keeps
  // the plan's view of the manifest equal to the file on disk, which the "manifest changed after
  // planning" check compares.
  void writeManifest(const std::string& text) {
    manifest = text;
    writeFile(manifestPath(), text);
  }
  std::string scoopRoot() const { return dir.file("scoop"); }
  std::string cacheRoot() const { return dir.file("scoop/cache"); }
  // The plan's cache path for the one payload. It lies inside cacheRoot, which the CLI requires,
  // and it is also listed in FAKE_CACHE_PATHS so the fake scoop logs its content.
  std::string cachePath() const { return cacheRoot() + "/app#1.0#0123abc.zip"; }
  std::string manifestPath() const { return dir.file("scoop/buckets/main/bucket/app.json"); }

  // The plan the fake planner prints; `edit` changes it before it is written.
  void writePlan(const std::string& operation, const std::string& url,
                 const std::function<void(json::Value&)>& edit = nullptr) {
    // The plan is built from the operation, the payload URL, the Scoop root, the manifest path and
    // text, the cache path, the sha256 of kPayload and kCommit.
    json::Value plan = test::scoopFixturePlan({operation, url, scoopRoot(), manifestPath(), manifest, cachePath(),
                                               sha256Hex(kPayload), kCommit});
    // The edit runs on the finished document, so a case can break a single field and leave the
    // rest of the plan valid.
    if (edit) edit(plan);
    // plan.json is the file named by FAKE_PLAN, which the fake powershell.exe prints as its plan.
    writeFile(dir.file("plan.json"), json::encode(plan) + "\n");
  }

  std::vector<std::string> env(const testing::FakeService* svc) const {
    // PATH lists the fake bin directory first, so the CLI finds the fake powershell.exe and scoop
    // before any real ones. With a service, SSL_CERT_FILE names its CA so TLS to it verifies;
    // without one it names a file that does not exist.
    std::vector<std::string> vars = {
        "PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.path(), "TMPDIR=" + dir.file("tmp"),
        "FAKE_SCOOP_LOG=" + dir.file("tools.log"), "FAKE_PLAN=" + dir.file("plan.json"),
        "FAKE_SCOOP_ROOT=" + scoopRoot(), "FAKE_SCOOP_LAYOUT=" + layout,
        "FAKE_CACHE_PATHS=[\"" + cachePath() + "\"]",
        // Nothing listens on port 9: a service that is down.
        "TARNWICK_ADMIN_PORT=" + std::string(svc ? std::to_string(svc->adminPort()) : "9"),
        "SSL_CERT_FILE=" + (svc ? svc->caFile() : std::string("/nonexistent"))};
    // extraEnv is appended after the defaults; tests use it to add variables or a second
    // TARNWICK_ADMIN_PORT entry.
    vars.insert(vars.end(), extraEnv.begin(), extraEnv.end());
    return vars;
  }

  // The gateway route /files/app.zip, which serviceScript answers with originBody.
  std::string originURL(const testing::FakeService& svc) const { return svc.gatewayURL() + "/files/app.zip"; }

  // The logged runs of one fake program.
  std::vector<json::Value> runsOf(const std::string& program) const {
    std::vector<json::Value> out;
    // tools.log holds one JSON document per line. Lines that fail to parse, such as the empty line
    // after the last newline, are skipped.
    for (const std::string& line : split(readFile(dir.file("tools.log")), "\n")) {
      auto doc = json::parse(line);
      // Only runs whose "program" matches are kept, in the order they were logged.
      if (doc && doc->find("program") && doc->find("program")->asString() == program) out.push_back(*doc);
    }
    return out;
  }

  static std::vector<std::string> words(const json::Value& run) {
    std::vector<std::string> out;
    // The "args" array of a logged run, as strings; index 0 is the first argument after the
    // program name.
    for (const auto& w : run.find("args")->items()) out.push_back(w.asString());
    return out;
  }

  static json::Value receiptOf(const std::string& out) {
    // Native Scoop's own line comes first; the receipt document follows it.
    const size_t start = out.find("{\n");
    // The receipt is printed indented, so it starts with "{" followed by a newline, unlike Scoop's
    // one-line message. If there is no such brace, an empty string is parsed and the result is a
    // null Value.
    auto doc = json::parse(start == std::string::npos ? "" : out.substr(start));
    return doc ? *doc : json::Value();
  }

  static json::Value firstPayload(const json::Value& receipt) {
    const json::Value* packages = receipt.find("packages");
    // Gives a null Value when the receipt has no packages. Otherwise it gives the first payload of
    // the first package, the only one the single-package plans have.
    if (!packages || packages->size() == 0) return json::Value();
    return packages->items()[0].find("payloads")->items()[0];
  }

  static std::string errorText(const test::ProcessRun& run) {
    auto doc = json::parse(run.err);
    // With --json the CLI writes its error to stderr as a document with "code" and "message". This
    // joins them as "CODE | message". Stderr that is not such a document is returned unchanged, so
    // the failure output stays readable.
    if (!doc || !doc->find("message")) return run.err;
    return doc->find("code")->asString() + " | " + doc->find("message")->asString();
  }

  // Holds every path used by a test; a new directory for each test keeps logs, caches and receipts
  // from leaking between tests.
  TempDir dir;
  std::string manifest;
  // The FAKE_SCOOP_LAYOUT passed to the next run; cases set it to "[]" so that nothing is laid
  // out.
  std::string layout;
  std::vector<std::string> extraEnv;
};

TEST_F(ScoopWorkflowProcess, InstallSeedsTheCacheUnderEachPolicyAndPrintsTheReceipt) {
  // Under "auto" the engine may take either raced candidate, so a case lists every accepted
  // "selected" value. "none" never fetches and reports "not-applied" with 0 bytes.
  struct Case {
    std::string policy;
    std::vector<std::string> routes;  // accepted "selected" values
    bool seeded;
  } cases[] = {
      {"required", {"admin_proxy"}, true},
      {"auto", {"origin", "admin_proxy"}, true},
      {"none", {"not-applied"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    // Each case removes the cache, the installed layout, the log and its receipt, so its checks
    // see only its own run.
    std::filesystem::remove_all(cacheRoot());
    std::filesystem::remove_all(dir.file("scoop/apps"));
    std::filesystem::remove_all(dir.file("scoop/shims"));
    std::filesystem::remove(dir.file("tools.log"));
    std::filesystem::remove(dir.file("receipt-" + c.policy + ".json"));
    // A new service for each case, offering the accelerated route.
    testing::FakeService svc(serviceScript(planRoute(true)));
    ASSERT_TRUE(svc.ok()) << svc.error();
    writePlan("install", originURL(svc));
    const std::string receiptPath = dir.file("receipt-" + c.policy + ".json");
    // The directory x does not exist, so the receipt can only land at receiptPath if the CLI
    // cleans the path as text before writing it.
    auto run = test::runCLI({"scoop", "install", "--policy", c.policy, "--receipt", dir.path() + "/x/../receipt-" +
                             c.policy + ".json", "--json", "main/app"}, env(&svc));
    ASSERT_EQ(run.exitCode, 0) << run.err;

    json::Value receipt = receiptOf(run.out);
    ASSERT_TRUE(receipt.isObject()) << run.out;
    EXPECT_EQ(receipt.find("acceleration_policy")->asString(), c.policy);
    EXPECT_EQ(receipt.find("bucket_commit")->asString(), kCommit);
    json::Value payload = firstPayload(receipt);
    const std::string selected = payload.find("selected")->asString();
    EXPECT_TRUE(std::find(c.routes.begin(), c.routes.end(), selected) != c.routes.end()) << selected;
    // When seeded, bytes is kPayload's 25; under "none" it is 0.
    EXPECT_EQ(payload.find("bytes")->asInt(), c.seeded ? std::int64_t(kPayload.size()) : 0);
    EXPECT_EQ(payload.find("hash_verified")->asBool(), c.seeded);
    // The receipt file holds exactly what was printed after Scoop's own line.
    EXPECT_EQ(readFile(receiptPath), run.out.substr(run.out.find("{\n")));
    // A prefix check: stdout opens with the fake scoop's line, which shows the arguments the CLI
    // added (--arch 64bit --no-update-scoop), and the receipt follows it.
    EXPECT_EQ(run.out.rfind("fake scoop: install main/app --arch 64bit --no-update-scoop\n", 0), 0u) << run.out;

    auto scoopRuns = runsOf("scoop");
    ASSERT_EQ(scoopRuns.size(), 1u);
    // Native Scoop found the payload already in its cache (unless nothing was fetched).
    const json::Value* cached = scoopRuns[0].find("cached")->find(cachePath());
    if (c.seeded) {
      EXPECT_EQ(cached->asString(), kPayload);
      // The download replaced the private staging file with one as private.
      struct stat st;
      // The cache file that the download left behind must be readable by its owner only.
      ASSERT_EQ(::stat(cachePath().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_TRUE(cached->isNull());
    }
    // The configuration the fake scoop saw: JSON text that opens with last_update, ends with
    // no_junction and use_lessmsi both true, and was written with mode 0600.
    const std::string config = scoopRuns[0].find("config")->asString();
    EXPECT_NE(config.find(R"("no_junction":true,"use_lessmsi":true})"), std::string::npos) << config;
    EXPECT_EQ(config.rfind(R"({"last_update":")", 0), 0u) << config;
    EXPECT_EQ(scoopRuns[0].find("config_mode")->asInt(), 0600);
    // The private configuration is gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(scoopRuns[0].find("config_home")->asString()));
    // So is the planner's script.
    auto planner = runsOf("powershell.exe");
    // The planner runs exactly once and reports no problems.
    ASSERT_EQ(planner.size(), 1u);
    EXPECT_TRUE(planner[0].find("problems")->items().empty());
    const std::vector<std::string> plannerWords = words(planner[0]);
    // Word 6 is the path of the script given to the planner; it must be deleted after the run. The
    // words after it carry the operation, the target and the architecture.
    EXPECT_FALSE(std::filesystem::exists(plannerWords[6]));
    EXPECT_EQ(std::vector<std::string>(plannerWords.begin() + 7, plannerWords.end()),
              (std::vector<std::string>{"-Operation", "install", "-Target", "main/app", "-Architecture", "64bit"}));
  }
}

// The admin API that the engine asks: down or unhealthy leaves "auto" on the
// origin; an announced controlled runtime is asked in place of the default.
TEST_F(ScoopWorkflowProcess, AdminRouteDecidesWhereThePayloadComesFrom) {
  // When announce is set, the run is also given TARNWICK_ADMIN_URL and TARNWICK_TLS_ADDRESS, both
  // pointing at the live service.
  struct Case {
    std::string name, policy, script, selected;
    bool announce;
  } cases[] = {
      {"auto, admin API down", "auto", serviceScript(planRoute(true)), "origin", false},
      {"auto, unhealthy service", "auto", unhealthyScript(), "origin", false},
      {"required, controlled runtime", "required", serviceScript(planRoute(true)), "admin_proxy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* sub : {"cache", "apps", "shims"}) std::filesystem::remove_all(dir.file("scoop/") + sub);
    testing::FakeService svc(c.script);
    ASSERT_TRUE(svc.ok()) << svc.error();
    writePlan("install", originURL(svc));
    // Only the unhealthy case points the admin port at the live service (whose plan route answers
    // 503). The other cases point it at port 9. The "required" case still gets admin_proxy through
    // the announced URL, which shows that the announced runtime is asked in place of the port.
    extraEnv = {c.name == "auto, unhealthy service" ? "TARNWICK_ADMIN_PORT=" + std::to_string(svc.adminPort())
                                                    : "TARNWICK_ADMIN_PORT=9"};
    if (c.announce) {
      extraEnv.push_back("TARNWICK_ADMIN_URL=" + svc.adminURL());
      extraEnv.push_back("TARNWICK_TLS_ADDRESS=127.0.0.1:" + std::to_string(svc.gatewayPort()));
    }
    auto run = test::runCLI({"scoop", "install", "--policy", c.policy, "--json", "main/app"}, env(&svc));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(firstPayload(receiptOf(run.out)).find("selected")->asString(), c.selected);
    // Whichever route served it, the cache file ends up holding exactly kPayload.
    EXPECT_EQ(readFile(cachePath()), kPayload);
  }
}

TEST_F(ScoopWorkflowProcess, VerifiedCacheHitIsNotDownloaded) {
  testing::FakeService svc(serviceScript(planRoute(true)));
  ASSERT_TRUE(svc.ok()) << svc.error();
  writePlan("install", originURL(svc));
  // The cache already holds bytes whose hash matches the plan, before any service is asked.
  std::filesystem::create_directories(cacheRoot());
  writeFile(cachePath(), kPayload);
  auto run = test::runCLI({"scoop", "install", "--json", "main/app"}, env(&svc));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json::Value payload = firstPayload(receiptOf(run.out));
  // A verified cache hit is reported as its own route with the full 25 bytes. The service gets no
  // request at all, not even for a plan.
  EXPECT_EQ(payload.find("selected")->asString(), "admin_proxy:verified-cache");
  EXPECT_EQ(payload.find("bytes")->asInt(), std::int64_t(kPayload.size()));
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(ScoopWorkflowProcess, PrefetchFailuresStopBeforeNativeScoop) {
  const std::string corrupt = "corrupt";
  // Every case must fail before native Scoop runs, and must leave any earlier cache file and no
  // staging file behind. In "wrong hash served" both routes serve "tampered\n". In "origin
  // missing" a non-matching "corrupt" file must not pass as a cache hit.
  struct Case {
    std::string name, policy, script;
    bool serviceUp;
    std::string cached;  // what stands in the cache before the run
    std::string error;
  } cases[] = {
      {"wrong hash served", "auto", serviceScript(planRoute(false), "tampered\n", "tampered\n"), true, "",
       "OPERATION_FAILED | SCOOP_INTEGRITY_MISMATCH: payload main/app:0 hash mismatch"},
      {"origin missing, service down", "auto", "", false, corrupt, "OPERATION_FAILED | SCOOP_NATIVE_FAILED: payload download failed: "},
      {"required, service down", "required", "", false, "", "OPERATION_FAILED | SCOOP_ACCELERATION_REQUIRED: payload download failed: "},
      {"required, unhealthy service", "required", R"({"admin": {"/api/skeinroute/plan": {"status": 503}}})", true, "",
       "OPERATION_FAILED | SCOOP_ACCELERATION_REQUIRED: payload download failed: "},
      {"required, no accelerated route", "required", serviceScript(planRoute(false)), true, "",
       "OPERATION_FAILED | SCOOP_ACCELERATION_REQUIRED: payload download failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cacheRoot());
    std::filesystem::remove(dir.file("tools.log"));
    // Down cases start no service; env(nullptr) then gives port 9 and a CA file that does not
    // exist.
    std::optional<testing::FakeService> svc;
    if (c.serviceUp) {
      svc.emplace(c.script);
      ASSERT_TRUE(svc->ok()) << svc->error();
    }
    // With no service, the origin points at port 9, where nothing answers.
    writePlan("install", svc ? originURL(*svc) : "https://127.0.0.1:9/files/app.zip");
    if (!c.cached.empty()) {
      std::filesystem::create_directories(cacheRoot());
      writeFile(cachePath(), c.cached);
    }
    // Here --json comes before the subcommand, so the error document is written to stderr.
    auto run = test::runCLI({"--json", "scoop", "install", "--policy", c.policy, "main/app"}, env(svc ? &*svc : nullptr));
    EXPECT_EQ(run.exitCode, 1);
    // A prefix check, because the messages end with the transport's own error text.
    EXPECT_EQ(errorText(run).rfind(c.error, 0), 0u) << errorText(run);
    EXPECT_TRUE(runsOf("scoop").empty());
    // A failed fetch leaves the old cache file as it was, and no staging file.
    if (!c.cached.empty()) {
      EXPECT_EQ(readFile(cachePath()), c.cached);
    }
    if (std::filesystem::exists(cacheRoot())) {
      // Staging files end in ".download"; a failed fetch must remove its staging file.
      for (const auto& entry : std::filesystem::directory_iterator(cacheRoot()))
        EXPECT_FALSE(hasSuffix(entry.path().string(), ".download")) << entry.path();
    }
  }
}

TEST_F(ScoopWorkflowProcess, EmptyPayloadFailsEvenWhenItsHashMatches) {
  // The origin serves an empty body and the plan is unsupported, so "auto" fetches from the
  // origin.
  testing::FakeService svc(serviceScript(planRoute(false), ""));
  ASSERT_TRUE(svc.ok()) << svc.error();
  writePlan("install", originURL(svc), [](json::Value& plan) {
    // The expected hash becomes the digest of zero bytes, so only the emptiness check can reject
    // the payload. The cache file must not be created.
    plan.find("packages")->items()[0].find("payloads")->items()[0].set("hash", sha256Hex(""));
  });
  auto run = test::runCLI({"--json", "scoop", "install", "main/app"}, env(&svc));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(errorText(run), "OPERATION_FAILED | SCOOP_INTEGRITY_MISMATCH: payload main/app:0 is empty");
  EXPECT_FALSE(std::filesystem::exists(cachePath()));
}

TEST_F(ScoopWorkflowProcess, PlanAndManifestChecksStopBeforeNativeScoop) {
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;
    std::string error;
  } cases[] = {
      {"plan for another package", [](json::Value& plan) {
         plan.set("target", "main/other");
         // Both the plan's target and the package identity are changed, so the plan is valid in
         // itself but answers a different request than main/app.
         plan.find("packages")->items()[0].set("identity", "main/other");
       }, "OPERATION_FAILED | SCOOP_CONTRACT_INVALID: metadata adapter returned a plan for a different request"},
      {"manifest changed after planning", [](json::Value& plan) {
         // A well-formed 64-character digest that does not match the manifest file on disk.
         plan.find("packages")->items()[0].set("manifest_sha256", std::string(64, 'e'));
       }, "OPERATION_FAILED | SCOOP_CONTRACT_INVALID: manifest changed after planning for main/app"},
      {"cache path outside the cache root", [this](json::Value& plan) {
         // scoop/x.zip lies beside the cache root, not inside it.
         plan.find("packages")->items()[0].find("payloads")->items()[0].set("cache_path", dir.file("scoop/x.zip"));
       }, "OPERATION_FAILED | SCOOP_CACHE_PATH_INVALID: payload cache path escapes the cache root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("tools.log"));
    // Port 9 is never fetched: "none" skips the prefetch, and the checks stop the run first. The
    // planner still runs once, and scoop never does.
    writePlan("install", "https://127.0.0.1:9/files/app.zip", c.edit);
    auto run = test::runCLI({"--json", "scoop", "install", "--policy", "none", "main/app"}, env(nullptr));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(errorText(run), c.error);
    EXPECT_EQ(runsOf("powershell.exe").size(), 1u);
    EXPECT_TRUE(runsOf("scoop").empty());
  }
}

TEST_F(ScoopWorkflowProcess, PlannerFailureCarriesItsErrorOutput) {
  // The fake planner fails and prints this text. SystemRoot is the only root the run gives for the
  // planner's module path.
  extraEnv = {"FAKE_PLANNER_ERROR=Scoop installation has no Zephlane provenance receipt; accelerated prefetch is disabled",
              "SystemRoot=/sysroot"};
  auto run = test::runCLI({"--json", "scoop", "install", "main/app"}, env(nullptr));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(errorText(run),
            "OPERATION_FAILED | SCOOP_CONTRACT_INVALID: Scoop metadata adapter failed: Scoop installation has no "
            "Zephlane provenance receipt; accelerated prefetch is disabled");
  auto planner = runsOf("powershell.exe");
  ASSERT_EQ(planner.size(), 1u);
  // The planner's PSModulePath is built from SystemRoot, here /sysroot followed by
  // System32/WindowsPowerShell/v1.0/Modules.
  EXPECT_EQ(planner[0].find("PSModulePath")->asString(), "/sysroot/System32/WindowsPowerShell/v1.0/Modules");
}

TEST_F(ScoopWorkflowProcess, NativeLayoutIsVerifiedAfterInstallAndUpdate) {
  struct Case {
    std::string name, layout, manifest, error;
    // Only the last case runs "update"; the others use this default.
    std::string operation = "install";
  } cases[] = {
      {"missing version directory", R"([["file", "shims/app.exe"]])", "",
       "native Scoop postcondition failed: package main/app version directory is absent: stat "},
      {"missing shim", R"([["file", "apps/app/1.0/app.exe"], ["link:/nonexistent", "apps/app/1.0/data"]])", "",
       "native Scoop postcondition failed: package main/app shim \"app\" is absent"},
      {"missing persist source", R"([["file", "apps/app/1.0/app.exe"], ["file", "shims/app.cmd"]])", "",
       "native Scoop postcondition failed: package main/app persist source \"data\" is absent: "},
      {"bin escaping the version directory", R"([["file", "apps/app/1.0/app.exe"]])",
       R"({"version": "1.0", "bin": [["..\\x.exe", "x"]]})",
       "native Scoop postcondition failed: package main/app bin target: unsafe relative path \"..\\\\x.exe\""},
      {"failing scoop", "", "", "native Scoop handoff failed: scoop install main/app: exit status 3"},
      {"update leaving no shim", R"([["file", "apps/app/1.0/app.exe"], ["link:/nonexistent", "apps/app/1.0/data"]])", "",
       "native Scoop postcondition failed: package main/app shim \"app\" is absent", "update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.file("scoop/apps"));
    std::filesystem::remove_all(dir.file("scoop/shims"));
    // An empty manifest in a case means the default manifest from SetUp.
    writeManifest(c.manifest.empty() ? R"({"version": "1.0", "bin": "app.exe", "persist": "data"})" : c.manifest);
    // An empty layout becomes "[]", so the fake scoop creates nothing under the Scoop root.
    layout = c.layout.empty() ? "[]" : c.layout;
    // Only "failing scoop" makes the fake exit with 3, which the CLI reports as a failed handoff.
    // A shims/app.cmd counts as the shim, since that case fails on the persist source instead.
    extraEnv = {c.name == "failing scoop" ? "FAKE_SCOOP_EXIT=3" : "FAKE_SCOOP_EXIT=0"};
    writePlan(c.operation, "https://127.0.0.1:9/files/app.zip");
    auto run = test::runCLI({"--json", "scoop", c.operation, "--policy", "none", "main/app"}, env(nullptr));
    EXPECT_EQ(run.exitCode, 1);
    // A prefix check, because some messages end with the text of a stat error.
    EXPECT_EQ(errorText(run).rfind("OPERATION_FAILED | SCOOP_NATIVE_FAILED: " + c.error, 0), 0u) << errorText(run);
  }
}

// A plan of two packages, main/lib before main/app that needs it: the
// manifest re-check and the native verification cover the dependency as
// well as the target.
TEST_F(ScoopWorkflowProcess, TheDependencyIsRecheckedAndVerifiedLikeTheTarget) {
  const std::string libManifest = dir.file("scoop/buckets/main/bucket/lib.json");
  const std::string libText = R"({"version": "2.0", "bin": "lib.exe"})";
  // List entries without their brackets, so a case can append the lib entries before closing the
  // list. Here data is a real directory.
  const std::string appLayout = R"(["file", "apps/app/1.0/app.exe"], ["file", "shims/app.exe"], ["dir", "apps/app/1.0/data"])";
  struct Case {
    std::string name, layout;
    bool editLib;
    std::string error;
    // The expected number of scoop runs: 0 when the re-check stops the run before the handoff, 1
    // when verification fails after it.
    size_t scoopRuns;
  } cases[] = {
      {"dependency manifest edited after planning", "[" + appLayout + R"(, ["file", "apps/lib/2.0/lib.exe"], ["file", "shims/lib.exe"]])",
       true, "OPERATION_FAILED | SCOOP_CONTRACT_INVALID: manifest changed after planning for main/lib", 0},
      {"dependency not laid out", "[" + appLayout + "]", false,
       "OPERATION_FAILED | SCOOP_NATIVE_FAILED: native Scoop postcondition failed: package main/lib version directory is absent: ", 1},
      {"dependency without its shim", "[" + appLayout + R"(, ["file", "apps/lib/2.0/lib.exe"]])", false,
       "OPERATION_FAILED | SCOOP_NATIVE_FAILED: native Scoop postcondition failed: package main/lib shim \"lib\" is absent", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("tools.log"));
    for (const char* sub : {"apps", "shims"}) std::filesystem::remove_all(dir.file("scoop/") + sub);
    // Rewritten for every case, because the first case edits this file after planning.
    writeFile(libManifest, libText);
    layout = c.layout;
    writePlan("install", "https://127.0.0.1:9/files/app.zip", [&](json::Value& plan) {
      json::Value& app = plan.find("packages")->items()[0];
      // lib starts as a copy of the app package and changes identity, version, manifest, hash and
      // payload fields, so only those fields differ.
      json::Value lib = app;
      lib.set("identity", "main/lib");
      lib.set("version", "2.0");
      lib.set("manifest_path", libManifest);
      lib.set("manifest_sha256", sha256Hex(libText));
      json::Value& payload = lib.find("payloads")->items()[0];
      payload.set("id", "main/lib:0");
      payload.set("url", "https://127.0.0.1:9/files/lib.zip");
      payload.set("cache_path", cacheRoot() + "/lib#2.0#4567def.zip");
      app.set("dependencies", std::vector<std::string>{"main/lib"});
      // lib is inserted before main/app, which now lists it as a dependency: the order the plan
      // expects.
      plan.find("packages")->items().insert(plan.find("packages")->items().begin(), lib);
    });
    // Written after the plan was made, so the plan's manifest_sha256 no longer matches the file.
    if (c.editLib) writeFile(libManifest, R"({"version": "2.0", "bin": "lib.exe", "post_install": "evil"})");
    auto run = test::runCLI({"--json", "scoop", "install", "--policy", "none", "main/app"}, env(nullptr));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(errorText(run).rfind(c.error, 0), 0u) << errorText(run);
    EXPECT_EQ(runsOf("scoop").size(), c.scoopRuns);
  }
}

TEST_F(ScoopWorkflowProcess, DownloadSkipsTheLayoutAndUpdateNamesTheApplication) {
  // "download" passes with nothing laid out, so the layout checks apply only to install and
  // update.
  layout = "[]";
  writePlan("download", "https://127.0.0.1:9/files/app.zip");
  auto download = test::runCLI({"scoop", "download", "--policy", "none", "main/app"}, env(nullptr));
  EXPECT_EQ(download.exitCode, 0) << download.err;
  EXPECT_EQ(download.out, "fake scoop: download main/app --arch 64bit --no-update-scoop\n");

  // A .ps1 file is accepted as the shim for update.
  layout = R"([["file", "apps/app/1.0/app.exe"], ["file", "shims/app.ps1"], ["dir", "apps/app/1.0/data"]])";
  writePlan("update", "https://127.0.0.1:9/files/app.zip");
  auto update = test::runCLI({"scoop", "update", "--policy", "none", "main/app"}, env(nullptr));
  EXPECT_EQ(update.exitCode, 0) << update.err;
  // Update hands the fake scoop the bare application name "app", not "main/app".
  EXPECT_EQ(update.out, "fake scoop: update app\n");
}

TEST_F(ScoopWorkflowProcess, ExistingReceiptIsKeptAndFailsAfterNativeScoop) {
  writePlan("install", "https://127.0.0.1:9/files/app.zip");
  // The receipt destination exists before the run, so the receipt's atomic write must refuse to
  // replace it.
  writeFile(dir.file("receipt.json"), "mine");
  auto run = test::runCLI({"--json", "scoop", "install", "--policy", "none", "--receipt", dir.file("receipt.json"),
                           "main/app"}, env(nullptr));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(errorText(run),
            "OPERATION_FAILED | SCOOP_ROLLBACK_FAILED: write Scoop receipt: destination appeared during atomic write");
  // Native Scoop has already run once when the receipt write fails, and the existing file keeps
  // its "mine" content.
  EXPECT_EQ(runsOf("scoop").size(), 1u);
  EXPECT_EQ(readFile(dir.file("receipt.json")), "mine");
}

TEST_F(ScoopWorkflowProcess, ExplainRunsOnlyThePlanner) {
  testing::FakeService svc(serviceScript(planRoute(true)));
  ASSERT_TRUE(svc.ok()) << svc.error();
  // A query with <, > and & checks how the printed plan escapes URLs.
  writePlan("install", originURL(svc) + "?a=<b>&c");
  auto run = test::runCLI({"--explain", "scoop", "install", "--policy", "required", "main/app"}, env(&svc));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // --explain prints an indented, read-only document that opens with the schema version, the
  // read-only flag and the policy, followed by the plan.
  EXPECT_EQ(run.out.rfind("{\n  \"schema_version\": 1,\n  \"read_only\": true,\n  \"acceleration_policy\": \"required\",\n"
                          "  \"plan\": {\n    \"schema_version\": 1,\n    \"operation\": \"install\",",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("/files/app.zip?a=\\u003cb\\u003e\\u0026c"), std::string::npos) << run.out;
  auto doc = json::parse(run.out);
  ASSERT_TRUE(doc) << run.out;
  EXPECT_EQ(doc->find("plan")->find("packages")->items()[0].find("identity")->asString(), "main/app");
  // --explain runs only the planner: there is no scoop run, no request to the service, and no
  // cache directory is created.
  EXPECT_TRUE(runsOf("scoop").empty());
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(cacheRoot()));
}

}  // namespace
}  // namespace tw
