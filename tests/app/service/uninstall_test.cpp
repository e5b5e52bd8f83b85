// The uninstall with an in-process service manager: its order, its summary,
// the confirmations, the elevation relaunch, the failures that stop it and
// those that only skip the native part; and the removal of the compose
// deployment through a fake docker.
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/service/compose/compose_deployment.h"
#include "app/service/compose/compose_uninstall.h"
#include "app/service/elevation.h"
#include "app/service/native/native_install.h"
#include "app/service/native/native_service.h"
#include "app/service/service_config.h"
#include "app/service/uninstall.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/service_env.h"

namespace tw {
namespace {

using test::CapturedWriters;
using test::FakeServiceManager;
using test::HookGuard;
using test::ServiceWorld;

using test::flagHook;
using test::serviceFactory;

// Appended only to permission failures: "Access denied" and "permission denied" get it, while
// "boom" and "busy" do not.
const std::string hint = " (需要管理员权限，请使用 sudo 或以管理员身份运行)";

// The base fixture supplies the fake manager through newUninstallService. Elevation defaults to
// true, so no relaunch happens unless a test overrides it.
struct UninstallFixture : test::ManagedServiceFixture {
  UninstallFixture() : ManagedServiceFixture(newUninstallService) {}
  HookGuard<flagHook> elevated{alreadyElevatedInstaller, [] { return true; }};

  std::string binary() const { return world.installDir() + "/tarnwick.exe"; }
  std::string dataDir() const { return world.tmp() + "/tarnwick"; }

  // The native service with its executable, configuration and data.
  void nativeInstall(bool running) {
    test::writeText(binary(), "exe", 0755);
    test::writeText(world.serviceConfig(), "{}");
    test::writeText(dataDir() + "/cache/entry", "x");
    // These flags make the fake manager report an installed service, running or stopped.
    manager.installed = true;
    manager.running = running;
  }
  void composeDeployment() const {
    // The compose file only needs to exist with a tarnwick service. The fake docker records each
    // invocation for dockerCalls().
    test::writeText(world.composeFile(), "services:\n  tarnwick:\n    ports:\n      - \"5443:5443\"\n");
    world.fakeDocker();
  }
  Error uninstall(bool yes = true, bool purge = false, bool elevatedRun = false) const {
    // The aggregate takes elevatedRun before purge, while this helper's parameters list purge
    // before elevatedRun.
    return UninstallTarnwick(Context::background(), UninstallOptions{yes, elevatedRun, purge});
  }
  // Trimming the final newline first keeps split from yielding an empty last line.
  std::vector<std::string> lines() const { return split(trimRight(out.out.str(), "\n"), "\n"); }
};

TEST(Uninstall, RunningNativeServiceIsStoppedThenRemoved) {
  UninstallFixture f;
  f.nativeInstall(true);
  ASSERT_FALSE(f.uninstall()) << f.out.out.str();
  // The whole summary is printed before anything changes, then the stop and uninstall results
  // follow.
  EXPECT_EQ(f.out.out.str(), "即将停止并卸载服务: tarnwick\n当前服务状态: 运行中\n将删除可执行文件: " + f.binary() +
                                 "\ntw-cli 命令将保留，可继续用于安装或诊断\n服务已停止\nTarnwick 服务已卸载\n");
  // Status is queried twice before the stop, and uninstall comes last.
  EXPECT_EQ(f.manager.calls, (std::vector<std::string>{"status", "status", "stop", "uninstall"}));
  ASSERT_EQ(f.manager.definitions.size(), 1u);
  EXPECT_EQ(f.manager.definitions[0].Name, "tarnwick");
  EXPECT_EQ(f.manager.definitions[0].Executable, f.binary());
  EXPECT_FALSE(test::pathExists(f.binary()));
  EXPECT_FALSE(test::pathExists(f.world.serviceConfig()));
  EXPECT_TRUE(test::pathExists(f.dataDir()));  // kept without --purge-data
}

TEST(Uninstall, EverythingWithPurgeInItsFixedOrder) {
  UninstallFixture f;
  f.nativeInstall(false);
  f.composeDeployment();
  ASSERT_FALSE(f.uninstall(true, true)) << f.out.out.str();
  const std::string compose = f.world.composeFile();
  const std::string image = tarnwickImage;
  // Fixed order: the summary, then the data warning and plan, then the image, compose, volumes and
  // data-directory removals.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           "即将停止并卸载服务: tarnwick",
                           "当前服务状态: 已停止",
                           "将删除可执行文件: " + f.binary(),
                           "将卸载 Docker Compose 部署: " + compose,
                           "tw-cli 命令将保留，可继续用于安装或诊断",
                           "将删除 Tarnwick 数据，此操作不可恢复。",
                           "将删除数据目录: " + f.dataDir() + " (已存在目录)",
                           "Docker Compose 文件: " + compose,
                           "将删除 Docker 数据卷: tarnwick-data, tarnwick-config",
                           "已启用 --yes，将跳过数据删除确认",
                           "Docker 镜像已删除: " + image,
                           "Docker Compose 部署已卸载: " + compose,
                           "Docker 数据卷已删除: tarnwick-data, tarnwick-config",
                           "数据目录已删除: " + f.dataDir(),
                           "Tarnwick 数据清理已完成",
                           "Tarnwick Docker Compose 部署已卸载",
                       }));
  // The service is stopped, so no "stop" call sits between the status queries and uninstall.
  EXPECT_EQ(f.manager.calls, (std::vector<std::string>{"status", "status", "uninstall"}));
  // Purging adds --volumes to the down. The image is inspected first and removed only after that.
  EXPECT_EQ(f.world.dockerCalls(), (std::vector<std::string>{"info", "compose version",
                                                             "compose -f " + compose + " down --volumes",
                                                             "image inspect " + image, "rmi " + image}));
  EXPECT_FALSE(test::pathExists(f.binary()));
  EXPECT_FALSE(test::pathExists(f.world.serviceConfig()));
  EXPECT_FALSE(test::pathExists(f.dataDir()));
  EXPECT_TRUE(test::pathExists(compose));  // still marks the deployment
}

TEST(Uninstall, AnswersAtTheConfirmations) {
  UninstallFixture f;
  f.nativeInstall(false);
  f.composeDeployment();
  {
    test::StdinAnswers answers("n\n");
    // "n" at the first confirmation cancels before any change: one status call, no docker calls,
    // and every file kept.
    ASSERT_FALSE(f.uninstall(false, true));
  }
  EXPECT_EQ(f.lines().back(), "已取消卸载");
  EXPECT_EQ(f.manager.calls, std::vector<std::string>{"status"});
  EXPECT_TRUE(test::pathExists(f.binary()));
  EXPECT_TRUE(test::pathExists(f.world.serviceConfig()));
  EXPECT_TRUE(f.world.dockerCalls().empty());

  // Uninstall confirmed, purge declined (its default): the data stays.
  f.out.out.clear();
  {
    // Two empty answers: the first accepts the uninstall, the second takes the purge default and
    // declines it.
    test::StdinAnswers answers("\n\n");
    ASSERT_FALSE(f.uninstall(false, true));
  }
  std::string text = f.out.out.str();
  EXPECT_TRUE(contains(text, "已保留 Tarnwick 数据\n")) << text;
  EXPECT_TRUE(contains(text, "Docker 数据卷已保留: tarnwick-data, tarnwick-config\n")) << text;
  EXPECT_FALSE(contains(text, "Tarnwick 数据清理已完成")) << text;
  EXPECT_TRUE(test::pathExists(f.dataDir()));
  // Index 2 follows info and compose version. Without the purge, the down runs with no --volumes.
  EXPECT_EQ(f.world.dockerCalls()[2], "compose -f " + f.world.composeFile() + " down");
  EXPECT_FALSE(test::pathExists(f.binary()));

  // Empty input hits EOF at the first prompt, and the error quotes that prompt.
  test::StdinAnswers none("");
  EXPECT_EQ(f.uninstall(false).text(), "读取 确认卸载 Tarnwick? (y/n) 失败: EOF");
}

// Each case gives the first failing step. Steps before it have run, and the binary and config stay
// whenever the failure comes before their removal.
TEST(Uninstall, FailuresStopAtTheirStep) {
  struct Case {
    const char* name;
    std::string failingOp;  // of the service manager; "" for the executable
    Error failure;
    std::string error;
    bool binaryLeft, configLeft;
  };
  // This fixture exists only to compute the binary path used in the table's messages.
  UninstallFixture probe;
  const Case cases[] = {
      {"uninstall refused", "uninstall", newError("Access denied"), "卸载系统服务失败: Access denied" + hint,
       true, true},
      {"uninstall failed", "uninstall", newError("boom"), "卸载系统服务失败: boom", true, true},
      {"already gone", "uninstall", errServiceNotInstalled(), "", false, false},
      {"stop failed", "stop", newError("busy"), "停止服务失败: busy", true, true},
      {"executable refused", "", newError("remove " + probe.binary() + ": permission denied"),
       "删除可执行文件失败: remove " + probe.binary() + ": permission denied" + hint, true, true},
  };
  for (const auto& c : cases) {
    UninstallFixture f;
    f.nativeInstall(true);
    // The fake manager returns the stored error for the named operation.
    if (!c.failingOp.empty()) f.manager.failures[c.failingOp] = c.failure;
    // The real removal runs in every case except the executable one, where the stored failure is
    // returned instead.
    HookGuard<std::function<Error(const std::string&)>> remove(
        removeBinaryFile, [&](const std::string& path) { return c.failingOp.empty() ? c.failure : fs::removeFile(path); });
    // "already gone" expects an empty error text: a not-installed answer from uninstall counts as
    // success, and both files are removed.
    EXPECT_EQ(f.uninstall().text(), c.error) << c.name;
    EXPECT_EQ(test::pathExists(f.binary()), c.binaryLeft) << c.name;
    EXPECT_EQ(test::pathExists(f.world.serviceConfig()), c.configLeft) << c.name;
  }
}

TEST(Uninstall, NoUsableServiceManagerSkipsTheNativePart) {
  struct Case {
    const char* name;
    bool compose;
    bool failAtStatus;  // the handle is made but its query says so
    std::vector<std::string> head;
  };
  const std::string why = "no service system detected";
  const Case cases[] = {
      {"no manager", false, false,
       {"系统服务不可用，将跳过系统服务卸载: " + why, "即将停止并卸载服务: tarnwick", "当前服务状态: 未知"}},
      {"no manager, compose", true, false,
       {"系统服务不可用，将只卸载 Docker Compose 部署: " + why, "即将停止并卸载服务: tarnwick", "当前服务状态: 未知"}},
      {"status says so, compose", true, true,
       {"系统服务不可用，将只卸载 Docker Compose 部署: " + why, "即将停止并卸载服务: tarnwick", "当前服务状态: 未安装"}},
  };
  for (const auto& c : cases) {
    UninstallFixture f;
    f.nativeInstall(true);
    if (c.compose) f.composeDeployment();
    // The first two cases fail at the factory. The third builds a real handle whose status query
    // then reports the missing service system.
    HookGuard<serviceFactory> absent(newUninstallService, c.failAtStatus ? serviceFactory(f.manager.factory()) : serviceFactory(
        [](std::shared_ptr<serviceProgram>, const serviceDefinition&) -> Expected<systemServiceHandle> {
          return errNoServiceSystemDetected();
        }));
    // The status line reads 未知 when no handle was made and 未安装 when the status query failed.
    if (c.failAtStatus) f.manager.failures["status"] = errNoServiceSystemDetected();
    ASSERT_FALSE(f.uninstall()) << c.name << ": " << f.out.out.str();
    std::vector<std::string> lines = f.lines();
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), c.head) << c.name;
    EXPECT_EQ(lines.back(), c.compose ? "Tarnwick Docker Compose 部署已卸载" : "Tarnwick 服务已卸载") << c.name;
    // The fake is never told to uninstall, yet the executable and config are still removed.
    EXPECT_TRUE(f.manager.installed) << c.name;  // never touched
    EXPECT_FALSE(test::pathExists(f.binary())) << c.name;
    EXPECT_FALSE(test::pathExists(f.world.serviceConfig())) << c.name;
  }

  UninstallFixture f;
  f.nativeInstall(true);
  // Any other factory error aborts the uninstall before any file is removed.
  HookGuard<serviceFactory> broken(newUninstallService,
                                   [](std::shared_ptr<serviceProgram>, const serviceDefinition&) -> Expected<systemServiceHandle> {
                                     return newError("access to the service manager was refused");
                                   });
  EXPECT_EQ(f.uninstall().text(), "创建系统服务失败: access to the service manager was refused");
  EXPECT_TRUE(test::pathExists(f.binary()));
}

// With out captured, the only line printed is the one from the actual stop.
TEST(Uninstall, StopIfRunning) {
  FakeServiceManager manager;
  CapturedWriters out;
  auto handle = *manager.factory()(nullptr, serviceDefinition{});
  // The default fake is not installed, so there is nothing to stop and no error.
  EXPECT_FALSE(stopIfRunning(*handle));  // not registered
  manager.installed = true;
  // A failed status query is returned wrapped with its own prefix.
  manager.failures["status"] = newError("rpc failed");
  EXPECT_EQ(stopIfRunning(*handle).text(), "查询服务状态失败: rpc failed");
  EXPECT_FALSE(stopIfRunning(*handle));  // stopped: nothing to do
  manager.running = true;
  // A running service is stopped, and the fake records that it is no longer running.
  EXPECT_FALSE(stopIfRunning(*handle));
  EXPECT_FALSE(manager.running);
  EXPECT_EQ(out.out.str(), "服务已停止\n");
}

TEST(Uninstall, RouterRefusesAndRemovesNothing) {
  UninstallFixture f;
  f.nativeInstall(true);
  HookGuard<flagHook> onRouter(isOpenWrtPlatform, [] { return true; });
  Error err = f.uninstall();
  // The error carries a findable code and starts with that same code as a text prefix. Nothing is
  // queried or removed.
  EXPECT_EQ(findErrorCode(err).value_or(""), "OPENWRT_PACKAGE_MANAGED");
  EXPECT_TRUE(hasPrefix(err.text(), "OPENWRT_PACKAGE_MANAGED: OpenWrt 上不能通过 tw-cli 卸载 Tarnwick；")) << err.text();
  EXPECT_TRUE(f.manager.calls.empty());
  EXPECT_TRUE(test::pathExists(f.binary()));
}

// When not elevated, the uninstall relaunches itself through powershell and does no work in this
// process.
TEST(Uninstall, ElevationRelaunch) {
  UninstallFixture f;
  f.nativeInstall(true);
  HookGuard<flagHook> notElevated(alreadyElevatedInstaller, [] { return false; });
  HookGuard<std::function<Expected<std::string>()>> self(
      currentExecutable, []() -> Expected<std::string> { return std::string("/opt/tw-cli"); });
  const std::string argsFile = f.world.root() + "/ps.args";
  // The fake powershell writes each argument on its own line, so contains() can search the
  // ArgumentList.
  f.world.program("powershell", "printf '%s\\n' \"$@\" > " + argsFile + "\n");

  // --purge-data is passed on only when purging, and --elevated is always appended.
  ASSERT_FALSE(f.uninstall(true, true));
  EXPECT_TRUE(contains(test::readText(argsFile), "-ArgumentList @('service','uninstall','--yes','--purge-data','--elevated')"))
      << test::readText(argsFile);
  // Nothing printed and no manager calls: the relaunched copy is expected to do the work.
  EXPECT_EQ(f.out.out.str(), "");  // the relaunched copy did the work
  EXPECT_TRUE(f.manager.calls.empty());
  EXPECT_TRUE(test::pathExists(f.binary()));

  ::unlink(argsFile.c_str());
  ASSERT_FALSE(f.uninstall(true, false));
  EXPECT_TRUE(contains(test::readText(argsFile), "@('service','uninstall','--yes','--elevated')"));

  // The relaunched run itself does the work.
  ::unlink(argsFile.c_str());
  // A run that is already marked elevated does not relaunch, and it removes the binary itself.
  ASSERT_FALSE(f.uninstall(true, false, true));
  EXPECT_FALSE(test::pathExists(argsFile));
  EXPECT_FALSE(test::pathExists(f.binary()));

  // With a compose deployment no relaunch is needed.
  f.nativeInstall(false);
  f.composeDeployment();
  // With a compose deployment present, no powershell is run, even though the run is not elevated.
  ASSERT_FALSE(f.uninstall());
  EXPECT_FALSE(test::pathExists(argsFile));
  EXPECT_FALSE(test::pathExists(f.binary()));
}

// The compose deployment's removal on its own.

TEST(ComposeRemoval, WhatRunsAndWhatIsReported) {
  // A bare world with no compose file, so the first call finds nothing to remove.
  ServiceWorld world;
  CapturedWriters out;
  const std::string compose = world.composeFile();
  const std::string image = tarnwickImage;

  // first tells whether a deployment was found, and second holds the error. With no compose file,
  // both are false.
  auto absent = uninstallTarnwickDockerCompose(Context::background(), false);
  EXPECT_FALSE(absent.first);
  EXPECT_FALSE(absent.second);

  test::writeText(compose, "services: {}\n");
  // A compose file without a docker command counts as found, but fails.
  auto noDocker = uninstallTarnwickDockerCompose(Context::background(), false);
  EXPECT_TRUE(noDocker.first);
  EXPECT_TRUE(hasPrefix(noDocker.second.text(), "未找到 docker 命令")) << noDocker.second.text();

  world.fakeDocker();
  // The fake docker exits with the code written in docker.fail-<step>. Each file is removed
  // afterwards so later calls succeed.
  world.dockerAnswer("docker.fail-info", "1");
  auto noDaemon = uninstallTarnwickDockerCompose(Context::background(), false);
  EXPECT_TRUE(noDaemon.first);
  EXPECT_EQ(noDaemon.second.text(), "Docker daemon 不可用或当前用户无权访问: exit status 1");
  ::unlink((world.root() + "/docker.fail-info").c_str());

  world.dockerAnswer("docker.fail-down", "4");
  // true asks to remove the volumes. The down failure stops before any image step, so the down is
  // the last recorded call.
  auto downFailed = uninstallTarnwickDockerCompose(Context::background(), true);
  EXPECT_EQ(downFailed.second.text(), "卸载 Docker Compose 部署失败: exit status 4");
  EXPECT_EQ(world.dockerCalls().back(), "compose -f " + compose + " down --volumes");  // the image is left alone
  ::unlink((world.root() + "/docker.fail-down").c_str());

  world.dockerAnswer("docker.fail-inspect", "1");
  out.out.clear();
  // A failed inspect means the image is absent: this is reported as a note, not an error, and the
  // volumes are kept without a purge.
  auto noImage = uninstallTarnwickDockerCompose(Context::background(), false);
  EXPECT_TRUE(noImage.first);
  EXPECT_FALSE(noImage.second) << noImage.second.text();
  EXPECT_EQ(out.out.str(), "未检测到 Docker 镜像: " + image + "\nDocker Compose 部署已卸载: " + compose +
                               "\nDocker 数据卷已保留: tarnwick-data, tarnwick-config\n");
  EXPECT_EQ(world.dockerCalls().back(), "image inspect " + image);
  ::unlink((world.root() + "/docker.fail-inspect").c_str());

  // Only the rmi step fails here, and its exit code appears in the error.
  world.dockerAnswer("docker.fail-rmi", "2");
  EXPECT_EQ(uninstallTarnwickDockerCompose(Context::background(), false).second.text(),
            "删除 Docker 镜像失败: exit status 2");
}

}  // namespace
}  // namespace tw
