// `service upgrade` and `service uninstall` as a user meets them: the built
// binary with a private home, program data and temporary directory, a fake
// docker on PATH and the fake local service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/service/compose/compose_install.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/service_env.h"

namespace tw {
namespace {

using test::ServiceWorld;

struct UpgradeMachine {
  testing::FakeService svc;
  ServiceWorld world;

  std::vector<std::string> env() const {
    std::vector<std::string> vars;
    for (const char* name : {"HOME", "PROGRAMDATA", "TMPDIR", "PATH"}) vars.push_back(std::string(name) + "=" + std::getenv(name));
    return vars;
  }
  test::ProcessRun run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    return test::runCLI(args, env(), input);
  }

  std::string gateway() const { return "127.0.0.1:" + std::to_string(svc.gatewayPort()); }
  std::string admin() const { return "127.0.0.1:" + std::to_string(svc.adminPort()); }
  std::string binary() const { return world.installDir() + "/tarnwick.exe"; }
  std::string dataDir() const { return world.tmp() + "/tarnwick"; }

  void installed() const {
    test::writeText(world.serviceConfig(), "{\"schema_version\": 1, \"listen\": \"" + gateway() + "\", \"admin\": \"" +
                                               admin() + "\", \"cache_path\": \"" + dataDir() + "\"}\n");
  }
  void composeDeployment() const {
    auto rendered = renderTarnwickDockerCompose(
        {std::to_string(svc.gatewayPort()), std::to_string(svc.adminPort()), ""});
    test::writeText(world.composeFile(), rendered->Text);
    world.fakeDocker();
  }
  std::vector<std::string> lines(const std::string& text) const { return split(trimRight(text, "\n"), "\n"); }
};

TEST(ServiceUpgradeE2E, RedeploysTheComposeDeploymentWithTheInstalledPorts) {
  UpgradeMachine m;
  ASSERT_TRUE(m.svc.ok()) << m.svc.error();
  m.installed();
  m.composeDeployment();

  auto declined = m.run({"service", "upgrade"}, "yes\n");
  EXPECT_EQ(declined.exitCode, 1);
  EXPECT_EQ(declined.err, "tw-cli: OPERATION_FAILED: 升级已取消\n");
  EXPECT_TRUE(m.world.dockerCalls().empty());

  auto upgraded = m.run({"service", "upgrade", "--yes"});
  EXPECT_EQ(upgraded.exitCode, 0) << upgraded.out << upgraded.err;
  EXPECT_TRUE(contains(upgraded.out, "Tarnwick 已通过 Docker Compose 安装并配置为容器自启动\n")) << upgraded.out;
  EXPECT_TRUE(hasSuffix(upgraded.out, "Tarnwick 升级完成；现有端口、缓存和部署模式已保留。\n")) << upgraded.out;
  const std::string compose = m.world.composeFile();
  std::vector<std::string> calls = m.world.dockerCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "compose -f " + compose + " pull tarnwick"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "compose -f " + compose + " up -d"), calls.end());
  // The addresses of service.json, published on the loopback host.
  std::string file = test::readText(compose);
  EXPECT_TRUE(contains(file, "\"" + m.gateway() + ":" + std::to_string(m.svc.gatewayPort()) + "\"")) << file;
  EXPECT_TRUE(contains(file, "\"" + m.admin() + ":" + std::to_string(m.svc.adminPort()) + "\"")) << file;

  // A service without one of the routes the tools need is refused.
  m.svc.setScript(R"({"admin": {"/api/v1/capabilities": {"json": {"schema_version": 1,
      "capabilities": ["download-gateway.v1", "route.npm.v1"]}}}})");
  auto refused = m.run({"service", "upgrade", "--yes"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(hasPrefix(refused.err.substr(refused.err.rfind("tw-cli: ")),
                        "tw-cli: OPERATION_FAILED: 升级后能力验收失败: schema=1 missing=alias.node-unofficial.v1,"))
      << refused.err;
}

TEST(ServiceUninstallE2E, ComposeDeploymentWithPurge) {
  UpgradeMachine m;
  m.installed();
  m.composeDeployment();
  test::writeText(m.dataDir() + "/blobs/1", "x");
  const std::string compose = m.world.composeFile();
  const std::string image = tarnwickImage;

  auto run = m.run({"service", "uninstall", "--yes", "--purge-data"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(m.lines(run.out), (std::vector<std::string>{
                                  "即将停止并卸载服务: tarnwick",
                                  "当前服务状态: 未安装",
                                  "将删除可执行文件: " + m.binary(),
                                  "将卸载 Docker Compose 部署: " + compose,
                                  "tw-cli 命令将保留，可继续用于安装或诊断",
                                  "将删除 Tarnwick 数据，此操作不可恢复。",
                                  "将删除数据目录: " + m.dataDir() + " (已存在目录)",
                                  "Docker Compose 文件: " + compose,
                                  "将删除 Docker 数据卷: tarnwick-data, tarnwick-config",
                                  "已启用 --yes，将跳过数据删除确认",
                                  "Docker 镜像已删除: " + image,
                                  "Docker Compose 部署已卸载: " + compose,
                                  "Docker 数据卷已删除: tarnwick-data, tarnwick-config",
                                  "数据目录已删除: " + m.dataDir(),
                                  "Tarnwick 数据清理已完成",
                                  "Tarnwick Docker Compose 部署已卸载",
                              }));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(contains(test::readText(m.world.root() + "/docker.log"), "compose -f " + compose + " down --volumes\n"));
  EXPECT_FALSE(test::pathExists(m.world.serviceConfig()));
  EXPECT_FALSE(test::pathExists(m.dataDir()));
  EXPECT_TRUE(test::pathExists(compose));
}

TEST(ServiceUninstallE2E, DeclinedLeavesEverything) {
  UpgradeMachine m;
  m.installed();
  m.composeDeployment();
  auto run = m.run({"service", "uninstall", "--purge-data"}, "n\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(hasSuffix(run.out, "确认卸载 Tarnwick? (y/n) (默认: y): 已取消卸载\n")) << run.out;
  EXPECT_TRUE(test::pathExists(m.world.serviceConfig()));
  EXPECT_TRUE(m.world.dockerCalls().empty());
}

TEST(ServiceUninstallE2E, NothingButTheConfigurationAsAdministrator) {
  if (::geteuid() != 0) GTEST_SKIP() << "without a compose deployment a non-root user relaunches through PowerShell";
  UpgradeMachine m;
  m.installed();
  test::writeText(m.binary(), "exe", 0755);

  auto run = m.run({"installer", "uninstall", "--yes"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "即将停止并卸载服务: tarnwick\n当前服务状态: 未安装\n将删除可执行文件: " + m.binary() +
                         "\ntw-cli 命令将保留，可继续用于安装或诊断\nTarnwick 服务已卸载\n");
  EXPECT_FALSE(test::pathExists(m.binary()));
  EXPECT_FALSE(test::pathExists(m.world.serviceConfig()));

  // Again, with nothing left: the same summary and success.
  auto again = m.run({"service", "uninstall", "--yes"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, run.out);
}

// Without PROGRAMDATA the service's folder is TMPDIR/Tarnwick, and the
// default cache folder is TMPDIR/tarnwick, in a directory that every user
// shares. The uninstall and its purge act there only on folders of root or
// the user running, writable by no one else and no links. Anything else is
// refused before anything is removed, with the path, the reason and the
// variable that moves the folder into one of the user's own; a link is never
// followed into the user's other files.
TEST(ServiceUninstallE2E, InTheSharedTemporaryDirectoryOnlyTheUsersOwnFoldersAreRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root to make";
  constexpr uid_t other = 65534;
  struct World {
    ServiceWorld world;
    std::string folder = world.tmp() + "/Tarnwick", exe = folder + "/bin/tarnwick.exe",
                cache = world.tmp() + "/tarnwick", victim = world.root() + "/victim";
    World() {
      // As an installation leaves them, and a folder of the user's elsewhere.
      test::writeText(exe, "exe", 0755);
      test::writeText(folder + "/service.json", "{}\n");
      test::writeText(cache + "/blobs/1", "x");
      test::writeText(victim + "/tarnwick.exe", "mine", 0755);
      test::writeText(victim + "/blobs/1", "mine");
    }
    test::ProcessRun run(const std::vector<std::string>& args) const {
      return test::runCLI(args, std::vector<std::string>{"HOME=" + world.home(), "TMPDIR=" + world.tmp(),
                                                         "PATH=" + world.bin() + ":/usr/bin:/bin"});
    }
    // Every path below the temporary directory and the user's folder; links
    // are listed, not followed.
    std::vector<std::string> paths() const {
      std::vector<std::string> out;
      for (const std::string& top : {world.tmp(), victim}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(top)) out.push_back(e.path().string());
      }
      std::sort(out.begin(), out.end());
      return out;
    }
    void giveAway(const std::string& path) const {
      for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(e.path().c_str(), other, other), 0);
      }
      ASSERT_EQ(::lchown(path.c_str(), other, other), 0);
    }
    void linkToVictim(const std::string& path) const {
      std::filesystem::remove_all(path);
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    }
  };
  const std::string otherOwner = "is owned by uid 65534, not by root or the current user (uid 0)";
  const std::string openMode = "is writable by group or others (mode 0777)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<std::string(const World&)> spoil;  // gives the path refused; "" leaves the folders as made
    std::string refusal;                             // the message before the refused path
    std::string reason;
    const char* variable;
  } cases[] = {
      {"the user's own folders", {"service", "uninstall", "--yes", "--purge-data"},
       [](const World&) { return std::string(); }, "", "", ""},
      {"nothing installed, the cache folder of another user", {"service", "uninstall", "--yes", "--purge-data"},
       [](const World& w) {
         std::filesystem::remove_all(w.folder);
         w.giveAway(w.cache);
         return w.cache;
       },
       "拒绝删除不可信的数据目录: ", otherOwner, "TMPDIR"},
      {"the cache folder open to others", {"service", "uninstall", "--yes", "--purge-data"},
       [](const World& w) {
         ::chmod(w.cache.c_str(), 0777);
         return w.cache;
       },
       "拒绝删除不可信的数据目录: ", openMode, "TMPDIR"},
      {"the cache folder a link to the user's folder", {"service", "uninstall", "--yes", "--purge-data"},
       [](const World& w) {
         w.linkToVictim(w.cache);
         return w.cache;
       },
       "拒绝删除不可信的数据目录: ", "is a symbolic link", "TMPDIR"},
      {"Tarnwick of another user, its bin a link to the user's folder", {"service", "uninstall", "--yes"},
       [](const World& w) {
         std::filesystem::remove_all(w.folder);
         EXPECT_EQ(::mkdir(w.folder.c_str(), 0755), 0);
         w.linkToVictim(w.folder + "/bin");
         w.giveAway(w.folder);
         return w.folder;
       },
       "删除可执行文件失败: ", otherOwner, "PROGRAMDATA"},
      {"Tarnwick open to others", {"service", "uninstall", "--yes", "--purge-data"},
       [](const World& w) {
         ::chmod(w.folder.c_str(), 0777);
         return w.folder;
       },
       "删除可执行文件失败: ", openMode, "PROGRAMDATA"},
      {"bin a link to the user's folder", {"service", "uninstall", "--yes"},
       [](const World& w) {
         w.linkToVictim(w.folder + "/bin");
         return w.folder + "/bin";
       },
       "删除可执行文件失败: ", "is a symbolic link", "PROGRAMDATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string refused = c.spoil(w);
    const std::vector<std::string> before = w.paths();
    auto run = w.run(c.args);
    if (refused.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_TRUE(hasSuffix(run.out, "数据目录已删除: " + w.cache + "\nTarnwick 数据清理已完成\nTarnwick 服务已卸载\n"))
          << run.out;
      // The executable, service.json and the cache go; the empty folders stay.
      EXPECT_EQ(w.paths(), (std::vector<std::string>{w.folder, w.folder + "/bin", w.victim + "/blobs",
                                                      w.victim + "/blobs/1", w.victim + "/tarnwick.exe"}));
      continue;
    }
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.err, "tw-cli: OPERATION_FAILED: " + c.refusal + format("%q ", refused) + c.reason + "; 请将 " +
                           c.variable + " 设为当前用户自己的目录后重试\n");
    EXPECT_FALSE(contains(run.out, "已完成")) << run.out;
    EXPECT_FALSE(contains(run.out, "已卸载")) << run.out;
    EXPECT_EQ(w.paths(), before);  // nothing removed, in the shared directory or elsewhere
  }
}

}  // namespace
}  // namespace tw
