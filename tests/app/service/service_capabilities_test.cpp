/*
 * Checks the capability gate that tw-cli runs against the Tarnwick admin API before a tool
 * command. The fixture swaps several hooks with ScopedValue for its lifetime. HTTP GETs are served
 * from the answers_ map and recorded in asked_. The installed config comes from config_, OpenWrt
 * detection is forced off, and the compose install dir points at a fresh temp dir. Tests call
 * ensureToolServiceCapabilities, readConfiguredServiceCapabilities or
 * configuredServiceCapabilityURLs, then inspect the cliFailure pulled out of the error chain by
 * failureOf, or the URLs asked in order.
 */
#include <gtest/gtest.h>

#include "app/core/cli_failure.h"
#include "app/service/compose/compose_deployment.h"
#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "app/service/service_config.h"
#include "platform/fs.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::ScopedValue;

// Answers the admin API by URL; any other URL is refused.
class CapabilityFixture : public ::testing::Test {
 protected:
  // The temp dir is what the compose_ hook reports as the install dir; tests that need a second
  // admin address write a docker-compose.yml into it.
  void SetUp() override {
    auto dir = fs::makeTempDir("", "tw-cli-test-");
    ASSERT_TRUE(dir.ok());
    composeDir_ = std::move(*dir);
  }

  // insert_or_assign replaces any earlier answer for the same URL, so a table test can reuse one
  // URL with a new body per case.
  void answer(const std::string& url, Expected<std::string> body) { answers_.insert_or_assign(url, std::move(body)); }

  // Keyed by the full URL; the stored body or error is returned as is for every request to that
  // URL.
  std::map<std::string, Expected<std::string>> answers_;
  // Every URL the GET hook receives, in call order, so tests can check both the order of addresses
  // tried and that none were tried at all.
  std::vector<std::string> asked_;
  serviceConfigResult config_;
  fs::TempDir composeDir_;

  // A URL with no answer yields a connection-refused error whose text is matched verbatim by
  // UndecodableAnswerAndEveryAddressFailing.
  ScopedValue<std::function<Expected<std::string>(const Context&, const healthHTTPClient&, const std::string&)>>
      get_{getHealthOK, [this](const Context&, const healthHTTPClient&, const std::string& url) -> Expected<std::string> {
             asked_.push_back(url);
             auto it = answers_.find(url);
             if (it == answers_.end()) return newError("Get \"" + url + "\": connection refused");
             return it->second;
           }};
  // Returns config_ by value at each call, so a test can change config_ midway and the next load
  // sees the new value.
  ScopedValue<std::function<serviceConfigResult()>> load_{loadInstalledServiceConfig, [this] { return config_; }};
  // RouterFailuresAreManagedByThePackage overrides this with an inner ScopedValue that returns
  // true.
  ScopedValue<std::function<bool()>> router_{isOpenWrtPlatform, [] { return false; }};
  ScopedValue<std::function<Expected<std::string>()>> compose_{
      dockerComposeInstallDir, [this]() -> Expected<std::string> { return composeDir_.path(); }};
};

// If err carries no cliFailure, a non-fatal expectation fails and a static default-constructed
// cliFailure is returned. The field checks that follow then fail instead of dereferencing null.
const cliFailure& failureOf(const Error& err) {
  auto* f = findError<cliFailure>(err);
  EXPECT_NE(f, nullptr) << err.text();
  static cliFailure none;
  return f ? *f : none;
}

// A 404 from the capabilities endpoint becomes SERVICE_UPGRADE_REQUIRED. The message names the
// tool and carries the underlying error text, and the suggested next step is tw-cli service
// upgrade with exit code 1.
TEST_F(CapabilityFixture, OlderServiceWithoutTheEndpoint) {
  answer("http://127.0.0.1:5003/api/v1/capabilities",
         newError("http://127.0.0.1:5003/api/v1/capabilities returned 404 Not Found"));
  Error err = ensureToolServiceCapabilities(Context::background(), "npm", {"route.npm.v1"});
  const cliFailure& f = failureOf(err);
  EXPECT_EQ(f.Code, "SERVICE_UPGRADE_REQUIRED");
  EXPECT_EQ(f.Message,
            "Tarnwick does not expose a compatible capability contract for tw-cli npm: "
            "http://127.0.0.1:5003/api/v1/capabilities returned 404 Not Found");
  EXPECT_EQ(f.NextCommand, (std::vector<std::string>{"tw-cli", "service", "upgrade"}));
  EXPECT_EQ(f.NextAction, "tw-cli service upgrade");
  EXPECT_EQ(ExitCode(err), 1);
}

// Each case serves one body on the default admin URL and checks tool "go". A missing
// schema_version reads as 0, and 2 is rejected. The service version is trimmed (" 1.2.0 " gives
// 1.2.0) or shown as "unknown". Missing capabilities are listed in required order, skipping the
// present download-gateway.v1. Keys are case sensitive, and extra keys and extra capabilities are
// ignored.
TEST_F(CapabilityFixture, DocumentChecks) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> required;
    std::string message;  // "" when the check passes
  } cases[] = {
      {"empty object", "{}", {}, "Tarnwick capability schema 0 is incompatible with tw-cli go"},
      {"schema 2", R"({"schema_version":2,"capabilities":["route.golang.v1"]})", {"route.golang.v1"},
       "Tarnwick capability schema 2 is incompatible with tw-cli go"},
      {"two missing",
       R"({"schema_version":1,"service":{"version":" 1.2.0 "},"capabilities":["download-gateway.v1"]})",
       {"route.golang.v1", "download-gateway.v1", "route.go-sdk.v1"},
       "Tarnwick 1.2.0 lacks capabilities required by tw-cli go: route.golang.v1, route.go-sdk.v1"},
      {"no version", R"({"schema_version":1,"capabilities":[]})", {"route.golang.v1"},
       "Tarnwick unknown lacks capabilities required by tw-cli go: route.golang.v1"},
      {"case matters", R"({"Schema_Version":1,"CAPABILITIES":["Route.Golang.v1"]})", {"route.golang.v1"},
       "Tarnwick unknown lacks capabilities required by tw-cli go: route.golang.v1"},
      {"all present", R"({"schema_version":1,"capabilities":["route.golang.v1","x"],"more":{}})",
       {"route.golang.v1"}, ""},
      {"nothing required", R"({"schema_version":1})", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("http://127.0.0.1:5003/api/v1/capabilities", c.body);
    Error err = ensureToolServiceCapabilities(Context::background(), "go", c.required);
    // Passing cases have no cliFailure to inspect, so they stop after checking that no error came
    // back.
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    const cliFailure& f = failureOf(err);
    EXPECT_EQ(f.Code, "SERVICE_UPGRADE_REQUIRED");
    EXPECT_EQ(f.Message, c.message);
  }
}

// The string-typed schema_version cannot be decoded from the default address, and the compose file
// adds admin port 7003, which has no answer. The error text joins the per-address failures with ";
// " in the order tried: 5003's invalid response first, then 7003's connection refusal.
TEST_F(CapabilityFixture, UndecodableAnswerAndEveryAddressFailing) {
  answer("http://127.0.0.1:5003/api/v1/capabilities", std::string(R"({"schema_version":"1"})"));
  ASSERT_FALSE(fs::writeFile(composeDir_.path() + "/docker-compose.yml",
                             "- TARNWICK_PORT=7443\n- TARNWICK_ADMIN_PORT=7003\n- 7003:7003\n"));
  auto got = readConfiguredServiceCapabilities(Context::background());
  ASSERT_FALSE(got.ok());
  std::string text = got.error().text();
  // rfind with position 0 only matches at the start, so comparing with 0 is a prefix check.
  EXPECT_EQ(text.rfind("http://127.0.0.1:5003/api/v1/capabilities: invalid response: ", 0), 0u) << text;
  EXPECT_NE(text.find("; Get \"http://127.0.0.1:7003/api/v1/capabilities\": connection refused"), std::string::npos)
      << text;
}

// An unanswered default address is followed by the address read from the compose file. That
// address's document is returned with its version, build number and capability list, and asked_
// shows 5003 before 7003.
TEST_F(CapabilityFixture, ComposeDeploymentOnOtherPortsAnswers) {
  ASSERT_FALSE(fs::writeFile(composeDir_.path() + "/docker-compose.yml",
                             "- TARNWICK_PORT=7443\n- TARNWICK_ADMIN_PORT=7003\n- 7003:7003\n- 7443:7443\n"));
  answer("http://127.0.0.1:7003/api/v1/capabilities",
         std::string(R"({"schema_version":1,"service":{"version":"2.0.0","commit":"abc","build_number":"7"},)"
                     R"("capabilities":["route.npm.v1"]})"));
  auto got = readConfiguredServiceCapabilities(Context::background());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Service.Version, "2.0.0");
  EXPECT_EQ(got->Service.BuildNumber, "7");
  EXPECT_EQ(got->Capabilities, std::vector<std::string>{"route.npm.v1"});
  EXPECT_EQ(asked_, (std::vector<std::string>{"http://127.0.0.1:5003/api/v1/capabilities",
                                              "http://127.0.0.1:7003/api/v1/capabilities"}));
}

TEST_F(CapabilityFixture, ConfiguredServiceIsTheOnlyAddress) {
  config_.Found = true;
  config_.Config = userConfig{"0.0.0.0:8443", "8003", ""};
  auto urls = configuredServiceCapabilityURLs();
  ASSERT_TRUE(urls.ok());
  EXPECT_EQ(*urls, std::vector<std::string>{"http://127.0.0.1:8003/api/v1/capabilities"});

  // A config that is found but failed to load turns into the upgrade failure carrying the load
  // error's text, and no HTTP request is made.
  config_ = serviceConfigResult{{}, true, newError("解析服务配置失败: invalid JSON")};
  Error err = ensureToolServiceCapabilities(Context::background(), "pip", {"route.pypi.v1"});
  EXPECT_EQ(failureOf(err).Message,
            "Tarnwick does not expose a compatible capability contract for tw-cli pip: 解析服务配置失败: invalid JSON");
  EXPECT_TRUE(asked_.empty());

  // When the URL resolver yields an empty list, reading fails with a fixed message instead of
  // succeeding with nothing.
  ScopedValue<std::function<Expected<std::vector<std::string>>()>> none(
      resolveServiceCapabilityURLs, []() -> Expected<std::vector<std::string>> { return std::vector<std::string>{}; });
  auto empty = readConfiguredServiceCapabilities(Context::background());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "no Tarnwick admin endpoint is configured");
}

// On OpenWrt the failure code is OPENWRT_PACKAGE_MANAGED, with no next command and an opkg/Orbfen
// hint, instead of the upgrade advice.
TEST_F(CapabilityFixture, RouterFailuresAreManagedByThePackage) {
  ScopedValue<std::function<bool()>> router(isOpenWrtPlatform, [] { return true; });
  answer("http://127.0.0.1:5003/api/v1/capabilities", std::string("{}"));
  Error err = ensureToolServiceCapabilities(Context::background(), "npm", {});
  const cliFailure& f = failureOf(err);
  EXPECT_EQ(f.Code, "OPENWRT_PACKAGE_MANAGED");
  EXPECT_TRUE(f.NextCommand.empty());
  EXPECT_EQ(f.NextAction, "use opkg/Orbfen");
}

// The result is the union of the per-tool lists with duplicates collapsed and sorted by byte
// order. download-gateway.v1 appears twice but is kept once, and the empty list adds nothing.
TEST(AllToolRequiredCapabilitiesTest, UnionSortedByBytes) {
  EXPECT_EQ(allToolRequiredCapabilities({{"route.npm.v1", "download-gateway.v1"},
                                         {"download-gateway.v1", "alias.node-unofficial.v1"},
                                         {}}),
            (std::vector<std::string>{"alias.node-unofficial.v1", "download-gateway.v1", "route.npm.v1"}));
}

}  // namespace
}  // namespace tw
