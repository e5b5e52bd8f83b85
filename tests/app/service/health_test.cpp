/*
 * Tests the local health probe. It covers how listen addresses become base URLs, how the admin and
 * gateway targets are chosen from the installed configuration, the defaults and a compose file,
 * and how the results fold into one status line. The fixture replaces the HTTP getter, the
 * installed-config loader and the compose-directory lookup with ScopedValue hooks. CheckHealth
 * then reads canned bodies keyed by full URL and records each URL it asks for, together with
 * whether TLS verification was skipped. For each target the probe asks, in order, for the summary,
 * the mirrors overview and the registry root /v2/.
 */
#include <gtest/gtest.h>

#include "app/service/compose/compose_deployment.h"
#include "app/service/health.h"
#include "app/service/service_config.h"
#include "platform/fs.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::ScopedValue;

TEST(HealthAddressTest, BaseURLFromAddr) {
  struct Case {
    const char* scheme;
    const char* addr;
    const char* want;
  } cases[] = {
      {"https", ":5443", "https://127.0.0.1:5443"},
      {"https", "5443", "https://127.0.0.1:5443"},
      {"http", "0.0.0.0:5003", "http://127.0.0.1:5003"},
      {"https", "[::]:5443", "https://127.0.0.1:5443"},
      {"https", "[::1]:8443", "https://[::1]:8443"},
      {"https", "192.168.1.2:8443", "https://192.168.1.2:8443"},
      {"https", " localhost:9443 ", "https://localhost:9443"},
      {"https", "", "FALLBACK"},
      {"https", ":", "FALLBACK"},
      {"https", "host:", "FALLBACK"},
  };
  for (const auto& c : cases) EXPECT_EQ(healthBaseURLFromAddr(c.scheme, c.addr, "FALLBACK"), c.want) << c.addr;

  // A configuration with empty listen and admin values falls back to the default admin and TLS
  // URLs.
  EXPECT_EQ(healthCheckTargetsForConfig(userConfig{"", "", "/cache"}),
            (healthCheckTargets{defaultAdminBaseURL, defaultTLSBaseURL}));
  // A blank admin URL becomes the default admin URL, and the TLS URL loses its surrounding spaces
  // and all trailing slashes.
  EXPECT_EQ(normalizeHealthCheckTargets({"  ", " https://127.0.0.1:7443// "}),
            (healthCheckTargets{"http://127.0.0.1:5003", "https://127.0.0.1:7443"}));
  auto list = appendUniqueHealthCheckTarget({{"http://127.0.0.1:5003", "https://127.0.0.1:5443"}},
                                            {"http://127.0.0.1:5003/", ""});
  EXPECT_EQ(list.size(), 1u);
  list = appendUniqueHealthCheckTarget(list, {"http://127.0.0.1:7003", "https://127.0.0.1:7443/"});
  ASSERT_EQ(list.size(), 2u);
  // The appended target is stored in normalised form, without its trailing slash.
  EXPECT_EQ(list[1].TLSBaseURL, "https://127.0.0.1:7443");
}

// The three leading flags are, in order, summary, mirrors and registry. Only when all three are
// true and Errors is empty is the line "ok", with the trimmed version. With all flags true but an
// error recorded, the reason is "unreachable".
TEST(HealthResultTest, StatusLines) {
  HealthResult healthy{true, true, true, " 1.2.3 ", "", "", {}, {}};
  EXPECT_EQ(healthy.SimpleStatusLine(), "ok version=1.2.3");
  healthy.Version.clear();
  EXPECT_EQ(healthy.SimpleStatusLine(), "ok");
  HealthResult registry{true, true, false, "", "", "", {"registry: x"}, {}};
  EXPECT_EQ(registry.SimpleStatusLine(), "failed reason=registry");
  HealthResult none;
  EXPECT_EQ(none.SimpleStatusLine(), "failed reason=summary,mirrors,registry");
  HealthResult unreachable{true, true, true, "", "", "", {"summary: late"}, {}};
  EXPECT_EQ(unreachable.SimpleStatusLine(), "failed reason=unreachable");
}

// Probes through a fake transport: each URL answers a body or an error.
class CheckHealthTest : public ::testing::Test {
 protected:
  // Each test gets an empty temporary compose directory, so no compose target exists unless the
  // test writes docker-compose.yml there.
  void SetUp() override {
    auto dir = fs::makeTempDir("", "tw-cli-test-");
    ASSERT_TRUE(dir.ok());
    composeDir_ = std::move(*dir);
  }

  // Registers all three endpoints of one admin and gateway pair. Only the summary body varies; the
  // other two answer "{}".
  void serve(const std::string& admin, const std::string& gateway, const std::string& summary) {
    answers_.insert_or_assign(admin + "/api/summary", summary);
    answers_.insert_or_assign(admin + "/api/mirrors/overview", std::string("{}"));
    answers_.insert_or_assign(gateway + "/v2/", std::string("{}"));
  }

  // Any URL not in this map answers "connection refused", which is how the tests simulate
  // unreachable services.
  std::map<std::string, Expected<std::string>> answers_;
  std::vector<std::string> asked_;
  std::vector<bool> insecure_;
  serviceConfigResult config_;
  fs::TempDir composeDir_;

  // Every probe is also checked to use a three-second client timeout.
  ScopedValue<std::function<Expected<std::string>(const Context&, const healthHTTPClient&, const std::string&)>>
      get_{getHealthOK,
           [this](const Context&, const healthHTTPClient& client, const std::string& url) -> Expected<std::string> {
             asked_.push_back(url);
             insecure_.push_back(client.insecureSkipVerify);
             EXPECT_EQ(client.timeout, std::chrono::milliseconds(3000));
             auto it = answers_.find(url);
             if (it == answers_.end()) return newError("connection refused");
             return it->second;
           }};
  // By default config_ reports nothing found and no error, so CheckHealth probes the default
  // ports.
  ScopedValue<std::function<serviceConfigResult()>> load_{loadInstalledServiceConfig, [this] { return config_; }};
  ScopedValue<std::function<Expected<std::string>()>> compose_{
      dockerComposeInstallDir, [this]() -> Expected<std::string> { return composeDir_.path(); }};
};

TEST_F(CheckHealthTest, NothingAnswersOnTheDefaults) {
  HealthResult got = CheckHealth(Context::background());
  EXPECT_EQ(got.SimpleStatusLine(), "failed reason=summary,mirrors,registry");
  EXPECT_EQ(got.Errors, (std::vector<std::string>{"summary: connection refused", "mirrors: connection refused",
                                                  "registry: connection refused"}));
  EXPECT_EQ(asked_, (std::vector<std::string>{"http://127.0.0.1:5003/api/summary",
                                              "http://127.0.0.1:5003/api/mirrors/overview",
                                              "https://127.0.0.1:5443/v2/"}));
  // Only the registry probe on the TLS gateway skips certificate verification; both admin probes
  // verify.
  EXPECT_EQ(insecure_, (std::vector<bool>{false, false, true}));
}

// Version keeps the summary's raw value, and only the status line trims it. An HTML body, a
// non-string version or a JSON array leaves the version empty but does not make the service
// unhealthy.
TEST_F(CheckHealthTest, SummaryFieldsAndUndecodableSummary) {
  serve(defaultAdminBaseURL, defaultTLSBaseURL,
        R"({"version":" 1.4.0 ","commit":"abc123","build_number":"42","Extra":1})");
  HealthResult got = CheckHealth(Context::background());
  EXPECT_TRUE(got.healthy());
  EXPECT_EQ(got.Version, " 1.4.0 ");
  EXPECT_EQ(got.BuildCommit, "abc123");
  EXPECT_EQ(got.BuildNumber, "42");
  EXPECT_EQ(got.SimpleStatusLine(), "ok version=1.4.0");

  for (const char* body : {"<html>", R"({"version":1.4})", "[]"}) {
    serve(defaultAdminBaseURL, defaultTLSBaseURL, body);
    got = CheckHealth(Context::background());
    EXPECT_TRUE(got.healthy()) << body;
    EXPECT_EQ(got.Version, "") << body;
    EXPECT_EQ(got.SimpleStatusLine(), "ok") << body;
  }
}

// When a configuration is found, its ports replace the defaults entirely. All three requests go to
// 7003 or 7443, although the default endpoints would answer.
TEST_F(CheckHealthTest, ConfiguredPortsOnly) {
  config_.Found = true;
  config_.Config = userConfig{":7443", ":7003", ""};
  serve(defaultAdminBaseURL, defaultTLSBaseURL, "{}");  // must not be asked
  HealthResult got = CheckHealth(Context::background());
  EXPECT_FALSE(got.healthy());
  for (const auto& url : asked_) EXPECT_TRUE(url.find(":7003") != std::string::npos || url.find(":7443") != std::string::npos) << url;
  EXPECT_EQ(asked_.size(), 3u);
}

// An unreadable configuration stops the probe before any request. It is reported as the single
// error "service config: ...", and all three parts count as failed.
TEST_F(CheckHealthTest, UnreadableConfigurationMakesNoRequest) {
  config_ = serviceConfigResult{{}, false, newError("读取服务配置失败: permission denied")};
  HealthResult got = CheckHealth(Context::background());
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(got.Errors, std::vector<std::string>{"service config: 读取服务配置失败: permission denied"});
  EXPECT_EQ(got.SimpleStatusLine(), "failed reason=summary,mirrors,registry");
}

// The ports read from the compose file add a second target after the defaults. The three default
// probes fail, the three compose probes succeed, and the result is healthy, so one answering
// target is enough.
TEST_F(CheckHealthTest, ComposeDeploymentAfterTheDefaults) {
  ASSERT_FALSE(fs::writeFile(composeDir_.path() + "/docker-compose.yml",
                             "- TARNWICK_PORT=7443\n- TARNWICK_ADMIN_PORT=7003\n- 7003:7003\n- 7443:7443\n"));
  serve("http://127.0.0.1:7003", "https://127.0.0.1:7443", R"({"version":"2.0"})");
  HealthResult got = CheckHealth(Context::background());
  EXPECT_TRUE(got.healthy());
  EXPECT_EQ(got.Version, "2.0");
  ASSERT_EQ(asked_.size(), 6u);
  EXPECT_EQ(asked_[0], "http://127.0.0.1:5003/api/summary");
  EXPECT_EQ(asked_[3], "http://127.0.0.1:7003/api/summary");

  // A compose deployment on the default ports is probed once.
  ASSERT_FALSE(fs::writeFile(composeDir_.path() + "/docker-compose.yml",
                             "- TARNWICK_PORT=5443\n- TARNWICK_ADMIN_PORT=5003\n"));
  // A compose file on the default ports normalises to the same target as the defaults and is
  // dropped, leaving three requests that all fail.
  asked_.clear();
  got = CheckHealth(Context::background());
  EXPECT_FALSE(got.healthy());
  EXPECT_EQ(asked_.size(), 3u);
}

}  // namespace
}  // namespace tw
