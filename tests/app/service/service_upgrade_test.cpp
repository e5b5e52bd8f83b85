// The service upgrade: which deployment is found and reinstalled with which
// options, the confirmation, and the health and capability acceptance
// against the fake service.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/cli_failure.h"
#include "app/service/compose/compose_install.h"
#include "app/service/service_config.h"
#include "app/service/service_upgrade.h"
#include "app/tools/tool_profiles.h"
#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/service_env.h"

namespace tw {
namespace {

using test::CapturedWriters;
using test::HookGuard;
using test::ServiceWorld;

using installHook = std::function<Error(const Context&, const InstallOptions&)>;

// Every capability name the service can report.
const std::vector<std::string> allCapabilities = {
    "download-gateway.v1", "download-response-status.v1", "alias.node-unofficial.v1", "route.codeload-github.v1",
    "route.conda-community.v1", "route.conda.v1", "route.crates-index-config.v1", "route.crates-index.v1",
    "route.crates-static.v1", "route.crates.v1", "route.git-github.v1", "route.github-archive.v1",
    "route.github-release.v1", "route.go-sdk.v1", "route.golang.v1", "route.gradle-distributions.v1",
    "route.gradle-plugins.v1", "route.homebrew-api.v1", "route.homebrew-bottles.v1", "route.maven.v1",
    "route.mise-desktop-metadata.v1", "route.mise-versions.v1", "route.nodejs-org.v1", "route.npm-metadata.v1",
    "route.npm.v1", "route.nuget-files.v1", "route.nuget-resources.v1", "route.nuget.v1",
    "route.packagist-huawei.v1", "route.packagist-metadata.v1", "route.packagist.v1", "route.playwright.v1",
    "route.pypi.v1", "route.rubygems.v1", "route.rustup.v1",
};

// The script of a service that reports `names` under `schema`.
std::string upgradeCapabilityScript(int schema, const std::vector<std::string>& without) {
  // The service reports every known capability except those in the second argument, in list order,
  // as the JSON answer of the capability endpoint.
  json::Value names = json::Value::array();
  for (const auto& name : allCapabilities) {
    if (std::find(without.begin(), without.end(), name) == without.end()) names.push(name);
  }
  json::Value doc = json::Value::object();
  doc.set("schema_version", schema);
  doc.set("capabilities", names);
  // The result is an admin script whose capability endpoint answers with the schema_version and
  // capabilities document.
  return R"({"admin": {"/api/v1/capabilities": {"json": )" + json::encode(doc) + "}}}";
}

// Each fixture runs a fake service beside its own paths and captured output. Installation is
// replaced by a hook that records the options and returns installResult, which is an empty Error
// (success) by default.
struct UpgradeFixture {
  testing::FakeService svc;
  ServiceWorld world;
  CapturedWriters out;
  HookGuard<std::function<bool()>> router{isOpenWrtPlatform, [] { return false; }};
  std::vector<InstallOptions> installs;
  Error installResult;
  // The hook captures this, so the fixture must stay where it was built.
  HookGuard<installHook> install{installTarnwickForUpgrade, [this](const Context&, const InstallOptions& opts) {
                                   installs.push_back(opts);
                                   return installResult;
                                 }};

  std::string gateway() const { return "127.0.0.1:" + std::to_string(svc.gatewayPort()); }
  std::string admin() const { return "127.0.0.1:" + std::to_string(svc.adminPort()); }
  // The service.json records schema 1, the fake service's loopback ports and a cache path, so a
  // test can tell whether settings came from it.
  void installed() const {
    test::writeText(world.serviceConfig(), "{\"schema_version\": 1, \"listen\": \"" + gateway() + "\", \"admin\": \"" +
                                               admin() + "\", \"cache_path\": \"/srv/cache\"}\n");
  }
  // A compose file publishing the fake service's ports on all interfaces.
  void compose() const {
    // Only the two ports are given, and the third field is empty, so no cache path comes from the
    // compose file.
    auto rendered = renderTarnwickDockerCompose(
        {std::to_string(svc.gatewayPort()), std::to_string(svc.adminPort()), ""});
    test::writeText(world.composeFile(), rendered->Text);
  }

  Error upgrade(bool yes = true, const std::string& versionURL = "") const {
    // The required capabilities are those of the tool profiles, which the acceptance test compares
    // against allCapabilities.
    return UpgradeTarnwick(Context::background(), ServiceUpgradeOptions{versionURL, yes, toolRequiredCapabilities()});
  }
};

TEST(ServiceUpgrade, ReinstallsTheFoundDeploymentWithItsSettings) {
  struct Case {
    const char* name;
    bool config, compose;
    std::string mode;
    bool loopbackCompose;  // the settings come from the compose file
  };
  // A compose file makes the mode docker, even beside service.json, but the cache path still comes
  // from service.json. With the compose file alone, the cache path is empty.
  const Case cases[] = {
      {"service.json only", true, false, "native", false},
      {"service.json and compose file", true, true, "docker", false},
      {"compose file only", false, true, "docker", true},
  };
  for (const auto& c : cases) {
    UpgradeFixture f;
    ASSERT_TRUE(f.svc.ok()) << f.svc.error();
    if (c.config) f.installed();
    if (c.compose) f.compose();
    // A failing install ends the upgrade before acceptance, wrapped in "升级 Tarnwick 失败: ".
    f.installResult = newError("stop here");  // nothing to accept

    // The version URL is trimmed before it reaches the install options.
    Error err = f.upgrade(true, "  file:///v.txt ");
    EXPECT_EQ(err.text(), "升级 Tarnwick 失败: stop here") << c.name;
    ASSERT_EQ(f.installs.size(), 1u) << c.name;
    const InstallOptions& opts = f.installs[0];
    EXPECT_EQ(opts.Mode, c.mode) << c.name;
    EXPECT_EQ(opts.VersionURL, "file:///v.txt") << c.name;
    EXPECT_EQ(opts.Listen, f.gateway()) << c.name;
    EXPECT_EQ(opts.Admin, f.admin()) << c.name;
    EXPECT_EQ(opts.CachePath, c.loopbackCompose ? "" : "/srv/cache") << c.name;
    EXPECT_TRUE(opts.Yes) << c.name;
    EXPECT_FALSE(opts.Elevated || opts.ForceDocker) << c.name;
  }
}

TEST(ServiceUpgrade, NothingToUpgradeOrNothingReadable) {
  UpgradeFixture f;
  // With neither file present, the upgrade fails with a CLI failure that suggests the install
  // command.
  Error none = f.upgrade();
  auto* failure = findError<cliFailure>(none);
  ASSERT_NE(failure, nullptr) << none.text();
  EXPECT_EQ(failure->Code, "SERVICE_NOT_INSTALLED");
  EXPECT_EQ(failure->Message, "Tarnwick service is not installed");
  EXPECT_EQ(failure->NextCommand, (std::vector<std::string>{"tw-cli", "service", "install"}));

  // A compose service without ports is found but cannot be read, which gives a different error
  // from finding nothing.
  test::writeText(f.world.composeFile(), "services:\n  tarnwick:\n    image: x\n");
  EXPECT_EQ(f.upgrade().text(),
            "检查已安装服务失败: Docker Compose deployment exists but its port configuration cannot be read");

  test::writeText(f.world.serviceConfig(), "{\"schema_version\": 2}");
  // Upgrade is called a second time here only to build the failure message.
  EXPECT_TRUE(hasPrefix(f.upgrade().text(), "检查已安装服务失败: ")) << f.upgrade().text();
  // None of the failures above reached the install hook.
  EXPECT_TRUE(f.installs.empty());

  // On OpenWrt the upgrade fails with OPENWRT_PACKAGE_MANAGED even though the files above are
  // present.
  HookGuard<std::function<bool()>> onRouter(isOpenWrtPlatform, [] { return true; });
  Error router = f.upgrade();
  EXPECT_EQ(findErrorCode(router).value_or(""), "OPENWRT_PACKAGE_MANAGED");
  EXPECT_EQ(router.text(),
            "OPENWRT_PACKAGE_MANAGED: OpenWrt 上不能通过 tw-cli 升级 Tarnwick；next action: use opkg/Orbfen: "
            "OpenWrt Tarnwick is managed by opkg/Orbfen");
}

TEST(ServiceUpgrade, Confirmation) {
  struct Case {
    std::string input;
    std::string error;  // "" when the upgrade goes ahead
  };
  const Case cases[] = {
      {"\n", ""},
      {" Y \n", ""},
      {"yes\n", "升级已取消"},
      {"n\n", "升级已取消"},
      {"", "读取 确认升级 Tarnwick 并保留现有配置? (y/n) 失败: EOF"},
  };
  UpgradeFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();
  f.installResult = newError("stop here");
  for (const auto& c : cases) {
    // One fixture is shared across the cases, so the recorded installs are reset each time.
    f.installs.clear();
    test::StdinAnswers answers(c.input);
    Error err = f.upgrade(false);
    // A cancelled upgrade never calls the install hook.
    EXPECT_EQ(err.text(), c.error.empty() ? "升级 Tarnwick 失败: stop here" : c.error) << c.input;
    EXPECT_EQ(f.installs.size(), c.error.empty() ? 1u : 0u) << c.input;
  }
}

TEST(ServiceUpgrade, AcceptanceNeedsHealthAndEveryCapability) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // "" for an accepted upgrade
  };
  // installResult stays a success here, so every case reaches the acceptance checks after the
  // install.
  const Case cases[] = {
      {"complete", "{}", ""},
      {"unhealthy", R"({"gateway": {"/v2/": {"status": 503}}})", "升级后健康验收失败: failed reason=registry"},
      {"one missing", upgradeCapabilityScript(1, {"route.pypi.v1"}),
       "升级后能力验收失败: schema=1 missing=route.pypi.v1"},
      {"two missing", upgradeCapabilityScript(1, {"route.pypi.v1", "route.npm.v1"}),
       "升级后能力验收失败: schema=1 missing=route.npm.v1,route.pypi.v1"},
      {"schema 2", upgradeCapabilityScript(2, {}), "升级后能力验收失败: schema=2 missing="},
  };
  UpgradeFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.installed();
  for (const auto& c : cases) {
    // Output is reset so that the success line can be checked per case.
    f.out.out.clear();
    f.svc.setScript(c.script);
    Error err = f.upgrade();
    EXPECT_EQ(err.text(), c.error) << c.name;
    // The completion line is written only when both health and capabilities pass.
    EXPECT_EQ(f.out.out.str(), c.error.empty() ? "Tarnwick 升级完成；现有端口、缓存和部署模式已保留。\n" : "") << c.name;
  }

  // An older service without the capability endpoint.
  f.svc.setScript(R"({"admin": {"/api/v1/capabilities": {"status": 404}}})");
  Error err = f.upgrade();
  EXPECT_TRUE(hasPrefix(err.text(), "升级后能力验收失败: ")) << err.text();
  // The capability error keeps the HTTP result of the missing endpoint.
  EXPECT_TRUE(contains(err.text(), "404 Not Found")) << err.text();
}

}  // namespace
}  // namespace tw
