// tw-cli's own files as hostile input, met by the built tw-cli: service.json
// and the compose deployment's file as a FIFO, as a link to /dev/zero and
// over their bound are each the caller's ordinary read failure, at once and
// in little memory. Without PROGRAMDATA, service.json lies in the shared
// temporary directory and is used only from its owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "app/service/compose/compose_deployment.h"
#include "app/service/compose/compose_install.h"
#include "app/service/service_config.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/read_file.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

struct watchedRun {
  int exitCode = -1;  // 128 + the signal when one ended it
  std::string out, err;
  std::chrono::duration<double> took{};
  long peakKiB = 0;  // the largest resident set it had, as last seen (VmHWM)
  bool killed = false;
};

// Runs the built tw-cli with `args` and exactly `env`, standard input from
// /dev/null, watching it: killed once it holds more than `memoryKiB` or
// runs longer than `limit`, so that a reader without bounds shows as a
// failed case instead of filling the machine or hanging the test.
watchedRun runWatched(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
                      long memoryKiB = 256 * 1024, std::chrono::seconds limit = 10s) {
  watchedRun run;
  const std::string outPath = dir + "/run.out", errPath = dir + "/run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argWords = {TW_CLI_BINARY};
  argWords.insert(argWords.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argWords) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envWords = env;
  for (auto& e : envWords) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, TW_CLI_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return run;

  // The child's own high-water mark, read while it lives: the one wait4
  // reports also counts this test program's, whose memory a spawned child
  // shares until its exec.
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    std::ifstream statusFile("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(statusFile, line);)
      if (hasPrefix(line, "VmHWM:")) run.peakKiB = std::max(run.peakKiB, std::atol(line.c_str() + 6));
    if (!run.killed && (run.peakKiB > memoryKiB || std::chrono::steady_clock::now() - start > limit)) {
      ::kill(pid, SIGKILL);
      run.killed = true;
    }
    std::this_thread::sleep_for(2ms);
  }
  run.took = std::chrono::steady_clock::now() - start;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto out = test::readFile(outPath);
  auto err = test::readFile(errPath);
  run.out = out ? *out : "";
  run.err = err ? *err : "";
  return run;
}

// A run that met a hostile file ended on its own within a second, having
// held little memory.
void expectQuickAndSmall(const watchedRun& run) {
  EXPECT_FALSE(run.killed) << "peak " << run.peakKiB << " KiB after " << run.took.count() << " s";
  EXPECT_LT(run.took, 1s);
  EXPECT_LT(run.peakKiB, 256 * 1024);
}

// A private HOME, PROGRAMDATA and TMPDIR, and PATH without fake programs.
struct ownFilesWorld {
  testing::TempDir dir;
  ownFilesWorld() {
    for (const char* d : {"home/.tarnwick/compose", "programdata/Tarnwick", "tmp", "work"})
      EXPECT_FALSE(fs::mkdirAll(dir.file(d)));
  }
  std::string serviceConfig() const { return dir.file("programdata/Tarnwick/service.json"); }
  std::string composeFile() const { return dir.file("home/.tarnwick/compose/docker-compose.yml"); }
  std::vector<std::string> env(const std::string& programData) const {
    return {"HOME=" + dir.file("home"), "PROGRAMDATA=" + programData, "TMPDIR=" + dir.file("tmp"),
            "PATH=/usr/bin:/bin"};
  }
  std::vector<std::string> env() const { return env(dir.file("programdata")); }
};

// What stands where the file belongs, and the reader's reason for refusing it.
struct hostileKind {
  const char* name;
  std::function<void(const std::string& path, const std::string& validText)> make;
  std::string reason;
};

std::vector<hostileKind> hostileKinds(size_t bound) {
  return {
      {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "not a regular file"},
      {"a valid file over the bound",
       [bound](const std::string& path, const std::string& validText) {
         // Blank lines keep both documents what they were: only the size is wrong.
         ASSERT_FALSE(fs::writeFile(path, validText + std::string(bound, '\n')));
       },
       format("file exceeds %d bytes", bound)},
      {"a sparse file of 1 TiB",
       [](const std::string& path, const std::string& validText) {
         ASSERT_FALSE(fs::writeFile(path, validText));
         ASSERT_EQ(::truncate(path.c_str(), off_t(1) << 40), 0);
       },
       format("file exceeds %d bytes", bound)},
  };
}

// Every command that looks for the service reads service.json first: each
// meets the refusal at once and fails with the reader's error.
TEST(OwnFiles, ServiceConfigurationThatIsNoSmallRegularFile) {
  for (const hostileKind& kind : hostileKinds(serviceConfigFileLimit)) {
    SCOPED_TRACE(kind.name);
    ownFilesWorld w;
    kind.make(w.serviceConfig(), R"({"schema_version": 1, "listen": ":15443", "admin": ":15003"})");
    const std::string failure = "读取服务配置失败: " + w.serviceConfig() + ": " + kind.reason;
    struct Command {
      std::vector<std::string> args;
      std::function<void(const watchedRun&)> check;
    } commands[] = {
        {{"status"},
         [&](const watchedRun& run) {
           EXPECT_NE(run.out.find("\nError: service config: " + failure + "\n"), std::string::npos) << run.out;
           EXPECT_EQ(run.err, "tw-cli: OPERATION_FAILED: Tarnwick is unhealthy\n");
         }},
        {{"npm", "install", "left-pad"},
         [&](const watchedRun& run) {
           EXPECT_EQ(run.err, "tw-cli: SERVICE_CONFIGURATION_ERROR: cannot resolve Tarnwick gateway port: " + failure +
                                  "; next action: inspect the installed Tarnwick configuration and retry\n");
         }},
        {{"doctor"},
         [&](const watchedRun& run) {
           EXPECT_EQ(run.err, "tw-cli: OPERATION_FAILED: doctor found unhealthy Tarnwick endpoints\n");
         }},
    };
    for (const Command& c : commands) {
      SCOPED_TRACE(join(c.args, " "));
      watchedRun run = runWatched(w.dir.file("work"), c.args, w.env());
      expectQuickAndSmall(run);
      EXPECT_EQ(run.exitCode, 1) << run.err;
      c.check(run);
    }
  }
}

// The compose file is read for its ports: an unreadable one gives none, so
// the upgrade cannot tell the deployment's ports and a tool takes the
// default gateway port.
TEST(OwnFiles, ComposeFileThatIsNoSmallRegularFile) {
  auto rendered = renderTarnwickDockerCompose({"127.0.0.1:16443", "127.0.0.1:16003", ""});
  ASSERT_TRUE(rendered) << rendered.error().text();
  for (const hostileKind& kind : hostileKinds(dockerComposeFileLimit)) {
    SCOPED_TRACE(kind.name);
    ownFilesWorld w;
    ASSERT_FALSE(fs::removeFile(w.serviceConfig()));
    kind.make(w.composeFile(), rendered->Text);
    struct Command {
      std::vector<std::string> args;
      int exitCode;
      std::function<void(const watchedRun&)> check;
    } commands[] = {
        {{"service", "upgrade", "--yes"}, 1,
         [](const watchedRun& run) {
           EXPECT_EQ(run.err, "tw-cli: OPERATION_FAILED: 检查已安装服务失败: Docker Compose deployment exists but its "
                              "port configuration cannot be read\n");
         }},
        {{"--explain", "npm", "install", "left-pad"}, 0,
         [](const watchedRun& run) {
           EXPECT_NE(run.out.find("npm_config_registry=https://npm.tarnwick.internal:5443\n"), std::string::npos)
               << run.out;
         }},
    };
    for (const Command& c : commands) {
      SCOPED_TRACE(join(c.args, " "));
      watchedRun run = runWatched(w.dir.file("work"), c.args, w.env());
      expectQuickAndSmall(run);
      EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
      c.check(run);
    }
  }
}

// Without PROGRAMDATA service.json is TMPDIR/Tarnwick/service.json. The
// folder and the file as an installation makes them are used; a folder
// that others may write to, or a file or folder of another user, is refused
// before anything is read or probed, with the path, the reason and the
// variable to set.
TEST(OwnFiles, SharedTemporaryDirectoryTrustsOnlyTheOwnersConfiguration) {
  testing::FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  struct Case {
    const char* name;
    std::function<std::string(const std::string& folder, const std::string& file)> spoil;  // "" leaves it as made
    std::string reason;
    bool needsRoot;
  } cases[] = {
      {"as the installation makes them", [](const std::string&, const std::string&) { return std::string(); }, "",
       false},
      {"a folder writable by others",
       [](const std::string& folder, const std::string&) {
         ::chmod(folder.c_str(), 0777);
         return folder;
       },
       "is writable by group or others (mode 0777)", false},
      {"a file owned by another user",  // last: it may skip
       [](const std::string&, const std::string& file) {
         (void)!::chown(file.c_str(), 65534, 65534);
         return file;
       },
       "is owned by uid 65534, not by root or the current user (uid 0)", true},
      {"an empty folder of another user",  // any user may make one where nothing is installed
       [](const std::string& folder, const std::string& file) {
         ::unlink(file.c_str());
         (void)!::chown(folder.c_str(), 65534, 65534);
         return folder;
       },
       "is owned by uid 65534, not by root or the current user (uid 0)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << c.name << ": giving a file to another user needs root";
    ownFilesWorld w;
    const std::string folder = w.dir.file("tmp/Tarnwick"), file = folder + "/service.json";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_FALSE(fs::writeFile(file, format("{\"schema_version\": 1, \"listen\": \"127.0.0.1:%d\", \"admin\": "
                                            "\"127.0.0.1:%d\", \"cache_path\": \"\"}\n",
                                            svc.gatewayPort(), svc.adminPort()),
                               0644));
    const std::string spoiled = c.spoil(folder, file);
    const size_t probes = svc.requests().size();

    watchedRun status = runWatched(w.dir.file("work"), {"status"}, w.env(""));
    if (spoiled.empty()) {
      EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
      EXPECT_TRUE(hasPrefix(status.out, "Tarnwick: healthy\n")) << status.out;
      EXPECT_GT(svc.requests().size(), probes);
      continue;
    }
    watchedRun tool = runWatched(w.dir.file("work"), {"npm", "install", "left-pad"}, w.env(""));
    watchedRun explain = runWatched(w.dir.file("work"), {"--explain", "npm", "install", "left-pad"}, w.env(""));
    const std::string refusal = format("拒绝使用不可信的服务配置: %q ", spoiled) + c.reason +
                                "; 请将 PROGRAMDATA 设为当前用户自己的目录后重试";
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_NE(status.out.find("\nError: service config: " + refusal + "\n"), std::string::npos) << status.out;
    for (const watchedRun* run : {&tool, &explain}) {
      EXPECT_EQ(run->exitCode, 1);
      EXPECT_EQ(run->err, "tw-cli: SERVICE_CONFIGURATION_ERROR: cannot resolve Tarnwick gateway port: " + refusal +
                              "; next action: inspect the installed Tarnwick configuration and retry\n");
    }
    EXPECT_EQ(svc.requests().size(), probes);
  }
}

}  // namespace
}  // namespace tw
