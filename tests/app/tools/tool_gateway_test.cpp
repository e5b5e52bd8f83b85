// The gateway URL form and the order in which the gateway port is resolved.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/service/compose/compose_deployment.h"
#include "app/service/service_config.h"
#include "app/tools/tool_gateway.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

// The inputs of one case, given for the three port sources in the order they are consulted:
// environment, installed configuration, compose deployment.
struct PortSources {
  const char* env;  // TARNWICK_PORT; nullptr: unset
  std::optional<std::string> installed;  // gateway base URL of the installed configuration
  // When set, the installed-configuration hook returns an error and `installed` is ignored.
  bool installedFails;
  std::vector<std::string> compose;
};

// resolve rewrites the environment variable and both hooks for every case, so SetUp saves them and
// TearDown puts them back.
class GatewayPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("TARNWICK_PORT");
    // The value is copied because the pointer from getenv may be invalidated by the setenv and
    // unsetenv calls that follow.
    savedEnv_ = env ? std::optional<std::string>(env) : std::nullopt;
    savedInstalled_ = installedToolGatewayBaseURL;
    savedCompose_ = composeToolGatewayBaseURLs;
  }
  void TearDown() override {
    // Puts back exactly the earlier state: the old value if the variable was set, otherwise no
    // variable at all.
    if (savedEnv_) setenv("TARNWICK_PORT", savedEnv_->c_str(), 1);
    else unsetenv("TARNWICK_PORT");
    installedToolGatewayBaseURL = savedInstalled_;
    composeToolGatewayBaseURLs = savedCompose_;
  }

  // Installs one case's sources and runs the real configuredToolGatewayPort, not the
  // resolveToolGatewayPort hook. composeLookups_ is reset, so the count covers only this call.
  Expected<std::string> resolve(const PortSources& s) {
    if (s.env) setenv("TARNWICK_PORT", s.env, 1);
    else unsetenv("TARNWICK_PORT");
    composeLookups_ = 0;
    // s is copied into the lambda, so the hook stays valid after resolve returns and the caller's
    // PortSources is gone.
    installedToolGatewayBaseURL = [s]() -> Expected<std::optional<std::string>> {
      if (s.installedFails) return newError("解析服务配置失败: unexpected end of JSON input");
      return s.installed;
    };
    // Counting compose calls lets the cases prove that the compose deployment is not consulted
    // once an earlier source has decided.
    composeToolGatewayBaseURLs = [this, s] {
      ++composeLookups_;
      return s.compose;
    };
    return configuredToolGatewayPort();
  }

  std::optional<std::string> savedEnv_;
  std::function<Expected<std::optional<std::string>>()> savedInstalled_;
  std::function<std::vector<std::string>()> savedCompose_;
  int composeLookups_ = 0;
};

// The environment wins whenever it gives a port: spaces are trimmed, leading zeros dropped
// ("06443" gives "6443"), and in host:port forms, bracketed IPv6 included, the part after the last
// colon is used. A value that is not a number, "0", "70000" or an empty string falls through to
// the installed configuration. An installed URL with port 0 falls through to compose. When no
// source gives a port, the result is "5443", after one compose lookup.
TEST_F(GatewayPortTest, ResolutionOrder) {
  const std::string cfg8443 = "https://127.0.0.1:8443";
  struct Case {
    PortSources sources;
    std::string want;
    int composeLookups;
  };
  const Case cases[] = {
      {{" 6443 ", cfg8443, false, {}}, "6443", 0},
      {{"06443", std::nullopt, false, {}}, "6443", 0},
      {{":7443", cfg8443, false, {}}, "7443", 0},
      {{"0.0.0.0:7444", cfg8443, false, {}}, "7444", 0},
      {{"[::1]:7445", cfg8443, false, {}}, "7445", 0},
      // Values that give no port pass the decision on.
      {{"abc", cfg8443, false, {}}, "8443", 0},
      {{"0", cfg8443, false, {}}, "8443", 0},
      {{"70000", cfg8443, false, {}}, "8443", 0},
      {{"", cfg8443, false, {}}, "8443", 0},
      // An installed configuration decides before the compose deployment.
      {{nullptr, "https://127.0.0.1:5443", false, {"https://127.0.0.1:9443"}}, "5443", 0},
      {{nullptr, "https://[::1]:8444", false, {}}, "8444", 0},
      // One without a usable port falls through to the compose deployment.
      {{nullptr, "https://127.0.0.1:0", false, {"https://127.0.0.1", "https://127.0.0.1:9443"}}, "9443", 1},
      {{nullptr, std::nullopt, false, {"https://127.0.0.1:9443", "https://127.0.0.1:9444"}}, "9443", 1},
      {{nullptr, std::nullopt, false, {}}, "5443", 1},
  };
  for (const Case& c : cases) {
    auto port = resolve(c.sources);
    // A nullptr env is printed as "(unset)", because streaming a null const char* is undefined
    // behaviour.
    ASSERT_TRUE(port.ok()) << (c.sources.env ? c.sources.env : "(unset)") << ": " << port.error().text();
    EXPECT_EQ(*port, c.want) << (c.sources.env ? c.sources.env : "(unset)");
    EXPECT_EQ(composeLookups_, c.composeLookups) << c.want;
  }
}

// A configuration that cannot be read is an error wrapped with the port prefix, with the read
// error as its cause; the compose URL with 9443 is not used as a fallback.
TEST_F(GatewayPortTest, UnreadableConfigurationFails) {
  auto port = resolve({nullptr, std::nullopt, true, {"https://127.0.0.1:9443"}});
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().text(), "cannot resolve Tarnwick gateway port: 解析服务配置失败: unexpected end of JSON input");
  EXPECT_EQ(port.error().cause().text(), "解析服务配置失败: unexpected end of JSON input");
  // TARNWICK_PORT is read first, so it spares the configuration.
  EXPECT_EQ(*resolve({"6000", std::nullopt, true, {}}), "6000");
}

// The default sources: service.json and the compose file on disk.
TEST(GatewayPortSources, ServiceConfigurationAndComposeFile) {
  // Runs the default sources against files in a temporary directory: the hooks return its
  // service.json path and compose directory, and the environment variable is unset so the
  // machine's value cannot decide.
  tw::testing::TempDir dir;
  const std::string config = dir.file("service.json");
  const std::string composeDir = dir.file("compose");
  ASSERT_FALSE(fs::mkdirAll(composeDir));
  tw::testing::ScopedEnv port("TARNWICK_PORT", std::nullopt);
  tw::testing::ScopedValue<std::function<Expected<std::string>()>> configPath(
      installedServiceConfigPath, [config]() -> Expected<std::string> { return config; });
  tw::testing::ScopedValue<std::function<bool()>> notRouter(isOpenWrtPlatform, [] { return false; });
  tw::testing::ScopedValue<std::function<Expected<std::string>()>> composePath(
      dockerComposeInstallDir, [composeDir]() -> Expected<std::string> { return composeDir; });

  // Neither file exists yet, so the default "5443" comes back.
  EXPECT_EQ(*configuredToolGatewayPort(), "5443");
  ASSERT_FALSE(fs::writeFile(composeDir + "/docker-compose.yml",
                             "- TARNWICK_PORT=6443\n- TARNWICK_ADMIN_PORT=5003\n- 127.0.0.1:7443:6443\n- 5003:5003\n"));
  EXPECT_EQ(*configuredToolGatewayPort(), "7443");
  // A listen address in the installed configuration takes precedence over the compose file.
  ASSERT_FALSE(fs::writeFile(config, R"({"schema_version": 1, "listen": "0.0.0.0:8443", "admin": ":5003"})"));
  EXPECT_EQ(*configuredToolGatewayPort(), "8443");
  // An empty gateway address is the default port, and the compose file is not asked.
  ASSERT_FALSE(fs::writeFile(config, R"({"schema_version": 1, "listen": "", "admin": ""})"));
  EXPECT_EQ(*configuredToolGatewayPort(), "5443");
  // Unlike an empty listen, ":0" gives no usable port, so the compose file's 7443 decides again.
  ASSERT_FALSE(fs::writeFile(config, R"({"schema_version": 1, "listen": ":0"})"));
  EXPECT_EQ(*configuredToolGatewayPort(), "7443");
  ASSERT_FALSE(fs::writeFile(config, R"({"schema_version": 2})"));
  // Schema version 2 makes the configuration read fail; the error is wrapped with the port prefix,
  // and the compose file's 7443 is not used.
  auto failed = configuredToolGatewayPort();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "cannot resolve Tarnwick gateway port: 不支持的服务配置版本: 2");
}

// Each row's host must find that same row, so no earlier row has the same host. Every named
// companion must exist as a row pinned as relayCompanion.
TEST(ToolGatewayHosts, EachHostOnceAndExact) {
  for (const toolGatewayHostRow& row : toolGatewayHosts) {
    EXPECT_EQ(findToolGatewayHost(row.host), &row) << row.host;
    if (!row.companion.empty()) {
      const toolGatewayHostRow* companion = findToolGatewayHost(row.companion);
      ASSERT_NE(companion, nullptr) << row.companion;
      EXPECT_EQ(companion->pinning, toolGatewayPinning::relayCompanion) << row.companion;
    }
  }
  // Host lookup is case-sensitive, and the bare domain is not itself a host.
  EXPECT_EQ(findToolGatewayHost("NPM.tarnwick.internal"), nullptr);
  EXPECT_EQ(findToolGatewayHost(tarnwickDomain), nullptr);
}

TEST(ToolGatewayURL, Form) {
  // The form is https, host, colon, port, then the path as given; an empty path adds nothing, not
  // even a slash.
  EXPECT_EQ(toolGatewayURL(npmGatewayHost, "5443", ""), "https://npm.tarnwick.internal:5443");
  EXPECT_EQ(toolGatewayURL(pypiGatewayHost, "6443", "/simple/"), "https://pypi.tarnwick.internal:6443/simple/");
  // Spaces, the trailing slash and leading zeros are removed; a port that is not numeric or is
  // above 65535 yields an empty string.
  EXPECT_EQ(toolGatewayPortFromTargets(" https://127.0.0.1:05443/ "), "5443");
  EXPECT_EQ(toolGatewayPortFromTargets("https://127.0.0.1:abc"), "");
  EXPECT_EQ(toolGatewayPortFromTargets("https://127.0.0.1:65536"), "");
  // Each of these hosts is longer than the domain and ends with "." plus the domain, so it is a
  // proper subdomain.
  for (std::string_view host : {githubGatewayHost, rubygemsGatewayHost, sigstoreTUFGatewayHost}) {
    EXPECT_TRUE(host.size() > tarnwickDomain.size() &&
                host.substr(host.size() - tarnwickDomain.size() - 1) == "." + std::string(tarnwickDomain));
  }
}

}  // namespace
}  // namespace tw
