// Service control and installation as a user meets them: the built binary
// with a private home, a fake docker on PATH and the fake local service.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/service/compose/compose_install.h"
#include "fixtures/fake_service.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/service_env.h"

namespace tw {
namespace {

using test::ServiceWorld;

struct E2EFixture {
  testing::FakeService svc;
  ServiceWorld world;

  // The environment of the child: the world's directories, the world's PATH
  // and nothing else.
  std::vector<std::string> env() const {
    std::vector<std::string> vars;
    for (const char* name : {"HOME", "PROGRAMDATA", "TMPDIR", "PATH"}) vars.push_back(std::string(name) + "=" + std::getenv(name));
    return vars;
  }
  test::ProcessRun run(const std::vector<std::string>& args) const { return test::runCLI(args, env()); }

  // A compose deployment whose ports are the fake service's.
  void composeDeployment() const {
    auto rendered = renderTarnwickDockerCompose(
        {std::to_string(svc.gatewayPort()), std::to_string(svc.adminPort()), ""});
    test::writeText(world.composeFile(), rendered->Text);
  }
};

TEST(ServiceControlE2E, ComposeDeploymentStateAndActions) {
  E2EFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.world.fakeDocker();
  f.composeDeployment();

  auto stopped = f.run({"service", "status"});
  EXPECT_EQ(stopped.out, "已停止\n");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;

  f.world.dockerAnswer("docker.ps", "c0ffee\n");
  f.world.dockerAnswer("docker.running", "true\n");
  EXPECT_EQ(f.run({"service", "status"}).out, "运行中\n");

  auto stop = f.run({"service", "stop"});
  EXPECT_EQ(stop.out, "Docker Compose 服务已停止\n");
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(f.world.dockerCalls().back(), "compose -f " + f.world.composeFile() + " stop tarnwick");

  f.world.dockerAnswer("docker.running", "false\n");
  auto start = f.run({"service", "start"});
  EXPECT_EQ(start.out, "Docker Compose 服务已启动\n");
  EXPECT_EQ(start.exitCode, 0) << start.err;
  EXPECT_EQ(start.err, "");  // healthy at once: nothing to report
  EXPECT_EQ(f.world.dockerCalls().back(), "compose -f " + f.world.composeFile() + " up -d");
}

TEST(ServiceControlE2E, ComposeFailuresReachTheExitCode) {
  E2EFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.composeDeployment();

  auto missing = f.run({"service", "status"});
  EXPECT_EQ(missing.out, "未知\n");
  EXPECT_NE(missing.err.find("未找到 docker 命令，无法使用 Docker Compose fallback"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.exitCode, 1);

  f.world.fakeDocker();
  f.world.dockerAnswer("docker.fail-restart", "7");
  auto restart = f.run({"service", "restart"});
  EXPECT_EQ(restart.exitCode, 7);
  EXPECT_NE(restart.err.find("重启 Docker Compose 服务失败: exit status 7"), std::string::npos) << restart.err;
}

TEST(ServiceControlE2E, NothingInstalled) {
  E2EFixture f;
  auto status = f.run({"service", "status"});
  EXPECT_EQ(status.out, "未安装\n");
  EXPECT_EQ(status.err, "tw-cli: SERVICE_NOT_INSTALLED: 服务未安装: the service is not installed; next action: tw-cli "
                        "service install\n");
  EXPECT_EQ(status.exitCode, 1);
  EXPECT_EQ(f.run({"service", "start"}).exitCode, 1);
}

TEST(ServiceInstallE2E, AutoInstallFallsBackToDockerCompose) {
  if (::geteuid() != 0) GTEST_SKIP() << "a native installation of a non-root user relaunches through PowerShell";
  E2EFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.world.fakeDocker();
  const std::string binary = "#!/bin/sh\nexit 0\n";
  test::writeText(f.world.root() + "/rel/OrbfenBooster-win.exe.amd64", binary);
  test::writeText(f.world.root() + "/rel/version.txt", "VERSION=2.0.0\nSHA256=" + sha256Hex(binary) + "\n");

  auto run = f.run({"service", "install", "--yes", "--version-url", "file://" + f.world.root() + "/rel/version.txt",
                    "--listen", std::to_string(f.svc.gatewayPort()), "--admin", std::to_string(f.svc.adminPort())});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("版本: 2.0.0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("系统服务不可用，将使用 Docker Compose 安装 Tarnwick: 安装系统服务失败: no service system "
                         "detected\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Tarnwick 已通过 Docker Compose 安装并配置为容器自启动"), std::string::npos);
  EXPECT_TRUE(test::pathExists(f.world.composeFile()));
  EXPECT_FALSE(test::pathExists(f.world.installDir() + "/tarnwick.exe"));
  // Only the default cache directory, made before the registration was tried.
  EXPECT_EQ(f.world.tmpEntries(), std::vector<std::string>{"tarnwick"});
}

// A version file is text from outside: its version cannot retitle the
// terminal or clear it.
TEST(ServiceInstallE2E, AVersionFileCannotControlTheTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "a native installation of a non-root user relaunches through PowerShell";
  E2EFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  f.world.fakeDocker();
  const std::string binary = "#!/bin/sh\nexit 0\n";
  test::writeText(f.world.root() + "/rel/OrbfenBooster-win.exe.amd64", binary);
  test::writeText(f.world.root() + "/rel/version.txt",
                  "VERSION=1.0\x1b]0;owned\a\x1b[2J\nSHA256=" + sha256Hex(binary) + "\n");
  auto run = f.run({"service", "install", "--yes", "--version-url", "file://" + f.world.root() + "/rel/version.txt",
                    "--listen", std::to_string(f.svc.gatewayPort()), "--admin", std::to_string(f.svc.adminPort())});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\n版本: 1.0\\x1b]0;owned\\a\\x1b[2J\n"), std::string::npos) << run.out;
  EXPECT_EQ((run.out + run.err).find_first_of("\x1b\a"), std::string::npos) << run.out << run.err;
}

// A version file reached with a password in its address: the summary names
// the executable's address with the password hidden, as a failure of the
// same address would.
TEST(ServiceInstallE2E, APasswordInTheVersionAddressIsNotShown) {
  if (::geteuid() != 0) GTEST_SKIP() << "a native installation of a non-root user relaunches through PowerShell";
  E2EFixture f;
  ASSERT_TRUE(f.svc.ok()) << f.svc.error();
  ASSERT_TRUE(f.svc.setScript(R"({"admin": {"/rel/version.txt": {"body": "VERSION=2.0.0\nSHA256=)" +
                              std::string(64, 'a') + R"(\n"}, "/rel/OrbfenBooster-win.exe.amd64": {"status": 404}}})"));
  const std::string port = std::to_string(f.svc.adminPort());
  const std::string versionURL = "http://user:PASS-1@127.0.0.1:" + port + "/rel/version.txt";
  const std::string shown = "下载地址: http://user:xxxxx@127.0.0.1:" + port + "/rel/OrbfenBooster-win.exe.amd64\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool installed;
  } cases[] = {
      {"install", {"service", "install", "--yes", "--mode", "native", "--version-url", versionURL}, false},
      {"upgrade of a native installation", {"service", "upgrade", "--yes", "--version-url", versionURL}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) test::writeText(f.world.serviceConfig(), R"({"schema_version": 1, "listen": ":5443", "admin": ":5003"})");
    auto run = f.run(c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(contains(run.out, "\n版本: 2.0.0\n" + shown)) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, "下载失败，状态码: 404")) << run.err;
    EXPECT_FALSE(contains(run.out + run.err, "PASS-1")) << run.out << run.err;
  }
}

TEST(ServiceInstallE2E, DockerModeCancelledWithoutATerminal) {
  E2EFixture f;
  f.world.fakeDocker();
  auto run = f.run({"service", "install", "--mode", "docker"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "tw-cli: OPERATION_FAILED: 读取 监听端口 失败: EOF\n");
  EXPECT_FALSE(test::pathExists(f.world.composeFile()));
}

}  // namespace
}  // namespace tw
