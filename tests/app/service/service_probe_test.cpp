// The health probe, the capability reader and readiness against the fake
// local service: real HTTP on 127.0.0.1, the gateway over TLS with a test CA.
#include <gtest/gtest.h>

#include "app/core/cli_failure.h"
#include "app/frame/cli.h"
#include "app/service/compose/compose_deployment.h"
#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "app/service/service_config.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::ScopedEnv;
using testing::ScopedValue;

// Each test gets a PROGRAMDATA and a HOME of its own, so service.json and
// the compose file are the test's.
class ServiceProbeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory, and the two variables point under it. They are
  // held in optionals so they can be set after the directory exists.
  void SetUp() override {
    auto dir = fs::makeTempDir("", "tw-cli-test-");
    ASSERT_TRUE(dir.ok());
    root_ = std::move(*dir);
    programData_.emplace("PROGRAMDATA", root_.path() + "/ProgramData");
    home_.emplace("HOME", root_.path() + "/home");
  }

  // Script "{}" uses the fake's default answers, which the tests below read as healthy with
  // version 1.2.3.
  void start(const std::string& script = "{}") {
    service_ = std::make_unique<FakeService>(script);
    ASSERT_TRUE(service_->ok()) << service_->error();
  }

  // An empty host gives ":port". The third config field is left empty. The save returns an Error
  // that is false on success.
  void installConfig(const std::string& listenHost, const std::string& adminHost) {
    ASSERT_FALSE(saveInstalledServiceConfig(
        userConfig{listenHost + ":" + std::to_string(service_->gatewayPort()),
                   adminHost + ":" + std::to_string(service_->adminPort()), ""}));
  }

  // These targets go straight to the fake service's URLs, without reading service.json.
  healthCheckTargets targets() const { return {service_->adminURL(), service_->gatewayURL()}; }

  fs::TempDir root_;
  std::optional<ScopedEnv> programData_, home_;
  std::unique_ptr<FakeService> service_;
  // Every test runs with the OpenWrt check answering false.
  ScopedValue<std::function<bool()>> notRouter_{isOpenWrtPlatform, [] { return false; }};
  BufferWriter readiness_, health_;
  // The hooks are declared after their buffers, so each is restored before the buffer it points at
  // is destroyed.
  ScopedValue<Writer*> readinessOut_{readinessOutput, &readiness_};
  ScopedValue<Writer*> healthOut_{healthStatusOutput, &health_};
};

// The wildcard hosts in service.json still lead the probe to the fake service.
TEST_F(ServiceProbeTest, HealthyServiceThroughItsConfigurationWithWildcardHosts) {
  start();
  installConfig("0.0.0.0", "[::]");
  HealthResult got = CheckHealth(Context::background());
  EXPECT_TRUE(got.healthy()) << ::testing::PrintToString(got.Errors);
  EXPECT_EQ(got.Version, "1.2.3");
  EXPECT_EQ(got.BuildCommit, "abc1234");
  EXPECT_EQ(got.BuildNumber, "42");
  EXPECT_EQ(got.SimpleStatusLine(), "ok version=1.2.3");
  auto log = service_->requests();
  // There are exactly three requests: two admin probes in a fixed order, then the gateway's /v2/.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/api/summary");
  EXPECT_EQ(log[1].path, "/api/mirrors/overview");
  EXPECT_EQ(log[2].server, "gateway");  // the test CA is not trusted: verification was skipped
  EXPECT_EQ(log[2].path, "/v2/");
}

// Every probe fails in its own way: a 503 with a custom reason phrase, a 404, and a closed
// connection.
TEST_F(ServiceProbeTest, EachProbeFailing) {
  start(R"({"admin": {"/api/summary": {"status": 503, "reason": "Custom Reason"},
                      "/api/mirrors/overview": {"status": 404}},
            "gateway": {"/v2/": {"close": true}}})");
  HealthResult got = CheckHealthWithTargets(Context::background(), targets());
  // The reason lists the failing probe names in probe order, joined by commas.
  EXPECT_EQ(got.SimpleStatusLine(), "failed reason=summary,mirrors,registry");
  ASSERT_EQ(got.Errors.size(), 3u);
  // The message has the form "name: URL returned code reason", using the server's own reason
  // phrase.
  EXPECT_EQ(got.Errors[0], "summary: " + service_->adminURL() + "/api/summary returned 503 Custom Reason");
  EXPECT_EQ(got.Errors[1], "mirrors: " + service_->adminURL() + "/api/mirrors/overview returned 404 Not Found");
  // rfind with position 0 tests for a prefix: a transport failure reads like a Get error rather
  // than a status.
  EXPECT_EQ(got.Errors[2].rfind("registry: Get \"" + service_->gatewayURL() + "/v2/\": ", 0), 0u) << got.Errors[2];

  // Once the service is stopped, the admin probes also fail at the transport, not with a status.
  service_->stop();
  got = CheckHealthWithTargets(Context::background(), targets());
  EXPECT_EQ(got.SimpleStatusLine(), "failed reason=summary,mirrors,registry");
  EXPECT_EQ(got.Errors[0].rfind("summary: Get \"", 0), 0u) << got.Errors[0];
}

// The summary body is three times the limit and gets cut to 1048576 bytes. The mirrors body is
// shorter than its declared Content-Length of 100 and is still accepted.
TEST_F(ServiceProbeTest, BodiesOverOneMebibyteAreCutAndATruncatedBodyCounts) {
  start(R"({"admin": {"/api/summary": {"body_size": 3145728},
                      "/api/mirrors/overview": {"body": "{}", "content_length": 100}},
            "gateway": {"/v2/": {"body_size": 2097152}}})");
  auto body = getOK(Context::background(), healthHTTPClient{}, service_->adminURL() + "/api/summary");
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(body->size(), 1048576u);
  HealthResult got = CheckHealthWithTargets(Context::background(), targets());
  EXPECT_TRUE(got.healthy()) << ::testing::PrintToString(got.Errors);
  // The status line has no version because the truncated summary cannot be decoded.
  EXPECT_EQ(got.SimpleStatusLine(), "ok");  // the cut summary does not decode
}

TEST(GetOKTest, BarePathIsRefusedNotGuessedIntoHTTP) {
  // A bare path and a host without a scheme are both rejected. The missing "returned" shows that
  // no HTTP status came back.
  for (const char* url : {"/api/summary", "127.0.0.1:5003/api/summary"}) {
    auto got = getOK(Context::background(), healthHTTPClient{}, url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text().find("returned"), std::string::npos) << got.error().text();
  }
}

TEST_F(ServiceProbeTest, ProxyVariablesDoNotReachLoopbackRequests) {
  start();
  installConfig("", "127.0.0.1");
  // Every proxy variable points at an unusable local port and NO_PROXY is empty. Health and
  // capability reads succeed only if loopback requests go direct.
  ScopedEnv httpProxy("HTTP_PROXY", "http://127.0.0.1:9");
  ScopedEnv httpsProxy("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv lowerProxy("https_proxy", "http://127.0.0.1:9");
  ScopedEnv allProxy("ALL_PROXY", "http://127.0.0.1:9");
  ScopedEnv noProxy("NO_PROXY", "");
  EXPECT_TRUE(CheckHealth(Context::background()).healthy());
  // An Error that is false means every named capability was reported.
  EXPECT_FALSE(ensureToolServiceCapabilities(Context::background(), "npm", {"download-gateway.v1", "route.npm.v1"}));
}

TEST_F(ServiceProbeTest, ComposeDeploymentFoundUnderHome) {
  start();
  // The compose deployment is looked up under HOME, which SetUp moved into the test directory.
  std::string dir = root_.path() + "/home/.tarnwick/compose";
  ASSERT_FALSE(fs::mkdirAll(dir));
  ASSERT_FALSE(fs::writeFile(
      dir + "/docker-compose.yml",
      format("services:\n  tarnwick:\n    environment:\n      - TARNWICK_PORT=5443\n      - TARNWICK_ADMIN_PORT=5003\n"
             "    ports:\n      - \"0.0.0.0:%d:5443\"\n      - \"%d:5003\"\n",
             service_->gatewayPort(), service_->adminPort())));
  auto found = existingDockerComposeDeployment();
  EXPECT_TRUE(found.Found);
  // No service.json: the defaults come first; they may or may not answer on
  // this machine, so only the compose answer is checked through the reader.
  auto urls = configuredServiceCapabilityURLs();
  ASSERT_TRUE(urls.ok());
  ASSERT_EQ(urls->size(), 2u);
  // The second URL is built from the admin port the compose file publishes.
  EXPECT_EQ((*urls)[1], service_->adminURL() + "/api/v1/capabilities");
  HealthResult got = CheckHealthWithTargets(Context::background(), dockerComposeHealthCheckTargets().at(0));
  EXPECT_TRUE(got.healthy()) << ::testing::PrintToString(got.Errors);
}

TEST_F(ServiceProbeTest, CapabilityEndpointMissingOnAnOlderService) {
  // An endpoint missing with 404 stands for a service that predates capabilities.
  start(R"({"admin": {"/api/v1/capabilities": {"status": 404}}})");
  installConfig("", "");
  Error err = ensureToolServiceCapabilities(Context::background(), "cargo", {"route.crates.v1"});
  auto* f = findError<cliFailure>(err);
  ASSERT_NE(f, nullptr) << err.text();
  // The failure carries a code, a message naming the tool and the HTTP result, and the upgrade
  // command as the next action.
  EXPECT_EQ(f->Code, "SERVICE_UPGRADE_REQUIRED");
  EXPECT_EQ(f->Message, "Tarnwick does not expose a compatible capability contract for tw-cli cargo: " +
                            service_->adminURL() + "/api/v1/capabilities returned 404 Not Found");
  EXPECT_EQ(f->NextAction, "tw-cli service upgrade");
}

// The admin requests of a routed command (the probe's two and the
// capability read) keep one connection alive; the gateway probe has a
// client of its own.
TEST_F(ServiceProbeTest, AdminRequestsOfACommandShareOneConnection) {
  start();
  installConfig("", "");
  HealthResult got = CheckHealth(Context::background());
  ASSERT_TRUE(got.healthy()) << ::testing::PrintToString(got.Errors);
  ASSERT_FALSE(ensureToolServiceCapabilities(Context::background(), "npm", {"route.npm.v1"}));
  auto log = service_->requests();
  // The probe makes three requests, and the capability read is the fourth.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3].path, "/api/v1/capabilities");
  // A non-zero, shared client port on requests 0, 1 and 3 shows that one admin connection was
  // reused.
  EXPECT_NE(log[0].clientPort, 0);
  EXPECT_EQ(log[1].clientPort, log[0].clientPort);
  EXPECT_EQ(log[3].clientPort, log[0].clientPort);
  EXPECT_EQ(log[2].server, "gateway");
}

TEST_F(ServiceProbeTest, ReadinessWaitsUntilTheServiceAnswers) {
  // A short poll period and a generous limit keep the test fast without racing the start hook.
  ScopedValue<std::chrono::milliseconds> poll(healthPollPeriod, 50ms);
  ScopedValue<std::chrono::milliseconds> limit(readinessWaitLimit, 5000ms);
  // A 503 summary makes the first probe unhealthy.
  start(R"({"admin": {"/api/summary": {"status": 503}}})");
  installConfig("", "");
  // The automatic start makes the service healthy: a later request reads the new script.
  ScopedValue<std::function<Error()>> startHook(startTarnwickService, [this] {
    return service_->setScript("{}") ? Error() : newError("cannot change the script");
  });
  // Passing true allows the automatic start. The hook swaps in a healthy script, so a later poll
  // succeeds.
  EXPECT_FALSE(EnsureTarnwickReady(Context::background(), true));
  EXPECT_EQ(readiness_.str(), "Tarnwick is not healthy; attempting to start service\n");
  // After the start succeeds, one health line reports the final result.
  EXPECT_EQ(health_.str(), "Tarnwick health: ok version=1.2.3\n");

  // Without automatic start the wait ends at its limit.
  ASSERT_TRUE(service_->setScript(R"({"gateway": {"/v2/": {"status": 500}}})"));
  health_.clear();
  // This call takes no automatic start, so the only way out is the 300ms limit, which the message
  // quotes.
  Error err = WaitForTarnwickHealthyWithTargets(Context::background(), 300ms, targets());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Tarnwick service did not become healthy within 300ms; run `tw-cli health` for details");
  // A single status line is expected for the whole wait.
  EXPECT_EQ(health_.str(), "Tarnwick health: failed reason=registry\n");
}

}  // namespace
}  // namespace tw
