// The native service's registration and control through an in-process
// service manager, the classifier of unusable service managers, and the
// choice between native service and compose deployment.
#include <gtest/gtest.h>

#include "app/core/cli_failure.h"
#include "app/core/exit_code.h"
#include "app/service/compose/compose_program.h"
#include "app/service/health.h"
#include "app/service/installer_menu.h"
#include "app/service/native/native_service.h"
#include "app/service/openwrt.h"
#include "app/service/service_config.h"
#include "app/service/service_control.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "support/service_env.h"

namespace tw {
namespace {

using test::CapturedWriters;
using test::FakeServiceManager;
using test::HookGuard;
using test::ServiceWorld;

using test::serviceFactory;

struct NativeFixture : test::ManagedServiceFixture {
  NativeFixture() : ManagedServiceFixture(newTarnwickNativeService) {}
};

// The arguments are built from the userConfig: bare ports gain a colon, and the cache path stays
// one argument with its space. Failure restarts after 5s with a reset period of 60. No
// user-service option is set, and the working directory is the executable's own directory.
TEST(ServiceRegistration, DefinitionCarriesTheThreeArguments) {
  serviceDefinition d = newInstallServiceConfig("C:\\Program Data\\Tarnwick\\bin\\tarnwick.exe",
                                                {"5443", "5003", "C:\\data\\my cache"});
  EXPECT_EQ(d.Name, "tarnwick");
  EXPECT_EQ(d.DisplayName, "Tarnwick");
  EXPECT_EQ(d.Description, "Tarnwick 加速服务");
  EXPECT_EQ(d.Arguments,
            (std::vector<std::string>{"-localAddr=:5443", "-adminAddr=:5003", "-cachePath=C:\\data\\my cache"}));
  EXPECT_EQ(d.Options.StartType, "automatic");
  EXPECT_EQ(d.Options.OnFailure, "restart");
  EXPECT_EQ(d.Options.OnFailureDelayDuration, "5s");
  EXPECT_EQ(d.Options.OnFailureResetPeriod, 60);
  EXPECT_FALSE(d.Options.UserService.has_value());
  EXPECT_TRUE(defaultNativeServiceInstallNeedsElevation());

  serviceDefinition host = newInstallServiceConfig("/opt/tw/bin/tarnwick.exe", {"127.0.0.1:8443", ":5003", "/c"});
  EXPECT_EQ(host.Arguments[0], "-localAddr=127.0.0.1:8443");
  EXPECT_EQ(host.WorkingDirectory, "/opt/tw/bin");
}

// A fresh install prints the install and start lines and leaves the fake manager installed and
// running.
TEST(ServiceRegistration, FreshInstallStartsTheService) {
  NativeFixture f;
  ASSERT_FALSE(installService("/x/tarnwick.exe", {"5443", "5003", "/c"}));
  EXPECT_EQ(f.out.out.str(), "系统服务安装完成\n服务已启动\n");
  EXPECT_TRUE(f.manager.installed && f.manager.running);
}

// The first install fails because the service exists, so the registration is uninstalled and
// installed again. Status is queried before start, which gives the five recorded calls in that
// order.
TEST(ServiceRegistration, ExistingRegistrationIsReplaced) {
  NativeFixture f;
  f.manager.installed = true;
  ASSERT_FALSE(installService("/x/tarnwick.exe", {"5443", "5003", "/c"}));
  EXPECT_EQ(f.out.out.str(), "系统服务已存在，正在重新安装\n系统服务重新安装完成\n服务已启动\n");
  EXPECT_EQ(f.manager.calls, (std::vector<std::string>{"install", "uninstall", "install", "status", "start"}));
}

// An uninstall that reports the service as already gone is tolerated. Because status then reports
// running, no start call is made and the already-running line is printed.
TEST(ServiceRegistration, VanishedRegistrationAndRunningService) {
  NativeFixture f;
  // The first install says the service exists; by the uninstall it is gone.
  f.manager.failures["install"] = newError("service tarnwick already exists");
  f.manager.failures["uninstall"] = errServiceNotInstalled();
  f.manager.running = true;
  ASSERT_FALSE(installService("/x/tarnwick.exe", {"5443", "5003", "/c"}));
  EXPECT_EQ(f.out.out.str(), "系统服务已存在，正在重新安装\n系统服务重新安装完成\n服务已在运行\n");
  EXPECT_EQ(f.manager.calls.back(), "status");
}

// "Already Exists" in other capitals is not taken as an existing registration, so it surfaces as
// an install failure with nothing printed. An access-denied start gets the permission hint
// appended. An uninstall failure other than not-installed aborts the reinstall.
TEST(ServiceRegistration, FailuresAndThePermissionHint) {
  {
    NativeFixture f;
    f.manager.failures["install"] = newError("service tarnwick Already Exists");
    Error err = installService("/x/tarnwick.exe", {"5443", "5003", "/c"});
    EXPECT_EQ(err.text(), "安装系统服务失败: service tarnwick Already Exists");
    EXPECT_EQ(f.out.out.str(), "");
  }
  {
    NativeFixture f;
    f.manager.failures["start"] = newError("Access is denied. (access denied)");
    Error err = installService("/x/tarnwick.exe", {"5443", "5003", "/c"});
    EXPECT_EQ(err.text(),
              "启动服务失败: Access is denied. (access denied) (需要管理员权限，请使用 sudo 或以管理员身份运行)");
  }
  {
    NativeFixture f;
    f.manager.installed = true;
    f.manager.failures["uninstall"] = newError("marked for deletion");
    EXPECT_EQ(installService("/x/tarnwick.exe", {"5443", "5003", "/c"}).text(), "卸载系统服务失败: marked for deletion");
  }
}

// Nothing registered or already stopped returns nil silently, while a running service is stopped
// with one notice. The handle is built for installDir/tarnwick.exe with no arguments. An EPERM
// stop failure gets the permission hint, and with status also failing the status error is what
// returns, so status is consulted first.
TEST(ServiceRegistration, StopBeforeAnUpdate) {
  NativeFixture f;
  EXPECT_FALSE(stopServiceIfRunning());  // nothing registered
  f.manager.installed = true;
  EXPECT_FALSE(stopServiceIfRunning());  // stopped
  EXPECT_EQ(f.out.out.str(), "");
  f.manager.running = true;
  EXPECT_FALSE(stopServiceIfRunning());
  EXPECT_FALSE(f.manager.running);
  EXPECT_EQ(f.out.out.str(), "检测到服务正在运行，已停止服务以便更新\n");
  EXPECT_EQ(f.manager.definitions.back().Executable, f.world.installDir() + "/tarnwick.exe");
  EXPECT_TRUE(f.manager.definitions.back().Arguments.empty());

  f.manager.running = true;
  f.manager.failures["stop"] = fs::pathError("open", "scm", EPERM);
  EXPECT_EQ(stopServiceIfRunning().text(),
            "停止服务失败: open scm: operation not permitted (需要管理员权限，请使用 sudo 或以管理员身份运行)");
  f.manager.failures["status"] = newError("rpc failed");
  EXPECT_EQ(stopServiceIfRunning().text(), "查询服务状态失败: rpc failed");
}

// Unsupported means one of these: an unsupportedServiceManagerError, errNoServiceSystemDetected
// anywhere in a %w chain, an executable lookup failure, or text reading "Unsupported Service
// Manager". Access-denied text that mentions a missing manager, not-installed, unrelated errors
// and nil are not.
TEST(ServiceManagerAvailability, Classifier) {
  struct Case {
    Error err;
    bool unsupported;
  };
  Error lookup = errorf("exec: %q: %w", "service", newError("executable file not found in $PATH"));
  const Case cases[] = {
      {Error(), false},
      {Error(std::make_shared<unsupportedServiceManagerError>("no service command", lookup)), true},
      {errorf("安装系统服务失败: %w", errorf("wrapped: %w", errNoServiceSystemDetected())), true},
      {lookup, true},
      {newError("ACCESS DENIED while the service manager was not found"), false},
      {errServiceNotInstalled(), false},
      {newError("Unsupported Service Manager"), true},
      {newError("the pipe broke"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnsupportedNativeServiceInstallError(c.err), c.unsupported) << c.err.text();

  // The text falls back to the cause when the reason is blank, and to the reason alone when there
  // is no cause.
  unsupportedServiceManagerError bare("reason", Error());
  EXPECT_EQ(bare.text(), "reason");
  EXPECT_EQ(unsupportedServiceManagerError("  ", newError("cause")).text(), "cause");
}

// Preflight passes by default. When the platform reads " unix-systemv " (outer spaces included),
// the service command is looked up, and in the fixture's environment that lookup fails, wrapped in
// unsupportedServiceManagerError.
TEST(ServiceManagerAvailability, PreflightNeedsTheServiceCommandOnSystemV) {
  NativeFixture f;
  EXPECT_FALSE(defaultPreflightNativeServiceInstall());
  HookGuard<std::function<std::string()>> platform(currentServicePlatform, [] { return " unix-systemv "; });
  Error err = defaultPreflightNativeServiceInstall();
  ASSERT_TRUE(err);
  EXPECT_NE(findError<unsupportedServiceManagerError>(err), nullptr);
  EXPECT_TRUE(isUnsupportedNativeServiceInstallError(err));
  EXPECT_NE(err.text().find("executable file not found"), std::string::npos) << err.text();
}

// On this platform a real system service handle finds no service system. Install reports
// errNoServiceSystemDetected, and status, start and uninstall report errServiceNotInstalled.
TEST(ServiceManagerAvailability, ThisPlatformHasNoServiceSystem) {
  ServiceWorld world;
  auto handle = newSystemService(std::make_shared<serviceControllerProgram>(), tarnwickServiceDefinition());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(isError((*handle)->Install(), errNoServiceSystemDetected()));
  EXPECT_TRUE(isError((*handle)->Status().Err, errServiceNotInstalled()));
  EXPECT_TRUE(isError((*handle)->Start(), errServiceNotInstalled()));
  EXPECT_TRUE(isError((*handle)->Uninstall(), errServiceNotInstalled()));
}

// Control across deployments.

TEST(ServiceControl, RunningNativeServiceAnswersBeforeTheComposeFile) {
  // A running native service answers status and stop itself. Docker is never invoked, though a
  // compose file exists and docker is faked.
  NativeFixture f;
  f.world.fakeDocker();
  test::writeText(f.world.composeFile(), "services:\n");
  f.manager.installed = f.manager.running = true;
  serviceStatusResult status = TarnwickServiceStatus();
  EXPECT_EQ(status.Status, serviceStatus::running);
  EXPECT_FALSE(status.Err);
  ASSERT_FALSE(StopTarnwickService());
  EXPECT_EQ(f.out.out.str(), "服务已停止\n");
  EXPECT_TRUE(f.world.dockerCalls().empty());
}

// A stopped native service defers to compose: docker info, compose version, ps -q, then inspect of
// only the first container id. Start runs "up -d", and the native manager is asked for status once
// per operation.
TEST(ServiceControl, StoppedNativeServiceDefersToTheComposeDeployment) {
  NativeFixture f;
  f.world.fakeDocker();
  test::writeText(f.world.composeFile(), "services:\n");
  f.world.dockerAnswer("docker.ps", "abc123\ndef456\n");
  f.world.dockerAnswer("docker.running", "true\n");
  f.manager.installed = true;
  EXPECT_EQ(TarnwickServiceStatus().Status, serviceStatus::running);
  std::string file = f.world.composeFile();
  EXPECT_EQ(f.world.dockerCalls(),
            (std::vector<std::string>{"info", "compose version", "compose -f " + file + " ps -q tarnwick",
                                      "inspect -f {{.State.Running}} abc123"}));
  ASSERT_FALSE(StartTarnwickService());
  EXPECT_EQ(f.world.dockerCalls().back(), "compose -f " + file + " up -d");
  EXPECT_EQ(f.out.out.str(), "Docker Compose 服务已启动\n");
  EXPECT_EQ(f.manager.calls, (std::vector<std::string>{"status", "status"}));
}

// With neither deployment present, the label is the not-installed one and start fails with code
// TARNWICK_SERVICE_NOT_INSTALLED, its message wrapping the not-installed error.
TEST(ServiceControl, NothingInstalled) {
  NativeFixture f;
  auto [label, err] = ServiceStatusLabel();
  EXPECT_EQ(label, "未安装");
  EXPECT_TRUE(isNotInstalledError(err));
  Error start = StartTarnwickService();
  EXPECT_EQ(findErrorCode(start).value_or(""), "TARNWICK_SERVICE_NOT_INSTALLED");
  EXPECT_EQ(start.text(), "服务未安装: the service is not installed");
}

// Restart is a stop followed by a start, each printing its line. A start failure comes back with
// the start prefix.
TEST(ServiceControl, RestartOfTheNativeService) {
  NativeFixture f;
  f.manager.installed = f.manager.running = true;
  ASSERT_FALSE(RestartTarnwickService());
  EXPECT_EQ(f.out.out.str(), "服务已停止\n服务已启动\n");
  f.manager.failures["start"] = newError("the service did not respond");
  EXPECT_EQ(RestartTarnwickService().text(), "启动服务失败: the service did not respond");
}

// A not-installed error outranks the reported status; any other error gives the unknown label.
TEST(ServiceControl, StatusLabels) {
  EXPECT_EQ(statusToLabel(serviceStatus::running, Error()), "运行中");
  EXPECT_EQ(statusToLabel(serviceStatus::stopped, Error()), "已停止");
  EXPECT_EQ(statusToLabel(serviceStatus::unknown, Error()), "未知");
  EXPECT_EQ(statusToLabel(serviceStatus::running, errServiceNotInstalled()), "未安装");
  EXPECT_EQ(statusToLabel(serviceStatus::running, newError("rpc failed")), "未知");
}

TEST(ServiceControl, RouterPackageAnswersOnOpenWrt) {
  NativeFixture f;
  // On OpenWrt without the package marker, the label is not-installed and the native manager is
  // never consulted.
  HookGuard<std::function<bool()>> router(isOpenWrtPlatform, [] { return true; });
  HookGuard<std::function<bool(const std::string&)>> marker(openWrtMarkerExists, [](const std::string&) { return false; });
  EXPECT_EQ(ServiceStatusLabel().first, "未安装");
  EXPECT_TRUE(f.manager.calls.empty());
}

// The menu's start and stop.

struct MenuFixture : NativeFixture {
  // Counts health checks so the menu tests can see whether a start waited for health.
  int probes = 0;
  // Reports every part healthy, so the menu's wait for health finishes on the first probe.
  HookGuard<healthChecker> health{checkHealth, [this](const Context&) {
                                    ++probes;
                                    HealthResult r;
                                    r.SummaryOK = r.MirrorsOK = r.RegistryOK = true;
                                    return r;
                                  }};
};

// Empty stdin suffices because a running service skips the question, yet one health probe is still
// made.
TEST(ServiceMenu, StartWhenRunningSkipsTheQuestionButWaitsForHealth) {
  MenuFixture f;
  f.manager.installed = f.manager.running = true;
  test::StdinAnswers answers("");
  ASSERT_FALSE(runStartService());
  EXPECT_EQ(f.out.out.str(), "服务已在运行\n");
  EXPECT_EQ(f.probes, 1);
}

// "Y" starts the service and probes health once; "yes" is taken as a refusal, so nothing starts
// and no probe is made.
TEST(ServiceMenu, AnswersToTheStartQuestion) {
  {
    MenuFixture f;
    f.manager.installed = true;
    test::StdinAnswers answers("Y\n");
    ASSERT_FALSE(runStartService());
    EXPECT_TRUE(f.manager.running);
    EXPECT_EQ(f.out.out.str(), "服务已启动\n");
    EXPECT_EQ(f.probes, 1);
  }
  {
    MenuFixture f;
    f.manager.installed = true;
    test::StdinAnswers answers("yes\n");
    ASSERT_FALSE(runStartService());
    EXPECT_FALSE(f.manager.running);
    EXPECT_EQ(f.probes, 0);
    EXPECT_NE(f.out.out.str().find("已取消启动服务\n"), std::string::npos);
  }
}

// A stopped service prints a notice without asking. When running, a bare Enter stops it and "n"
// cancels with a notice, leaving it running.
TEST(ServiceMenu, Stop) {
  MenuFixture f;
  f.manager.installed = true;
  ASSERT_FALSE(runStopService());
  EXPECT_EQ(f.out.out.str(), "服务未在运行\n");
  f.manager.running = true;
  {
    test::StdinAnswers answers("\n");
    ASSERT_FALSE(runStopService());
  }
  EXPECT_FALSE(f.manager.running);
  f.manager.running = true;
  {
    test::StdinAnswers answers("n\n");
    ASSERT_FALSE(runStopService());
  }
  EXPECT_TRUE(f.manager.running);
  EXPECT_NE(f.out.out.str().find("已取消停止服务\n"), std::string::npos);
}

}  // namespace
}  // namespace tw
