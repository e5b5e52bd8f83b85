/*
 * Checks the OpenWrt service backend through two injected hooks: a scripted runner that answers
 * ubus and uci command lines, and a marker-file check that decides whether the router and the init
 * script exist. Status tests feed ubus answers to openWrtTarnwickServiceStatus and check the
 * derived procd state or error text. The action test checks which init-script command runs. The
 * configuration test reads the UCI section and options through readInstalledServiceConfig. Each
 * fixture installs both hooks through ScopedValue, so they hold only for that test.
 */
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/service/openwrt.h"
#include "app/service/service_config.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::exitStatusError;
using testing::ScopedValue;
using testing::ScriptedRunner;

// The exact command line the runner is scripted to answer for the procd query; answers are keyed
// by this whole string.
constexpr const char* ubusList = "ubus call service list {\"name\":\"orbfenbooster\"}";
// Prefix shared by every UCI read: the section query uses it alone, and each option query appends
// a dot and the option name.
constexpr const char* uciSection = "uci -q get orbfenbooster.@orbfenbooster[0]";

class OpenWrtTest : public ::testing::Test {
 protected:
  // For example "port" gives the section prefix followed by ".port".
  std::string uciOption(const std::string& option) { return std::string(uciSection) + "." + option; }

  // Shared so the hook and the test see the same runner: answers set here are what openWrtRunner
  // returns, and its calls() record what was run.
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  // Declared after runner_ because members are built in order, and this hook copies runner_ when
  // it is built.
  ScopedValue<std::shared_ptr<commandRunner>> runnerHook_{openWrtRunner, runner_};
  // The defaults describe an OpenWrt router with the init script installed; a test removes entries
  // to model a missing install.
  std::vector<std::string> markers_{"/etc/openwrt_release", "/etc/init.d/orbfenbooster"};
  // The lambda reads markers_ at each call, so a test may reassign markers_ after construction and
  // the hook follows.
  ScopedValue<std::function<bool(const std::string&)>> markerHook_{
      openWrtMarkerExists, [this](const std::string& path) {
        return std::find(markers_.begin(), markers_.end(), path) != markers_.end();
      }};
};

TEST_F(OpenWrtTest, ProcdState) {
  struct Case {
    const char* answer;
    // As the cases show, the state is running only when the orbfenbooster entry has an instance
    // with running true; an empty answer, another service's instances or an entry without
    // instances all give stopped.
    serviceStatus want;
  } cases[] = {
      {R"({})", serviceStatus::stopped},
      {R"({"other":{"instances":{"a":{"running":true}}}})", serviceStatus::stopped},
      {R"({"orbfenbooster":{}})", serviceStatus::stopped},
      {R"({"orbfenbooster":{"instances":{"a":{"running":false},"b":{"running":true}}}})", serviceStatus::running},
  };
  for (const auto& c : cases) {
    // Each pass sets a new answer for the same command before querying.
    runner_->answer(ubusList, c.answer);
    auto got = openWrtTarnwickServiceStatus();
    ASSERT_TRUE(got.ok()) << c.answer << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.answer;
  }

  // Only the prefix is compared, because the parser's own message follows it.
  runner_->answer(ubusList, "not json");
  auto bad = openWrtTarnwickServiceStatus();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("解析 OpenWrt Tarnwick procd 状态失败: ", 0), 0u);

  // A failing ubus command becomes a query error that carries the runner's exit-status text.
  runner_->answer(ubusList, "", exitStatusError(4));
  auto failed = openWrtTarnwickServiceStatus();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "查询 OpenWrt Tarnwick procd 状态失败: exit status 4");
}

TEST_F(OpenWrtTest, NoInitScriptIsNotInstalled) {
  // Without the init-script marker the status call reports not-installed and runs no command, as
  // the empty call list confirms.
  markers_ = {"/etc/openwrt_release"};
  auto got = openWrtTarnwickServiceStatus();
  ASSERT_FALSE(got.ok());
  // The one error is recognised three ways: by its code, by isNotInstalledError and by matching
  // errServiceNotInstalled.
  EXPECT_EQ(findErrorCode(got.error()).value_or(""), "TARNWICK_SERVICE_NOT_INSTALLED");
  EXPECT_TRUE(isNotInstalledError(got.error()));
  EXPECT_TRUE(isError(got.error(), errServiceNotInstalled()));
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(OpenWrtTest, ServiceActionRunsTheInitScript) {
  runner_->answer("/etc/init.d/orbfenbooster start", "");
  // A successful run returns an empty Error, which tests false.
  EXPECT_FALSE(runOpenWrtServiceAction("start", "启动"));
  runner_->answer("/etc/init.d/orbfenbooster stop", "", exitStatusError(1));
  // The second argument is the verb placed at the front of the error text.
  Error err = runOpenWrtServiceAction("stop", "停止");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "停止 OpenWrt Tarnwick 服务失败: exit status 1");
  // Both runs are recorded in order, the failed one included.
  EXPECT_EQ(runner_->calls(), (std::vector<std::string>{"run: /etc/init.d/orbfenbooster start",
                                                        "run: /etc/init.d/orbfenbooster stop"}));
}

TEST_F(OpenWrtTest, RouterConfiguration) {
  // Detection relies on the markers, so the fixture defaults make it true; isOpenWrtPlatform is
  // then forced true so the config read takes the OpenWrt path.
  EXPECT_TRUE(detectOpenWrtPlatform());
  ScopedValue<std::function<bool()>> router(isOpenWrtPlatform, [] { return true; });

  // Nothing set but the section: the defaults, found.
  runner_->answer(uciSection, "orbfenbooster\n");
  for (const char* option : {"enabled", "port", "adminport", "cache"}) {
    // Exit status 1 from uci counts as an unset option, so the ports fall back to 5443 and 5003
    // and the cache to empty.
    runner_->answer(uciOption(option), "", exitStatusError(1));
  }
  serviceConfigResult got = readInstalledServiceConfig();
  ASSERT_FALSE(got.Err) << got.Err.text();
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Config, (userConfig{"5443", "5003", ""}));

  // Values as UCI prints them; "enabled" 0 still yields the ports.
  runner_->answer(uciOption("enabled"), "0\n");
  // Values are trimmed and normalised as numbers, so " 08443 " gives "8443" and "+6003" gives
  // "6003".
  runner_->answer(uciOption("port"), " 08443 \n");
  runner_->answer(uciOption("adminport"), "+6003\n");
  runner_->answer(uciOption("cache"), "/mnt/cache\n");
  got = readInstalledServiceConfig();
  ASSERT_FALSE(got.Err) << got.Err.text();
  EXPECT_EQ(got.Config, (userConfig{"8443", "6003", "/mnt/cache"}));

  // Each case sets one option to a value that must be refused: ports 0 and 65536, a non-numeric
  // port, and an enabled value other than the forms shown to pass.
  struct Bad {
    const char* option;
    const char* value;
    const char* error;
  } bad[] = {
      {"port", "0", "无效的 OpenWrt Tarnwick port 端口 \"0\""},
      {"port", "65536", "无效的 OpenWrt Tarnwick port 端口 \"65536\""},
      {"adminport", "admin", "无效的 OpenWrt Tarnwick adminport 端口 \"admin\""},
      {"enabled", "yes", "无效的 OpenWrt Tarnwick enabled 值 \"yes\""},
  };
  for (const auto& b : bad) {
    runner_->answer(uciOption(b.option), b.value);
    got = readInstalledServiceConfig();
    EXPECT_TRUE(got.Found);
    ASSERT_TRUE(got.Err) << b.option;
    EXPECT_EQ(got.Err.text(), b.error);
    // Restores a valid value after each case, so the next case fails only on its own option.
    runner_->answer(uciOption(b.option), b.option == std::string("enabled") ? "1" : "5443");
  }

  // Another failure of UCI is an error of the option.
  runner_->answer(uciOption("cache"), "", exitStatusError(2));
  got = readInstalledServiceConfig();
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.text(), "读取 OpenWrt Tarnwick UCI 字段 cache 失败: exit status 2");

  // A router without the package: found, with an error, never "not installed".
  runner_->answer(uciSection, "", exitStatusError(1));
  got = readInstalledServiceConfig();
  // Found stays true because the platform is OpenWrt, so callers get the error instead of a
  // not-installed answer.
  EXPECT_TRUE(got.Found);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.text(), "读取 OpenWrt Tarnwick UCI 配置节失败: exit status 1");
}

}  // namespace
}  // namespace tw
