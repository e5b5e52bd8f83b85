// The install entry: mode, router refusal, the administrator relaunch, the
// native installation from a version file, the Docker Compose deployment and
// the fall-back between them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "app/core/exit_code.h"
#include "app/service/compose/compose_install.h"
#include "app/service/elevation.h"
#include "app/service/install.h"
#include "app/service/native/native_install.h"
#include "app/service/native/native_service.h"
#include "app/service/openwrt.h"
#include "app/service/release.h"
#include "app/service/service_config.h"
#include "app/service/service_upgrade.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/sha256.h"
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

// The version files below carry this body's SHA-256, so the downloaded executable passes the
// checksum unless a test supplies a different hash.
const std::string serviceBinary = "#!/bin/sh\necho tarnwick\n";

// A world in which installations run without a terminal: no router, no
// relaunch, a fake docker and a fake local service for the health waits.
// The fake service comes first, so that its files stay outside the world's
// temporary directory, which the tests expect to be left empty.
struct InstallFixture {
  // Members are built in declaration order and destroyed in reverse, so the fake service outlives
  // the world and its temporary directory.
  testing::FakeService svc;
  ServiceWorld world;
  CapturedWriters out;
  HookGuard<flagHook> router{isOpenWrtPlatform, [] { return false; }};
  // Reporting the process as already elevated keeps installations from trying the PowerShell
  // relaunch.
  HookGuard<flagHook> elevated{alreadyElevatedInstaller, [] { return true; }};
  // This 1.5 s limit reappears in the text of the failed health-wait error.
  HookGuard<std::chrono::milliseconds> wait{readinessWaitLimit, std::chrono::milliseconds(1500)};

  InstallFixture() { world.fakeDocker(); }

  // The options of an unattended installation on the fake service's ports.
  InstallOptions options(const std::string& mode, const std::string& versionURL) const {
    // Listen and Admin are bare port numbers of the fake service, so the installed service's
    // health waits reach it. The cache path contains a space to exercise quoting.
    InstallOptions opts;
    opts.Mode = mode;
    opts.VersionURL = versionURL;
    opts.Listen = std::to_string(svc.gatewayPort());
    opts.Admin = std::to_string(svc.adminPort());
    opts.CachePath = world.root() + "/cache dir";
    opts.Yes = true;
    return opts;
  }

  // A release directory with the executable and its version file.
  std::string localRelease(const std::string& versionFile) const {
    std::string dir = world.root() + "/release";
    test::writeText(dir + "/OrbfenBooster-win.exe.amd64", serviceBinary);
    test::writeText(dir + "/version.txt", versionFile);
    // The returned path is used directly as VersionURL, so the installer reads a local version
    // file and downloads the executable from the same release directory.
    return dir + "/version.txt";
  }
};

// The platform-specific hash line is the one the installer prefers over a plain SHA256 line, as
// the hash cases further down show.
std::string platformLine(const std::string& sha) { return "VERSION=1.0.0\nSHA256_WINDOWS_AMD64=" + sha + "\n"; }

// Elevation.

TEST(Elevation, RelaunchArguments) {
  // The arguments come out as service install --mode, then each non-empty value among version URL,
  // cache path, listen and admin, then --yes when set, and always --elevated last. Values are
  // trimmed, and an empty mode becomes auto.
  InstallOptions opts;
  opts.Listen = " 8443 ";
  opts.Yes = true;
  EXPECT_EQ(elevatedInstallArgs(opts),
            (std::vector<std::string>{"service", "install", "--mode", "auto", "--listen", "8443", "--yes", "--elevated"}));
  // The expected arguments show the positional order: version URL, listen, admin, cache path,
  // three flags, then the mode.
  opts = InstallOptions{" file:///v.txt ", ":1", ":2", "C:\\c d", false, false, false, "native"};
  EXPECT_EQ(elevatedInstallArgs(opts),
            (std::vector<std::string>{"service", "install", "--mode", "native", "--version-url", "file:///v.txt",
                                      "--cache-path", "C:\\c d", "--listen", ":1", "--admin", ":2", "--elevated"}));
  // An unknown mode is not passed on; the relaunch falls back to auto.
  opts.Mode = "bogus";
  EXPECT_EQ(elevatedInstallArgs(opts)[3], "auto");
}

// Start-Process with -Verb RunAs -Wait -PassThru waits for the elevated child, and "exit
// $p.ExitCode" hands its status back to the caller.
TEST(Elevation, PowerShellCommandAndQuoting) {
  elevatedCommand cmd =
      elevatedInstallerCommand("C:\\Tools\\tw-cli.exe", {"service", "install", "--mode", "auto", "--elevated"});
  EXPECT_EQ(cmd.Name, "powershell");
  EXPECT_EQ(cmd.Label, "Windows UAC");
  EXPECT_EQ(cmd.Args, (std::vector<std::string>{
                          "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                          "$p = Start-Process -FilePath 'C:\\Tools\\tw-cli.exe' -ArgumentList "
                          "@('service','install','--mode','auto','--elevated') -Verb RunAs -Wait -PassThru "
                          "-ErrorAction Stop; exit $p.ExitCode"}));

  EXPECT_EQ(powershellArray({}), "@()");
  // A single quote is doubled inside a PowerShell single-quoted literal. The typographic single
  // quotes U+2018 to U+201B are doubled the same way, while the double quote U+201C is left as it
  // is.
  EXPECT_EQ(powershellLiteral("O'Brien"), "'O''Brien'");
  EXPECT_EQ(powershellLiteral("a\u2018b\u2019c\u201Ad\u201Be\u201Cf"),
            "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be\u201Cf'");

  // Windows command-line quoting: an argument is quoted only when it is empty or contains a blank.
  // Backslashes are doubled only where a quote follows them, so "C:\cache dir\" ends in four
  // backslashes before the closing quote, while a trailing backslash without a blank stays single.
  struct Case {
    std::string arg, windows;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\cache dir", "\"C:\\cache dir\""},
      {"C:\\cache dir\\", "\"C:\\cache dir\\\\\""},
      {"C:\\no\\blank\\", "C:\\no\\blank\\"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLineArg(c.arg), c.windows) << c.arg;

  // Each argument is first quoted for the Windows command line and then wrapped as a PowerShell
  // literal, so the empty argument becomes '""' and the quote in the path is doubled.
  elevatedCommand spaced = elevatedInstallerCommand("C:\\My Tools\\O'Brien.exe", {"--cache-path", "C:\\my cache", ""});
  EXPECT_NE(spaced.Args[4].find("-FilePath 'C:\\My Tools\\O''Brien.exe' -ArgumentList "
                                "@('--cache-path','\"C:\\my cache\"','\"\"')"),
            std::string::npos)
      << spaced.Args[4];
}

TEST(Elevation, CannotElevateMessage) {
  // The rerun hint quotes the path because of its blank and drops --elevated from the arguments.
  // The hint itself reads "service install --cache-path '/a b'".
  Error err = cannotElevateInstallerError("安装", "当前系统不支持自动提权", "/opt/tw cli/tw-cli",
                                          {"service", "install", "--elevated", "--cache-path", "/a b"});
  EXPECT_EQ(err.text(),
            "无法自动提权安装 Tarnwick：当前系统不支持自动提权。请使用超级用户或管理员身份重新运行该命令: "
            "'/opt/tw cli/tw-cli' service install --cache-path '/a b'");
}

struct ElevationFixture : test::ServiceFixture {
  HookGuard<flagHook> notElevated{alreadyElevatedInstaller, [] { return false; }};
  // The executable path contains a blank, so every message that shows it must quote it.
  HookGuard<std::function<Expected<std::string>()>> self{currentExecutable,
                                                          []() -> Expected<std::string> { return std::string("/opt/tw cli/tw-cli"); }};

  // A powershell that records its arguments, one per line, and exits with
  // the status in the file "ps.exit".
  void fakePowerShell() const {
    // The fake writes one argument per line into ps.args and exits with the number in ps.exit, or
    // 0 when that file is missing.
    world.program("powershell", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + world.root() +
                                    "/ps.args\nexit $(cat " + world.root() + "/ps.exit 2>/dev/null || echo 0)\n");
  }
  installerElevationRequest request(bool yes) const {
    // The action word carries blanks on both sides; the messages show it trimmed.
    return installerElevationRequest{" 安装 ", {"service", "install", "--mode", "native", "--elevated"}, false, yes};
  }
};

// When no relaunch is needed, handled is false, which tells the caller to go on in-process. This
// happens when the request is already marked elevated or when the process already has the rights.
TEST(Elevation, WhenNoRelaunchHappens) {
  ElevationFixture f;
  installerElevationRequest req = f.request(true);
  req.Elevated = true;
  auto [handled, err] = maybeRunElevatedInstallerAction(Context::background(), req);
  EXPECT_FALSE(handled);
  EXPECT_FALSE(err);
  HookGuard<flagHook> root(alreadyElevatedInstaller, [] { return true; });
  EXPECT_FALSE(maybeRunElevatedInstallerAction(Context::background(), f.request(true)).first);
}

// No powershell program is installed in this world, so the relaunch is reported as handled with an
// error that asks the user to rerun the command with elevated rights.
TEST(Elevation, MissingPowerShellOrNoElevation) {
  ElevationFixture f;
  auto [handled, err] = maybeRunElevatedInstallerAction(Context::background(), f.request(false));
  EXPECT_TRUE(handled);
  EXPECT_EQ(err.text(),
            "无法自动提权安装 Tarnwick：未找到 powershell 命令。请使用超级用户或管理员身份重新运行该命令: "
            "'/opt/tw cli/tw-cli' service install --mode native");
  // When elevation is unsupported, a different reason replaces the missing-program one.
  HookGuard<flagHook> cannot(canElevateInstaller, [] { return false; });
  EXPECT_NE(maybeRunElevatedInstallerAction(Context::background(), f.request(false)).second.text().find(
                "当前系统不支持自动提权"),
            std::string::npos);
  // Failing to find the current executable is reported on its own, with its own prefix.
  HookGuard<std::function<Expected<std::string>()>> lost(currentExecutable,
                                                          []() -> Expected<std::string> { return newError("gone"); });
  EXPECT_EQ(maybeRunElevatedInstallerAction(Context::background(), f.request(false)).second.text(),
            "获取当前可执行文件路径失败: gone");
}

// Without --yes, the prompt accepts "y" or "yes" in any case and with blanks, and an empty answer
// counts as yes. Any other answer cancels, and end of input is an error that quotes the prompt.
TEST(Elevation, PromptAnswers) {
  ElevationFixture f;
  f.fakePowerShell();
  struct Case {
    std::string input;
    std::string error;  // "" for a relaunch
  };
  const Case cases[] = {
      {" YES \n", ""},
      {"y\n", ""},
      {"\n", ""},
      {"yep\n", "安装已取消"},
      {"n\n", "安装已取消"},
      {"", "读取 是否使用管理员权限继续安装? (y/n) 失败: EOF"},
  };
  for (const auto& c : cases) {
    test::StdinAnswers answers(c.input);
    auto [handled, err] = maybeRunElevatedInstallerAction(Context::background(), f.request(false));
    EXPECT_TRUE(handled);
    EXPECT_EQ(err.text(), c.error) << c.input;
  }
  // The first prompt run writes the need-for-elevation notice and then the continue line at the
  // very start of stderr.
  EXPECT_EQ(f.out.err.str().rfind("安装 Tarnwick 需要管理员权限。\n正在通过 Windows UAC 继续安装 Tarnwick。\n", 0), 0u);
}

TEST(Elevation, RelaunchPassesTheExitStatusBack) {
  ElevationFixture f;
  f.fakePowerShell();
  // With Yes set there is no prompt, so stderr holds only the line announcing the relaunch.
  auto [handled, err] = maybeRunElevatedInstallerAction(Context::background(), f.request(true));
  EXPECT_TRUE(handled);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(test::readText(f.world.root() + "/ps.args"),
            "-NoProfile\n-ExecutionPolicy\nBypass\n-Command\n$p = Start-Process -FilePath '/opt/tw cli/tw-cli' "
            "-ArgumentList @('service','install','--mode','native','--elevated') -Verb RunAs -Wait -PassThru "
            "-ErrorAction Stop; exit $p.ExitCode\n");
  EXPECT_EQ(f.out.err.str(), "正在通过 Windows UAC 继续安装 Tarnwick。\n");

  test::writeText(f.world.root() + "/ps.exit", "3");
  auto failed = maybeRunElevatedInstallerAction(Context::background(), f.request(true));
  EXPECT_TRUE(failed.first);
  EXPECT_EQ(failed.second.text(), "Windows UAC 安装 Tarnwick 失败: exit status 3");
  // The relaunched installer's exit status 3 comes back both in the error text and as the process
  // exit code.
  EXPECT_EQ(ExitCode(failed.second), 3);
}

// The default auto mode relaunches too: the options become the argument list shown. The elevated
// child does the installing, so this process prints nothing to stdout.
TEST(Elevation, InstallRelaunchesForNativeModesOnly) {
  ElevationFixture f;
  f.fakePowerShell();
  HookGuard<flagHook> router(isOpenWrtPlatform, [] { return false; });
  InstallOptions opts;
  opts.Yes = true;
  opts.Listen = "6443";
  ASSERT_FALSE(InstallTarnwick(Context::background(), opts));
  EXPECT_NE(test::readText(f.world.root() + "/ps.args")
                .find("@('service','install','--mode','auto','--listen','6443','--yes','--elevated')"),
            std::string::npos);
  EXPECT_EQ(f.out.out.str(), "");  // the relaunched program did the work

  test::writeText(f.world.root() + "/ps.exit", "5");
  // The child's exit status 5 becomes the exit code of this installation.
  EXPECT_EQ(ExitCode(InstallTarnwick(Context::background(), opts)), 5);
}

// The install entry.

TEST(ServiceInstallModeTest, ModesAndConflicts) {
  // An empty mode means auto. --force-docker turns an empty or auto mode into docker and conflicts
  // with native. Mode names are matched exactly, so a capital letter or a trailing blank is
  // rejected.
  struct Case {
    std::string mode;
    bool forceDocker;
    std::string want;  // the mode, or the error text
    bool ok;
  } cases[] = {
      {"", false, "auto", true},
      {"native", false, "native", true},
      {"docker", false, "docker", true},
      {"", true, "docker", true},
      {"auto", true, "docker", true},
      {"docker", true, "docker", true},
      {"native", true, "--force-docker conflicts with service install mode \"native\"", false},
      {"Docker", false, "invalid service install mode \"Docker\"; want auto, native, or docker", false},
      {"auto ", false, "invalid service install mode \"auto \"; want auto, native, or docker", false},
  };
  for (const auto& c : cases) {
    InstallOptions opts;
    opts.Mode = c.mode;
    opts.ForceDocker = c.forceDocker;
    auto got = effectiveServiceInstallMode(opts);
    ASSERT_EQ(got.ok(), c.ok) << c.mode;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.mode;
  }
}

// The router check runs before mode validation: "Docker" is an invalid mode, yet the OpenWrt
// refusal is returned.
TEST(InstallEntry, RouterRefusalComesFirst) {
  ServiceWorld world;
  HookGuard<flagHook> router(isOpenWrtPlatform, [] { return true; });
  InstallOptions opts;
  opts.Mode = "Docker";
  Error err = InstallTarnwick(Context::background(), opts);
  EXPECT_EQ(findErrorCode(err).value_or(""), "OPENWRT_PACKAGE_MANAGED");
  EXPECT_EQ(err.text(),
            "OPENWRT_PACKAGE_MANAGED: OpenWrt 上不能通过 tw-cli 安装 Tarnwick；next action: use opkg/Orbfen: OpenWrt "
            "Tarnwick is managed by opkg/Orbfen");
  EXPECT_TRUE(isError(err, errOpenWrtPackageManaged()));
}

TEST(InstallEntry, ModeValidation) {
  ServiceWorld world;
  HookGuard<flagHook> router(isOpenWrtPlatform, [] { return false; });
  struct Case {
    std::string mode;
    bool forceDocker;
    std::string result;  // the effective mode, or the error
  };
  const Case cases[] = {
      {"", false, "auto"},
      {"native", false, "native"},
      {"docker", false, "docker"},
      {"auto", true, "docker"},
      {"", true, "docker"},
      {"native", true, "--force-docker conflicts with service install mode \"native\""},
      {"Docker", false, "invalid service install mode \"Docker\"; want auto, native, or docker"},
      {"auto ", false, "invalid service install mode \"auto \"; want auto, native, or docker"},
  };
  // Invalid modes produce the same text from InstallTarnwick, so validation happens before any
  // installation step.
  for (const auto& c : cases) {
    InstallOptions opts;
    opts.Mode = c.mode;
    opts.ForceDocker = c.forceDocker;
    auto mode = effectiveServiceInstallMode(opts);
    EXPECT_EQ(mode ? *mode : mode.error().text(), c.result);
    if (!mode) {
      EXPECT_EQ(InstallTarnwick(Context::background(), opts).text(), c.result);
    }
  }
}

// The Docker Compose deployment.

TEST(DockerComposeInstall, FileAndDockerCalls) {
  InstallFixture f;
  // In docker mode a failure to stop the native service only prints a warning; the Compose
  // installation continues.
  HookGuard<std::function<Error()>> stop(stopNativeServiceForInstall, [] { return newError("scm busy"); });
  InstallOptions opts = f.options("docker", "");
  opts.Listen = "127.0.0.1:" + std::to_string(f.svc.gatewayPort());
  ASSERT_FALSE(InstallTarnwick(Context::background(), opts)) << f.out.out.str();

  std::string gw = std::to_string(f.svc.gatewayPort()), admin = std::to_string(f.svc.adminPort());
  std::string file = f.world.composeFile();
  // A listen address with a host keeps the host in the port mapping, while the bare admin port
  // maps on every interface. The environment carries the container ports.
  EXPECT_EQ(test::readText(file),
            "services:\n"
            "  tarnwick:\n"
            "    image: registry.tarnwick.example/zephlane/tarnwick:latest\n"
            "    container_name: tarnwick\n"
            "    ports:\n"
            "      - \"127.0.0.1:" + gw + ":" + gw + "\"\n"
            "      - \"" + admin + ":" + admin + "\"\n"
            "    volumes:\n"
            "      - tarnwick-data:/tarnwick-data\n"
            "      - tarnwick-config:/tarnwick-config\n"
            "    restart: unless-stopped\n"
            "    environment:\n"
            "      - TZ=Asia/Shanghai\n"
            "      - TARNWICK_PORT=" + gw + "\n"
            "      - TARNWICK_ADMIN_PORT=" + admin + "\n"
            "      - TARNWICK_CONFIG=/tarnwick-config\n"
            "      - TARNWICK_DATA=/tarnwick-data\n"
            "      - TW_USER_NODES_CONFIG=/tarnwick-config/nodes.yaml\n"
            "volumes:\n"
            "  tarnwick-data:\n"
            "    name: tarnwick-data\n"
            "  tarnwick-config:\n"
            "    name: tarnwick-config\n");
  // docker info and compose version are checked first; the image is then pulled and the stack
  // started.
  EXPECT_EQ(f.world.dockerCalls(), (std::vector<std::string>{"info", "compose version", "compose -f " + file + " pull tarnwick",
                                                             "compose -f " + file + " up -d"}));
  EXPECT_EQ(f.out.err.str(), "警告: 停止原生服务失败，仍继续 Docker Compose 安装: scm busy\n");
  EXPECT_EQ(f.out.out.str(),
            "\n=== Docker Compose 安装 ===\n"
            "系统服务不可用，将使用 Docker Compose 安装 Tarnwick: 已指定 --force-docker\n"
            "提示: Docker Compose 安装使用 Docker named volumes，忽略缓存路径配置: " + f.world.root() + "/cache dir\n"
            "已写入 Docker Compose 文件: " + file + "\n"
            "\n=== 服务信息 ===\n"
            "安装方式: Docker Compose\n"
            "Compose 文件: " + file + "\n"
            "监听端口: 127.0.0.1:" + gw + "\n"
            "管理面板端口: :" + admin + "\n"
            "Docker 数据卷: tarnwick-data, tarnwick-config\n"
            "管理面板地址: http://127.0.0.1:" + admin + "\n"
            "管理命令:\n"
            "docker compose -f " + file + " ps\n"
            "docker compose -f " + file + " restart\n"
            "docker compose -f " + file + " down\n"
            "可使用以下命令测试拉取:\n"
            "docker pull docker.tarnwick.internal:5443/library/alpine\n"
            "\nTarnwick 已通过 Docker Compose 安装并配置为容器自启动\n");
  // The health wait reports on a separate writer after the stack is up, using the fake service's
  // answer.
  EXPECT_EQ(f.out.health.str(), "Tarnwick health: ok version=1.2.3\n");
}

TEST(DockerComposeInstall, PortEntries) {
  struct Case {
    std::string addr, mapping, port;
  };
  const Case cases[] = {
      {"5443", "5443:5443", "5443"},          {" :5003 ", "5003:5003", "5003"},
      {"127.0.0.1:6443", "127.0.0.1:6443:6443", "6443"}, {"0.0.0.0:5443", "5443:5443", "5443"},
      {"[::]:5443", "5443:5443", "5443"},     {"[::1]:5443", "[::1]:5443:5443", "5443"},
  };
  for (const auto& c : cases) {
    auto entry = dockerComposePortMapping(c.addr);
    ASSERT_TRUE(entry) << c.addr << ": " << entry.error().text();
    EXPECT_EQ(entry->Mapping, c.mapping);
    EXPECT_EQ(entry->ContainerPort, c.port);
  }
  // A blank value or a host with no port is reported as empty. Values out of the range 1 to 65535,
  // or ones that are not plain digits, are reported as out of range.
  EXPECT_EQ(dockerComposePortMapping(" ").error().text(), "端口不能为空");
  EXPECT_EQ(dockerComposePortMapping("127.0.0.1:").error().text(), "端口不能为空");
  for (const char* bad : {"70000", "0", "127.0.0.1:54x3", ":-1"}) {
    EXPECT_EQ(dockerComposePortMapping(bad).error().text().rfind("端口必须是 1 到 65535 之间的数字: ", 0), 0u) << bad;
  }
}

// Each bad port fails after Docker's two checks but before any file is written, so every attempt
// adds exactly info and compose version to the calls.
TEST(DockerComposeInstall, BadPortsWriteNothing) {
  InstallFixture f;
  for (const char* listen : {"127.0.0.1:", "70000"}) {
    InstallOptions opts = f.options("docker", "");
    opts.Listen = listen;
    Error err = InstallTarnwick(Context::background(), opts);
    EXPECT_EQ(err.text().rfind("解析监听端口失败: 端口", 0), 0u) << err.text();
  }
  InstallOptions opts = f.options("docker", "");
  opts.Admin = "1:2:3";
  EXPECT_EQ(InstallTarnwick(Context::background(), opts).text().rfind("解析管理面板端口失败: ", 0), 0u);
  EXPECT_FALSE(test::pathExists(f.world.home() + "/.tarnwick"));
  EXPECT_EQ(f.world.dockerCalls(), (std::vector<std::string>{"info", "compose version", "info", "compose version",
                                                             "info", "compose version"}));
}

// In docker mode the two port questions come first and the confirmation last. Here "yes" cancels
// while " Y " proceeds, and a cancelled run writes no compose file.
TEST(DockerComposeInstall, QuestionsAndCancel) {
  InstallFixture f;
  InstallOptions opts = f.options("docker", "");
  opts.Yes = false;
  {
    test::StdinAnswers answers("\n\nyes\n");
    EXPECT_EQ(InstallTarnwick(Context::background(), opts).text(), "安装已取消");
  }
  EXPECT_FALSE(test::pathExists(f.world.composeFile()));
  {
    // The two port questions take the defaults; " Y " confirms.
    test::StdinAnswers answers("\n\n Y \n");
    ASSERT_FALSE(InstallTarnwick(Context::background(), opts)) << f.out.out.str();
  }
  EXPECT_TRUE(test::pathExists(f.world.composeFile()));
}

TEST(DockerComposeInstall, FailuresPassTheExitCodeOn) {
  InstallFixture f;
  // The fake docker fails the pull with status 4, which becomes both the error text and the exit
  // code.
  f.world.dockerAnswer("docker.fail-pull", "4");
  Error err = InstallTarnwick(Context::background(), f.options("docker", ""));
  EXPECT_EQ(err.text(), "拉取最新 Docker 镜像失败: exit status 4");
  EXPECT_EQ(ExitCode(err), 4);
  // The compose file is written before the pull, so it remains after the failure.
  EXPECT_TRUE(test::pathExists(f.world.composeFile()));  // left for discovery
}

// The native installation.

struct NativeInstallFixture : InstallFixture {
  // The fake manager records each definition it registers, each call made and whether the service
  // runs; the hook below makes installations use it.
  FakeServiceManager manager;
  HookGuard<serviceFactory> factory{newTarnwickNativeService, manager.factory()};
};

// A native installation copies the verified executable with mode 0755 and creates the cache
// folder. It registers a service whose third argument names the cache path and starts it, writes
// the service configuration, and leaves the temporary directory empty.
TEST(NativeInstall, FromALocalVersionFile) {
  NativeInstallFixture f;
  std::string versionFile = f.localRelease(platformLine(sha256Hex(serviceBinary)));
  InstallOptions opts = f.options("native", versionFile);
  ASSERT_FALSE(InstallTarnwick(Context::background(), opts)) << f.out.out.str() << f.out.err.str();

  std::string installed = f.world.installDir() + "/tarnwick.exe";
  EXPECT_EQ(test::readText(installed), serviceBinary);
  struct stat st;
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(test::pathExists(opts.CachePath));
  ASSERT_FALSE(f.manager.definitions.empty());
  const serviceDefinition& registered = f.manager.definitions.back();
  EXPECT_EQ(registered.Executable, installed);
  EXPECT_EQ(registered.Arguments[2], "-cachePath=" + opts.CachePath);
  EXPECT_TRUE(f.manager.running);

  std::string gw = opts.Listen, admin = opts.Admin;
  // The bare port numbers are stored with a leading colon, for example "6443" becomes ":6443".
  EXPECT_EQ(test::readText(f.world.serviceConfig()), "{\n  \"schema_version\": 1,\n  \"listen\": \":" + gw +
                                                         "\",\n  \"admin\": \":" + admin + "\",\n  \"cache_path\": \"" +
                                                         opts.CachePath + "\"\n}\n");
  EXPECT_EQ(f.out.out.str(),
            "\n=== 安装信息 ===\n版本: 1.0.0\n下载地址: " + f.world.root() + "/release/OrbfenBooster-win.exe.amd64\n"
            "已安装到: " + installed + "\n"
            "系统服务安装完成\n服务已启动\n"
            "\n=== 服务信息 ===\n监听端口: :" + gw + "\n管理面板端口: :" + admin + "\n缓存路径: " + opts.CachePath + "\n"
            "管理面板地址: http://127.0.0.1:" + admin + "\n可使用以下命令测试拉取:\n"
            "docker pull docker.tarnwick.internal:5443/library/alpine\n\nTarnwick 安装完成并配置为开机自启动\n");
  EXPECT_TRUE(f.world.tmpEntries().empty());
}

// Without PROGRAMDATA the installation's folder lies in the shared
// temporary directory: it makes its folders 0755 and its file 0644 whatever
// the umask, so that the next command trusts them, and refuses to install
// into a folder that someone else could change.
TEST(NativeInstall, InTheSharedTemporaryDirectoryItsOwnFilesAreTrusted) {
  NativeInstallFixture f;
  test::EnvGuard programData("PROGRAMDATA", "");
  const std::string folder = f.world.tmp() + "/Tarnwick", cache = f.world.tmp() + "/tarnwick";
  std::string versionFile = f.localRelease(platformLine(sha256Hex(serviceBinary)));
  InstallOptions opts = f.options("native", versionFile);
  opts.CachePath = "";  // the default cache folder, in the temporary directory too
  // With umask 0, files would otherwise come out world-writable, so the modes checked below prove
  // that the installer sets them explicitly.
  const mode_t saved = ::umask(0);
  Error err = InstallTarnwick(Context::background(), opts);
  ::umask(saved);
  ASSERT_FALSE(err) << err.text();
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(modeOf(folder + "/bin"), 0755u);
  EXPECT_EQ(modeOf(folder + "/bin/tarnwick.exe"), 0755u);
  EXPECT_EQ(modeOf(folder + "/service.json"), 0644u);
  EXPECT_EQ(modeOf(cache), 0755u);
  serviceConfigResult installed = readInstalledServiceConfig();
  EXPECT_FALSE(installed.Err) << installed.Err.text();
  EXPECT_TRUE(installed.Found);

  // An existing folder with mode 0777 is refused before the bin folder is made and before the
  // service manager is asked to install anything.
  ASSERT_FALSE(fs::removeAll(folder));
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // A fresh manager makes the install count below reflect only this attempt.
  f.manager = FakeServiceManager{};
  EXPECT_EQ(InstallTarnwick(Context::background(), f.options("native", versionFile)).text(),
            format("拒绝写入不可信的安装目录: %q is writable by group or others (mode 0777); "
                   "请将 PROGRAMDATA 设为当前用户自己的目录后重试",
                   folder));
  EXPECT_FALSE(test::pathExists(folder + "/bin"));
  EXPECT_EQ(std::count(f.manager.calls.begin(), f.manager.calls.end(), "install"), 0);

  // A cache folder open to others is refused as well, and nothing is made in it.
  ASSERT_FALSE(fs::removeAll(folder));
  // Here only the cache folder is open to others. The same refusal names TMPDIR, since the default
  // cache lies in the temporary directory.
  ASSERT_FALSE(fs::removeAll(cache));
  ASSERT_EQ(::mkdir(cache.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
  EXPECT_EQ(InstallTarnwick(Context::background(), opts).text(),
            format("拒绝写入不可信的缓存目录: %q is writable by group or others (mode 0777); "
                   "请将 TMPDIR 设为当前用户自己的目录后重试",
                   cache));
  EXPECT_EQ(std::count(f.manager.calls.begin(), f.manager.calls.end(), "install"), 0);
}

// The hash comes from SHA256_WINDOWS_AMD64 when that line has a value, compared without regard to
// case. An empty platform line falls back to SHA256, and SHA256_WIN_AMD64 is not used. A wrong
// hash, an empty hash and a file with no SHA256 each fail. Every case runs from a local file and
// over HTTP, and nothing may be left in the temporary directory.
TEST(NativeInstall, HashLinesFromLocalAndHTTPVersionFiles) {
  NativeInstallFixture f;
  std::string good = sha256Hex(serviceBinary);
  std::string upper = good;
  // Upper case proves that the platform hash is compared without regard to case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other(64, 'e');
  struct Case {
    std::string name, versionFile, error;  // error "" for success
  };
  const Case cases[] = {
      {"platform line", "VERSION=1\nSHA256=" + other + "\nSHA256_WINDOWS_AMD64=" + upper + "\n", ""},
      {"empty platform line", "VERSION=1\nSHA256=" + good + "\nSHA256_WINDOWS_AMD64=\nSHA256_WIN_AMD64=" + other + "\n", ""},
      {"default", "VERSION=1\nSHA256=" + good + "\n", ""},
      {"mismatch", "VERSION=1\nSHA256=" + other + "\n", "校验失败，期望 " + other + " 实际 " + good},
      {"bad length", "VERSION=1\nSHA256=\n", "SHA256 校验值长度不正确: "},
      {"bad format", "VERSION=1\n", "版本文件格式不正确，未找到 VERSION 或 SHA256"},
  };
  // The fake admin server serves the executable next to the version files, under /rel, so a
  // download relative to each version URL finds it.
  std::string script = R"({"admin": {"/rel/OrbfenBooster-win.exe.amd64": {"body": )" +
                       json::encode(json::Value(serviceBinary)) + "}";
  for (size_t i = 0; i < std::size(cases); ++i) {
    script += ", \"/rel/v" + std::to_string(i) + ".txt\": {\"body\": " + json::encode(json::Value(cases[i].versionFile)) + "}";
  }
  ASSERT_TRUE(f.svc.setScript(script + "}}"));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    for (const std::string& source : {f.localRelease(c.versionFile), f.svc.adminURL() + "/rel/v" + std::to_string(i) + ".txt"}) {
      // A fresh manager and a removed install folder make the existence check below depend on this
      // run alone.
      f.manager = FakeServiceManager{};
      (void)fs::removeAll(f.world.installDir());
      Error err = InstallTarnwick(Context::background(), f.options("native", source));
      EXPECT_EQ(err.text(), c.error) << c.name << " from " << source;
      EXPECT_EQ(test::pathExists(f.world.installDir() + "/tarnwick.exe"), c.error.empty()) << c.name;
      EXPECT_TRUE(f.world.tmpEntries().empty()) << c.name;
    }
  }
}

TEST(NativeInstall, AutoModeFallsBackToDockerComposeHere) {
  NativeInstallFixture f;
  // The system service factory finds no service system here, so native mode fails while auto mode
  // falls back.
  HookGuard<serviceFactory> linux(newTarnwickNativeService, newSystemService);
  std::string versionFile = f.localRelease(platformLine(sha256Hex(serviceBinary)));

  // A failed native installation leaves no executable, no configuration and no compose file.
  Error native = InstallTarnwick(Context::background(), f.options("native", versionFile));
  EXPECT_EQ(native.text(), "安装系统服务失败: no service system detected");
  EXPECT_FALSE(test::pathExists(f.world.installDir() + "/tarnwick.exe"));
  EXPECT_FALSE(test::pathExists(f.world.serviceConfig()));
  EXPECT_FALSE(test::pathExists(f.world.composeFile()));

  ASSERT_FALSE(InstallTarnwick(Context::background(), f.options("auto", versionFile))) << f.out.out.str();
  EXPECT_FALSE(test::pathExists(f.world.installDir() + "/tarnwick.exe"));
  EXPECT_FALSE(test::pathExists(f.world.serviceConfig()));
  EXPECT_TRUE(test::pathExists(f.world.composeFile()));
  // The fallback notice gives the native error as its reason.
  EXPECT_NE(f.out.out.str().find("系统服务不可用，将使用 Docker Compose 安装 Tarnwick: 安装系统服务失败: no service "
                                 "system detected\n"),
            std::string::npos);
  EXPECT_TRUE(f.world.tmpEntries().empty());
}

// A preflight failure is returned as is in native mode but triggers the Compose fallback in auto
// mode.
TEST(NativeInstall, PreflightAndStopFailuresInEachMode) {
  NativeInstallFixture f;
  std::string versionFile = f.localRelease(platformLine(sha256Hex(serviceBinary)));
  Error unsupported(std::make_shared<unsupportedServiceManagerError>("no service command", newError("not found")));
  {
    HookGuard<std::function<Error()>> preflight(preflightNativeService, [&] { return unsupported; });
    EXPECT_EQ(InstallTarnwick(Context::background(), f.options("native", versionFile)).text(),
              "no service command: not found");
    ASSERT_FALSE(InstallTarnwick(Context::background(), f.options("auto", versionFile)));
    EXPECT_TRUE(test::pathExists(f.world.composeFile()));
  }
  // A failure to stop the native service aborts an auto installation, unlike the warning the
  // docker mode gives.
  HookGuard<std::function<Error()>> stop(stopNativeServiceForInstall, [] { return newError("停止服务失败: access denied"); });
  EXPECT_EQ(InstallTarnwick(Context::background(), f.options("auto", versionFile)).text(), "停止服务失败: access denied");
}

// In native mode the confirmation comes first, followed by the listen, admin and cache questions.
// "no" cancels.
TEST(NativeInstall, QuestionsAndCancel) {
  NativeInstallFixture f;
  std::string versionFile = f.localRelease(platformLine(sha256Hex(serviceBinary)));
  InstallOptions opts = f.options("native", versionFile);
  opts.Yes = false;
  {
    test::StdinAnswers answers("no\n");
    EXPECT_EQ(InstallTarnwick(Context::background(), opts).text(), "安装已取消");
  }
  {
    // Both port questions take their defaults, and the cache question is answered with a path,
    // which becomes the service's cache argument.
    test::StdinAnswers answers("Y\n\n\n" + f.world.root() + "/answered cache\n");
    ASSERT_FALSE(InstallTarnwick(Context::background(), opts)) << f.out.out.str();
  }
  EXPECT_TRUE(test::pathExists(f.world.root() + "/answered cache"));
  EXPECT_EQ(f.manager.definitions.back().Arguments[2], "-cachePath=" + f.world.root() + "/answered cache");
  {
    // Enter takes every default: the confirmation's is "y".
    test::StdinAnswers answers("\n\n\n\n");
    ASSERT_FALSE(InstallTarnwick(Context::background(), opts)) << f.out.out.str();
  }
  // The default cache answer is the CachePath already in the options.
  EXPECT_EQ(f.manager.definitions.back().Arguments[2], "-cachePath=" + opts.CachePath);
}

// An installation whose service never becomes healthy fails once the wait
// is over, prints no summary, and leaves what it installed in place.
TEST(InstallHealthWait, ServiceThatNeverBecomesHealthyFailsTheInstallation) {
  // For each mode the summary answers 503, so the health wait runs out after 1.5 s. The
  // installation fails without its summary, and everything installed stays in place, with the
  // native service still running.
  for (const std::string mode : {"docker", "native"}) {
    NativeInstallFixture f;
    ASSERT_TRUE(f.svc.ok()) << f.svc.error();
    ASSERT_TRUE(f.svc.setScript(R"({"admin": {"/api/summary": {"status": 503}}})"));
    std::string versionFile = f.localRelease(platformLine(sha256Hex(serviceBinary)));

    Error err = InstallTarnwick(Context::background(), f.options(mode, versionFile));
    EXPECT_EQ(err.text(), "Tarnwick service did not become healthy within 1.5s; run `tw-cli health` for details")
        << mode;
    EXPECT_EQ(f.out.out.str().find("=== 服务信息 ==="), std::string::npos) << mode << ": " << f.out.out.str();
    EXPECT_EQ(f.out.out.str().find("Tarnwick 安装完成"), std::string::npos) << mode;
    EXPECT_EQ(f.out.out.str().find("Tarnwick 已通过 Docker Compose 安装"), std::string::npos) << mode;
    if (mode == "docker") {
      EXPECT_TRUE(test::pathExists(f.world.composeFile()));
    } else {
      EXPECT_TRUE(test::pathExists(f.world.installDir() + "/tarnwick.exe"));
      EXPECT_TRUE(test::pathExists(f.world.serviceConfig()));
      EXPECT_TRUE(f.manager.running);
    }
  }
}

TEST(NativeInstall, ExecutableIsReplacedThroughARename) {
  ServiceWorld world;
  CapturedWriters out;
  std::string dest = world.installDir() + "/tarnwick.exe";
  test::writeText(dest, "old", 0755);
  // The hard link keeps the old file's contents reachable, to show whether the old file was
  // overwritten or replaced.
  ASSERT_EQ(::link(dest.c_str(), (world.root() + "/old-link").c_str()), 0);
  test::writeText(world.root() + "/new", "new");

  // A checksum mismatch fails before the destination is touched.
  Error mismatch = installBinary(Context::background(), world.root() + "/new", sha256Hex("other")).error();
  EXPECT_EQ(mismatch.text(), "校验失败，期望 " + sha256Hex("other") + " 实际 " + sha256Hex("new"));
  EXPECT_EQ(test::readText(dest), "old");

  auto installed = installBinary(Context::background(), world.root() + "/new", sha256Hex("new"));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(installed->path(), dest);
  EXPECT_TRUE(installed->replacedPrevious());
  EXPECT_EQ(test::readText(dest), "new");
  // The new executable was renamed into place, so the old file, still reached through the link,
  // keeps its contents.
  EXPECT_EQ(test::readText(world.root() + "/old-link"), "old");  // the old file was not written to
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(world.installDir())) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  };
  // Until keep() is called, the previous executable stays beside the new one under a
  // ".tarnwick-previous-" name.
  ASSERT_EQ(names().size(), 2u);  // the old executable waits aside until the installation settles
  EXPECT_TRUE(hasPrefix(names()[0], ".tarnwick-previous-")) << names()[0];
  // keep() settles the installation by deleting the set-aside previous executable.
  installed->keep();
  EXPECT_EQ(names(), std::vector<std::string>{"tarnwick.exe"});

  // An empty path and a missing file both count as success; an existing executable is deleted.
  EXPECT_FALSE(removeBinary(""));
  EXPECT_FALSE(removeBinary(world.root() + "/none"));
  EXPECT_FALSE(removeBinary(dest));
  EXPECT_FALSE(test::pathExists(dest));
  EXPECT_EQ(ensureCachePath("").text(), "缓存路径不能为空");
}

// A registration that fails leaves the machine as it was before: a first
// installation's executable is removed, and an executable that was there
// (a re-install or an upgrade over a working installation) is put back.
TEST(NativeInstall, FailedRegistrationLeavesTheEarlierInstallation) {
  // For each refused manager operation, a first installation must leave an empty folder and no
  // configuration. A re-installation or upgrade over a working one must restore the old
  // executable, its mode and the configuration exactly, print nothing to stderr and leave the
  // temporary directory empty.
  struct Case {
    const char* name;
    bool earlier;           // a working installation is there
    bool upgrade;           // `service upgrade --yes` instead of an installation
    std::string refused;    // the service manager's refused operation
    std::string error;
  };
  const Case cases[] = {
      {"first installation", false, false, "install", "安装系统服务失败: refused"},
      {"re-install, registration refused", true, false, "install", "安装系统服务失败: refused"},
      {"re-install, old registration not removable", true, false, "uninstall", "卸载系统服务失败: refused"},
      {"re-install, start refused", true, false, "start", "启动服务失败: refused"},
      {"upgrade, registration refused", true, true, "install", "升级 Tarnwick 失败: 安装系统服务失败: refused"},
  };
  for (const auto& c : cases) {
    NativeInstallFixture f;
    ASSERT_TRUE(f.svc.ok()) << f.svc.error();
    std::string versionFile = f.localRelease(platformLine(sha256Hex(serviceBinary)));
    InstallOptions opts = f.options("native", versionFile);
    const std::string exe = f.world.installDir() + "/tarnwick.exe";
    const std::string config = "{\"schema_version\": 1, \"listen\": \":" + opts.Listen + "\", \"admin\": \":" +
                               opts.Admin + "\", \"cache_path\": \"" + opts.CachePath + "\"}\n";
    if (c.earlier) {
      test::writeText(exe, "old build\n", 0755);
      test::writeText(f.world.serviceConfig(), config);
      // A working earlier installation means the manager starts out with the service registered
      // and running.
      f.manager.installed = f.manager.running = true;
    }
    // The fake manager returns this error from whichever operation the case names.
    f.manager.failures[c.refused] = newError("refused");

    // For the upgrade the options are the version file and the confirmation flag set, which
    // matches the upgrade --yes case; its error gets an upgrade prefix.
    Error err = c.upgrade ? UpgradeTarnwick(Context::background(), ServiceUpgradeOptions{versionFile, true, {}})
                          : InstallTarnwick(Context::background(), opts);
    EXPECT_EQ(err.text(), c.error) << c.name;

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(f.world.installDir())) names.push_back(e.path().filename());
    if (c.earlier) {
      EXPECT_EQ(names, std::vector<std::string>{"tarnwick.exe"}) << c.name;
      EXPECT_EQ(test::readText(exe), "old build\n") << c.name;
      struct stat st;
      ASSERT_EQ(::stat(exe.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
      EXPECT_EQ(test::readText(f.world.serviceConfig()), config) << c.name;
    } else {
      EXPECT_TRUE(names.empty()) << c.name;
      EXPECT_FALSE(test::pathExists(f.world.serviceConfig())) << c.name;
    }
    EXPECT_EQ(f.out.err.str(), "") << c.name;
    EXPECT_TRUE(f.world.tmpEntries().empty()) << c.name;
  }
}

}  // namespace
}  // namespace tw
