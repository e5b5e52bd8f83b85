// Every way out cleans up: the built tw-cli is stopped in the middle of a
// command, once by SIGINT to its process group (what Ctrl-C on a terminal
// does) and once by SIGTERM to tw-cli alone, and afterwards nothing of it is
// left: no temporary file, no process, no listening port, and an existing
// output file is as it was. Fake tools wait until they are signalled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "support/read_file.h"
#include "support/real_programs.h"
#include "support/scoop_plan.h"
#include "support/tmux_session.h"
#include "support/winget_prepared_world.h"

namespace tw {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeService;
using testing::TempDir;

struct stopSignal {
  int number;
  bool group;  // to tw-cli's process group (Ctrl-C), else to tw-cli alone
  int exitStatus;
  const char* name;
  int times = 1;  // sent this many times at once (one Ctrl-C that timeout passes on arrives twice)
  bool whileStopped = false;  // sent to a stopped tw-cli (SIGSTOP), which is then continued (SIGCONT)
};
void PrintTo(const stopSignal& sig, std::ostream* os) { *os << sig.name; }
const stopSignal interruptGroup{SIGINT, true, 130, "SIGINT"};
const stopSignal terminateAlone{SIGTERM, false, 143, "SIGTERM"};

std::string textOfFile(const std::string& path) {
  auto text = test::readFile(path);
  return text ? *text : "";
}

bool pollUntil(const std::function<bool()>& ok, std::chrono::seconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The port of a "http://127.0.0.1:PORT" value; 0 when it names none.
int loopbackPort(const std::string& url) {
  size_t at = url.rfind(':');
  if (url.find("127.0.0.1") == std::string::npos || at == std::string::npos) return 0;
  return std::atoi(url.c_str() + at + 1);
}

// A tool that answers its version, records its process id and environment
// in RECORD/started when it runs, and then waits: an interrupt ends it with
// 130 and a termination with 143, as Maven and Gradle do.
std::string waitingTool(const std::string& version, const std::string& record) {
  return "#!/bin/sh\n"
         "for a in \"$@\"; do [ \"$a\" = --version ] && { echo '" + version + "'; exit 0; }; done\n"
         "trap 'exit 130' INT\n"
         "trap 'exit 143' TERM\n"
         "env > '" + record + "/env'\n"
         "echo $$ > '" + record + "/started.new'; mv '" + record + "/started.new' '" + record + "/started'\n"
         "while :; do sleep 0.1; done\n";
}

// The state letter of a process ('T' while stopped).
char stateOf(pid_t pid) {
  std::string stat = textOfFile(format("/proc/%d/stat", pid));
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

struct runOutcome {
  int exitCode = -1;
  std::string err;
  pid_t pid = -1;
  std::chrono::milliseconds afterSignal{0};  // from the signal to tw-cli's end
};

// `env` with KEY set to `value` in place of what it held.
std::vector<std::string> withVariable(std::vector<std::string> env, const std::string& key, const std::string& value) {
  std::erase_if(env, [&](const std::string& entry) { return hasPrefix(entry, key + "="); });
  env.push_back(key + "=" + value);
  return env;
}

// Descriptors that tw-cli gets as its standard output and error in place of
// the files (-1: the file).
struct childStreams {
  int out = -1, err = -1;
};

// One world per run: a private HOME, PROGRAMDATA and TMPDIR, fake programs
// first on PATH, a record directory.
class SignalWorld {
 public:
  SignalWorld() {
    for (const char* d : {"Tarnwick", "bin", "home", "record", "tmp", "work", "out"})
      EXPECT_FALSE(fs::mkdirAll(dir.file(d)));
  }

  void useService(const FakeService& svc) const {
    write("Tarnwick/service.json", format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                          svc.gatewayPort(), svc.adminPort()));
  }
  void write(const std::string& relative, const std::string& content, unsigned mode = 0644) const {
    std::string full = dir.file(relative);
    EXPECT_FALSE(fs::mkdirAll(fs::dirName(full)));
    EXPECT_FALSE(fs::writeFile(full, content, mode));
    ::chmod(full.c_str(), mode);
  }
  std::string path(const std::string& relative) const { return dir.file(relative); }
  // What the last stop() wrote to standard output.
  std::string output() const { return textOfFile(dir.file("stdout.txt")); }
  std::string record(const std::string& file) const {
    auto text = test::readFile(dir.file("record/" + file));
    return text ? *text : "";
  }
  std::string childEnv(const std::string& key) const {
    for (const std::string& line : split(record("env"), "\n"))
      if (hasPrefix(line, key + "=")) return line.substr(key.size() + 1);
    return "";
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                                  "PROGRAMDATA=" + dir.path(), "TMPDIR=" + dir.file("tmp"), "GIT_CONFIG_NOSYSTEM=1"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir.file("tmp"))) names.push_back(e.path().filename());
    return names;
  }

  // Starts tw-cli in a process group of its own, waits until `ready`, sends
  // the signal and waits for tw-cli's end. A `launcher` (such as nohup) is
  // started with tw-cli's path and arguments and must exec it. Standard
  // input is /dev/null (a launcher may change it); standard output goes to
  // output(), standard error to the outcome's `err`, unless `given` names
  // other descriptors.
  runOutcome stop(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                  const std::function<bool()>& ready, const stopSignal& sig,
                  const std::vector<std::string>& launcher = {}, childStreams given = {}) const {
    runOutcome outcome;
    const std::string errPath = dir.file("stderr.txt");
    UniqueFd errFd(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    FdWriter errWriter(given.err >= 0 ? given.err : errFd.get());
    UniqueFd outFd(::open(dir.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    FdWriter outWriter(given.out >= 0 ? given.out : outFd.get());
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = args;
    if (!launcher.empty()) {
      cmd.name = launcher[0];
      cmd.args.assign(launcher.begin() + 1, launcher.end());
      cmd.args.push_back(TW_CLI_BINARY);
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    }
    cmd.env = environment;
    cmd.dir = dir.file("work");
    cmd.input = proc::Command::Input::Null;
    cmd.out.mode = proc::Output::Mode::ToWriter;
    cmd.out.writer = &outWriter;
    cmd.err.mode = proc::Output::Mode::ToWriter;
    cmd.err.writer = &errWriter;
    cmd.newProcessGroup = true;
    auto child = proc::start(cmd);
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return outcome;
    outcome.pid = child->pid();
    bool wasReady = pollUntil(ready);
    EXPECT_TRUE(wasReady) << "never ready; stderr: " << textOfFile(errPath);
    const pid_t target = sig.group ? -child->pid() : child->pid();
    if (sig.whileStopped) {
      ::kill(target, SIGSTOP);
      EXPECT_TRUE(pollUntil([&] { return stateOf(child->pid()) == 'T'; }, 10s));
    }
    for (int i = 0; i < sig.times; ++i) {
      // Apart enough that the two are not merged into one pending signal.
      if (i > 0) std::this_thread::sleep_for(2ms);
      ::kill(target, sig.number);
    }
    if (sig.whileStopped) ::kill(target, SIGCONT);
    auto signalled = std::chrono::steady_clock::now();
    Error status = child->wait(Context::background().withTimeout(30s));
    outcome.afterSignal =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    if (!status) outcome.exitCode = 0;
    else if (auto code = findExitCode(status)) outcome.exitCode = *code;
    if (child->running()) {
      ADD_FAILURE() << "tw-cli did not end after " << sig.name;
      child->signal(SIGKILL);
    }
    outcome.err = textOfFile(errPath);
    return outcome;
  }

  // Nothing of the run is left: the temporary directory is empty and no
  // process of tw-cli's group still runs.
  void expectNothingLeft(const runOutcome& run) const {
    EXPECT_TRUE(pollUntil([&] { return tmpEntries().empty(); }, 5s)) << join(tmpEntries(), ", ");
    if (run.pid > 0) {
      EXPECT_TRUE(pollUntil([&] { return ::kill(-run.pid, 0) != 0; }, 5s)) << "a process of tw-cli's group still runs";
    }
  }

  TempDir dir;
};

class SignalCleanup : public ::testing::TestWithParam<stopSignal> {};

INSTANTIATE_TEST_SUITE_P(Stops, SignalCleanup, ::testing::Values(interruptGroup, terminateAlone),
                         [](const auto& info) { return std::string(info.param.name); });

// A routed tool waits in the foreground: the interrupt reaches it from the
// terminal, a termination is passed on; tw-cli outlives the signal, removes
// the command's files, closes the relay and exits with the tool's status.
struct toolCase {
  std::string word;
  std::string version;
  std::vector<std::string> args;
  std::function<void(const SignalWorld&)> prepare;
};

std::vector<toolCase> routedTools() {
  return {
      {"mvn", "Apache Maven 3.9.9", {"-B", "package"}, nullptr},
      {"gradle",
       "Gradle 8.10.2",
       {"build"},
       [](const SignalWorld& w) {
         w.write("gradle-8.10.2/lib/gradle-launcher-8.10.2.jar", "");
         w.write("work/settings.gradle", "rootProject.name = 'demo'\n");
       }},
      {"composer",
       "Composer version 2.8.1 2024-10-04 11:31:01",
       {"install"},
       [](const SignalWorld& w) { w.write("work/composer.json", R"({"require": {"monolog/monolog": "^3.0"}})"); }},
      {"brew", "Homebrew 5.0.1", {"install", "wget"}, nullptr},
  };
}

TEST_P(SignalCleanup, RoutedToolsCleanUpAndExitWithTheToolsStatus) {
  const stopSignal sig = GetParam();
  for (const toolCase& tool : routedTools()) {
    SCOPED_TRACE(tool.word);
    FakeService svc;
    ASSERT_TRUE(svc.ok()) << svc.error();
    SignalWorld w;
    w.useService(svc);
    std::string script = waitingTool(tool.version, w.path("record"));
    if (tool.word == "gradle") {
      w.write("gradle-8.10.2/bin/gradle", script, 0755);
      ASSERT_EQ(::symlink(w.path("gradle-8.10.2/bin/gradle").c_str(), w.path("bin/gradle").c_str()), 0);
    } else {
      w.write("bin/" + tool.word, script, 0755);
    }
    if (tool.prepare) tool.prepare(w);

    std::vector<std::string> args = {tool.word};
    args.insert(args.end(), tool.args.begin(), tool.args.end());
    auto run = w.stop(args, w.env(), [&] { return fs::exists(w.path("record/started")); }, sig);
    EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
    EXPECT_EQ(run.err, format("tw-cli: TOOL_EXECUTION_FAILED: cannot run %s: exit status %d\n", tool.word,
                              sig.exitStatus));
    pid_t toolPID = std::atoi(w.record("started").c_str());
    EXPECT_GT(toolPID, 0);
    EXPECT_NE(::kill(toolPID, 0), 0) << "the tool still runs";
    // While it ran the tool had its command-scoped files in TMPDIR.
    EXPECT_NE(w.record("env").find(w.path("tmp")), std::string::npos) << w.record("env");
    int relay = loopbackPort(w.childEnv("HTTPS_PROXY"));
    if (relay > 0) {
      EXPECT_FALSE(listening(relay)) << "the relay still listens";
    }
    w.expectNothingLeft(run);
  }
}

// A download of a body that stalls: the signal cancels it; the temporary
// file goes, a new output is never made and an existing one keeps its bytes.
TEST_P(SignalCleanup, StalledDownloadLeavesNoPartialFile) {
  const stopSignal sig = GetParam();
  FakeService svc(R"({"admin": {"/stall.bin": {"body_size": 4096, "body_delay_ms": 60000}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing output" : "to a new output");
    SignalWorld w;
    const std::string out = w.path("out/stall.bin");
    if (existing) w.write("out/stall.bin", "the old bytes\n", 0640);
    std::vector<std::string> args = {"download", "--mode", "direct", "-O", out,
                                     format("http://127.0.0.1:%d/stall.bin", svc.adminPort())};
    auto partial = [&] {
      for (const auto& e : fsys::directory_iterator(w.path("out")))
        if (e.path().filename() != "stall.bin") return true;
      return false;
    };
    auto run = w.stop(args, w.env(), partial, sig);
    EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
    EXPECT_NE(run.err.find(format("tw-cli: DOWNLOAD_FAILED: download interrupted by %s\n", sig.name)),
              std::string::npos)
        << run.err;
    std::vector<std::string> left;
    for (const auto& e : fsys::directory_iterator(w.path("out"))) left.push_back(e.path().filename());
    if (existing) {
      EXPECT_EQ(left, std::vector<std::string>{"stall.bin"});
      EXPECT_EQ(textOfFile(out), "the old bytes\n");
      struct stat st {};
      ASSERT_EQ(::stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    } else {
      EXPECT_TRUE(left.empty()) << join(left, ", ");
    }
    w.expectNothingLeft(run);
  }

  // The same in JSON mode: the error document says it.
  SignalWorld w;
  const std::string out = w.path("out/stall.bin");
  auto run = w.stop({"--json", "download", "--mode", "direct", "-O", out,
                     format("http://127.0.0.1:%d/stall.bin", svc.adminPort())},
                    w.env(), [&] { return fs::exists(out + ".syn") || !fsys::is_empty(w.path("out")); }, sig);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_NE(run.err.find(format(R"("code":"DOWNLOAD_FAILED","message":"download interrupted by %s")", sig.name)),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fsys::is_empty(w.path("out")));
  w.expectNothingLeft(run);
}

// A download stopped by job control and sent the signal meanwhile ends on
// it once continued, with its cleanup: no partial file stays.
TEST(SignalWhileStopped, AStoppedDownloadEndsOnceContinued) {
  FakeService svc(R"({"admin": {"/stall.bin": {"body_size": 4096, "body_delay_ms": 60000}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  for (int number : {SIGTERM, SIGHUP}) {
    const stopSignal sig{number, false, number == SIGTERM ? 143 : 129, number == SIGTERM ? "SIGTERM" : "SIGHUP", 1,
                         true};
    SCOPED_TRACE(sig.name);
    SignalWorld w;
    const std::string out = w.path("out/stall.bin");
    auto partial = [&] { return !fsys::is_empty(w.path("out")); };
    auto run = w.stop({"download", "--mode", "direct", "-O", out, format("http://127.0.0.1:%d/stall.bin", svc.adminPort())},
                      w.env(), partial, sig);
    EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
    EXPECT_TRUE(hasSuffix(run.err, format("tw-cli: DOWNLOAD_FAILED: download interrupted by %s\n", sig.name))) << run.err;
    EXPECT_TRUE(fsys::is_empty(w.path("out")));
    w.expectNothingLeft(run);
  }
}

// A background job of a terminal under `stty tostop` that is sent SIGTERM
// ends: a write to the terminal it would stop in is dropped once the
// signal came, and a write it was stopped in before is given up when it is
// continued, instead of being restarted (and stopped) again.
TEST(BackgroundJobUnderTostop, ASignalledJobEndsInsteadOfStoppingAtItsLastLine) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  if (!proc::lookPath("bash")) GTEST_SKIP() << test::installedProgramMissing("bash");
  FakeService svc(R"({"admin": {"/stall.bin": {"body_size": 4096, "body_delay_ms": 60000}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  struct row {
    std::string name;
    std::vector<std::string> args;
    bool stopsFirst;  // whether it stops at a write before the signal
  };
  const std::vector<row> rows = {
      {"version, stopped at its output", {"version"}, true},
      {"download, signalled while it runs",
       {"download", "--mode", "direct", "-O", "out/stall.bin", format("http://127.0.0.1:%d/stall.bin", svc.adminPort())},
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SignalWorld w;
    // tmux starts the pane's shell with the terminal's stop signals ignored:
    // tw-cli gets them at their default, as from a login shell.
    std::string words = "python3 -c 'import os, signal, sys; signal.signal(signal.SIGTTIN, signal.SIG_DFL); "
                        "signal.signal(signal.SIGTTOU, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' '" +
                        std::string(TW_CLI_BINARY) + "'";
    for (const std::string& a : r.args) words += " '" + a + "'";
    std::string env;
    for (const std::string& e : w.env()) env += "'" + e + "' ";
    w.write("run.sh", "cd '" + w.path("") + "'\nstty tostop\nset -m\nenv " + env + words +
                          " &\njob=$!\necho $job > pid.new; mv pid.new pid\nwait -f $job\necho $? > exit.new; mv "
                          "exit.new exit\nsleep 60\n");
    test::TmuxSession tmux(w.dir);
    ASSERT_FALSE(tmux.startCommand("/bin/bash '" + w.path("run.sh") + "'"));
    ASSERT_TRUE(pollUntil([&] { return fs::exists(w.path("pid")); }, 10s));
    const pid_t pid = std::atoi(textOfFile(w.path("pid")).c_str());
    ASSERT_GT(pid, 0);
    if (r.stopsFirst) {
      ASSERT_TRUE(pollUntil([&] { return stateOf(pid) == 'T'; }, 10s)) << stateOf(pid);
    } else {
      ASSERT_TRUE(pollUntil([&] { return !fsys::is_empty(w.path("out")); }, 10s));
      EXPECT_NE(stateOf(pid), 'T');
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    if (r.stopsFirst) {
      ASSERT_EQ(::kill(pid, SIGCONT), 0);
    }
    EXPECT_TRUE(pollUntil([&] { return fs::exists(w.path("exit")) || stateOf(pid) == 'T'; }, 10s));
    EXPECT_NE(stateOf(pid), 'T') << "the job stopped after the signal";
    if (stateOf(pid) == 'T') {
      ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(pollUntil([&] { return fs::exists(w.path("exit")); }, 10s));
    EXPECT_EQ(textOfFile(w.path("exit")), "143\n");
    EXPECT_TRUE(fsys::is_empty(w.path("out")));
    EXPECT_TRUE(w.tmpEntries().empty()) << join(w.tmpEntries(), ", ");
  }
}

// A FIFO as the output that no one reads: the download waits for its reader
// under the command's context, so the signal ends the wait (and nothing
// stays beside the FIFO), and so does the download's own time limit.
TEST_P(SignalCleanup, DownloadIntoAFIFOWithoutAReaderEnds) {
  const stopSignal sig = GetParam();
  FakeService svc(R"({"admin": {"/a.bin": {"body_size": 4096}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  SignalWorld w;
  const std::string fifo = w.path("out/a.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing shows the wait itself from outside. Once tw-cli (the process
  // whose arguments name the FIFO) catches the signal, its handling is in
  // place, and a moment more gives it the time to reach the wait.
  auto waiting = [&fifo, &sig] {
    for (const auto& e : fsys::directory_iterator("/proc")) {
      std::string cmdline = textOfFile((e.path() / "cmdline").string());
      if (cmdline.find(fifo) == std::string::npos) continue;
      std::istringstream status(textOfFile((e.path() / "status").string()));
      for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigCgt:")) continue;
        unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        if (!(caught >> (sig.number - 1) & 1)) return false;
        std::this_thread::sleep_for(300ms);
        return true;
      }
    }
    return false;
  };
  auto run = w.stop({"download", "--mode", "direct", "-O", fifo, format("http://127.0.0.1:%d/a.bin", svc.adminPort())},
                    w.env(), waiting, sig);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_LT(run.afterSignal, 2s);
  EXPECT_TRUE(hasSuffix(run.err, format("tw-cli: DOWNLOAD_FAILED: download interrupted by %s\n", sig.name))) << run.err;
  std::vector<std::string> left;
  for (const auto& e : fsys::directory_iterator(w.path("out"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"a.fifo"});
  w.expectNothingLeft(run);
}

TEST(FIFOWithoutAReader, TheDownloadEndsAtItsTimeLimit) {
  FakeService svc(R"({"admin": {"/a.bin": {"body_size": 4096}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  SignalWorld w;
  const std::string fifo = w.path("out/a.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  proc::Command cmd;
  cmd.name = TW_CLI_BINARY;
  cmd.args = {"download", "--mode", "direct", "--timeout", "1s", "-O", fifo,
              format("http://127.0.0.1:%d/a.bin", svc.adminPort())};
  cmd.env = w.env();
  cmd.input = proc::Command::Input::Null;
  cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  auto started = std::chrono::steady_clock::now();
  Error status = proc::run(Context::background().withTimeout(30s), cmd, &result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(findExitCode(status).value_or(-1), 40) << result.err;
  EXPECT_TRUE(contains(result.err, "download failed: context deadline exceeded")) << result.err;
}

// A second signal that comes during the cleanup of the first changes
// nothing: the partial file goes and the interruption is reported, every
// time.
TEST(SignalDuringCleanup, ASecondSignalNeverSkipsTheCleanup) {
  FakeService svc(R"({"admin": {"/stall.bin": {"body_size": 4096, "body_delay_ms": 60000}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  const stopSignal twice{SIGINT, true, 130, "SIGINT", 2};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    SignalWorld w;
    const std::string out = w.path("out/stall.bin");
    auto partial = [&] { return !fsys::is_empty(w.path("out")); };
    auto run = w.stop({"download", "--mode", "direct", "-O", out, format("http://127.0.0.1:%d/stall.bin", svc.adminPort())},
                      w.env(), partial, twice);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_TRUE(hasSuffix(run.err, "tw-cli: DOWNLOAD_FAILED: download interrupted by SIGINT\n")) << run.err;
    EXPECT_TRUE(fsys::is_empty(w.path("out")));
    w.expectNothingLeft(run);
  }
}

// A download whose standard output or standard error is a pipe that nobody
// reads (a supervisor's, a stalled pager's) waits in its write; one signal
// still ends it at once, with the status and the cleanup it has when it
// writes to files. The body fills its pipe; a pipe of standard error is full
// before tw-cli starts, so its first line waits: a progress line, an NDJSON
// event, or the result line of a download that has just finished, which
// ends with the signal's status too (its file stays: it is complete).
TEST_P(SignalCleanup, DownloadWaitingOnAFullPipeEnds) {
  const stopSignal sig = GetParam();
  FakeService svc(R"({"admin": {"/big.bin": {"body_size": 16777216}, "/small.bin": {"body": "small\n"}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  struct Case {
    const char* name;
    bool standardOutput;  // the full pipe is standard output, else standard error
    std::vector<std::string> args;
    const char* file;
    bool finishes;  // the download is complete when the signal comes
  } cases[] = {
      {"the body on -O -", true, {"-O", "-"}, "big.bin", false},
      {"progress lines", false, {"--progress", "plain", "--interval", "1ms"}, "big.bin", false},
      {"NDJSON events", false, {"--events", "ndjson", "--interval", "1ms"}, "big.bin", false},
      {"the result line", false, {"--progress", "none"}, "small.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalWorld w;
    const std::string out = w.path(std::string("out/") + c.file);
    std::vector<std::string> args = {"download", "--mode", "direct"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.standardOutput) args.insert(args.end(), {format("http://127.0.0.1:%d/%s", svc.adminPort(), c.file)});
    else args.insert(args.end(), {"-O", out, format("http://127.0.0.1:%d/%s", svc.adminPort(), c.file)});

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const int capacity = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    auto queued = [&] {
      int n = 0;
      return ::ioctl(readEnd.get(), FIONREAD, &n) == 0 ? n : 0;
    };
    std::function<bool()> ready;
    childStreams given;
    if (c.standardOutput) {
      given.out = writeEnd.get();
      ready = [&] { return queued() >= capacity - PIPE_BUF; };
    } else {
      // One write of the whole capacity into an empty pipe does not wait.
      const std::string fill(size_t(capacity), '.');
      ASSERT_EQ(::write(writeEnd.get(), fill.data(), fill.size()), capacity);
      given.err = writeEnd.get();
      ready = c.finishes ? std::function<bool()>([&] { return fs::exists(out); }) : [&] {
        for (const auto& e : fsys::directory_iterator(w.path("out")))
          if (e.path().filename() != c.file && e.file_size() > 0) return true;
        return false;
      };
    }
    auto run = w.stop(args, w.env(), ready, sig, {}, given);
    EXPECT_LT(run.afterSignal, 2s);
    if (c.finishes) {
      // The file is whole, but the result line never went out.
      EXPECT_EQ(run.exitCode, sig.exitStatus);
      EXPECT_EQ(textOfFile(out), "small\n");
    } else {
      EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
      EXPECT_TRUE(fsys::is_empty(w.path("out")));
    }
    if (c.standardOutput) {
      EXPECT_NE(run.err.find(format("tw-cli: DOWNLOAD_FAILED: download interrupted by %s\n", sig.name)),
                std::string::npos)
          << run.err;
    }
    w.expectNothingLeft(run);
  }
}

// A signal that was ignored when tw-cli started stays ignored: under nohup a
// hang-up does not stop a download, which finishes.
TEST(SignalIgnoredAtStart, HangUpUnderNohupLetsADownloadFinish) {
  auto nohup = proc::lookPath("nohup");
  ASSERT_TRUE(nohup) << nohup.error().text();
  FakeService svc(R"({"admin": {"/slow.bin": {"body_size": 4096, "body_delay_ms": 1500}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  SignalWorld w;
  const std::string out = w.path("out/slow.bin");
  auto started = [&] { return !fsys::is_empty(w.path("out")); };
  const stopSignal hangUp{SIGHUP, false, 129, "SIGHUP"};
  auto run = w.stop({"download", "--mode", "direct", "-O", out, format("http://127.0.0.1:%d/slow.bin", svc.adminPort())},
                    w.env(), started, hangUp, {*nohup});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string body = textOfFile(out);
  EXPECT_TRUE(body == std::string(4096, 'x')) << body.size() << " bytes";
  w.expectNothingLeft(run);
}

// runtime exec with a child that waits: the interrupt cancels the run (the
// child and the service are stopped); a termination is passed on to the
// child, whose status the run then reports. Either way the service is gone
// and its runtime directory removed.
TEST_P(SignalCleanup, RuntimeExecStopsTheServiceAndRemovesItsDirectory) {
  const stopSignal sig = GetParam();
  const auto& certs = testing::testCertificates();
  ASSERT_TRUE(certs.error.empty()) << certs.error;
  SignalWorld w;
  const std::string versionLine = "1.2.3 commit=abc1234 build-number=42";
  w.write("script.json", "{}");
  w.write("tarnwick",
          "#!/bin/sh\n"
          "if [ \"$1\" = --version ]; then echo '" + versionLine + "'; exit 0; fi\n"
          "exec python3 " + std::string(TW_FIXTURES_DIR) + "/fake_tarnwick.py --script " + w.path("script.json") +
              " --log " + w.path("requests.jsonl") + " --cert " + certs.certFile + " --key " + certs.keyFile +
              " \"$@\"\n",
          0755);
  w.write("identity.json", R"({"schema_version": 1, "version": "1.2.3", "commit": "abc1234", "build_number": "42", )"
                           R"("sha256": ")" + sha256Hex(textOfFile(w.path("tarnwick"))) + "\"}\n");
  const std::string record = w.path("record");
  const std::string child = "trap 'exit 130' INT; trap 'exit 143' TERM; env > '" + record + "/env'; echo $$ > '" +
                            record + "/started.new'; mv '" + record + "/started.new' '" + record +
                            "/started'; while :; do sleep 0.1; done";
  auto run = w.stop({"runtime", "exec", "--service-binary", w.path("tarnwick"), "--identity", w.path("identity.json"),
                     "--", "sh", "-c", child},
                    w.env(), [&] { return fs::exists(record + "/started"); }, sig);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  if (sig.number == SIGINT)
    EXPECT_EQ(run.err, "tw-cli: OPERATION_FAILED: runtime exec interrupted by SIGINT\n");
  else
    // The child's group got the termination: its shell may report its job.
    EXPECT_TRUE(hasSuffix(run.err, "\ntw-cli: SCOOP_NATIVE_FAILED: runtime child exited with code 143\n") ||
                run.err == "tw-cli: SCOOP_NATIVE_FAILED: runtime child exited with code 143\n")
        << run.err;
  pid_t childPID = std::atoi(w.record("started").c_str());
  EXPECT_GT(childPID, 0);
  EXPECT_NE(::kill(childPID, 0), 0) << "the child still runs";
  int admin = loopbackPort(w.childEnv("TARNWICK_ADMIN_URL"));
  EXPECT_GT(admin, 0);
  EXPECT_FALSE(listening(admin)) << "the service still listens";
  w.expectNothingLeft(run);
}

// An installation started by another user relaunches itself elevated
// through PowerShell. The relaunch is the command now, so the signal is its
// own: an interrupt reaches it from the terminal, a termination is passed on
// to it, and tw-cli waits for it to end and exits with its status.
TEST_P(SignalCleanup, TheElevatedRelaunchGetsTheSignalAndIsWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "tw-cli runs as another user here, which needs root";
  const stopSignal sig = GetParam();
  SignalWorld w;
  const std::string record = w.path("record");
  // Records the signal, takes a moment to end and records that it ended.
  const auto onSignal = [&](const char* name, int status) {
    return format("trap 'echo %s >> \"%s/signals\"; sleep 0.3; echo yes > \"%s/ended\"; exit %d' %s\n", name, record,
                  record, status, name);
  };
  w.write("bin/powershell",
          "#!/bin/sh\n" + onSignal("INT", 130) + onSignal("TERM", 143) + "echo $$ > \"" + record +
              "/started.new\"; mv \"" + record + "/started.new\" \"" + record + "/started\"\n" +
              "while :; do sleep 0.1; done\n",
          0755);
  constexpr uid_t nobody = 65534;
  std::error_code ec;
  ASSERT_EQ(::lchown(w.dir.path().c_str(), nobody, nobody), 0);
  for (const auto& e : fsys::recursive_directory_iterator(w.dir.path(), ec))
    ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0) << e.path();
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto run = w.stop({"service", "install", "--mode", "native", "--yes"}, w.env(),
                    [&] { return fs::exists(record + "/started"); }, sig, asNobody);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_TRUE(hasSuffix(run.err, format("tw-cli: TOOL_EXECUTION_FAILED: Windows UAC 安装 Tarnwick 失败: exit status %d\n",
                                        sig.exitStatus)))
      << run.err;
  EXPECT_EQ(w.record("signals"), sig.number == SIGINT ? "INT\n" : "TERM\n");
  EXPECT_EQ(w.record("ended"), "yes\n") << "tw-cli ended before the relaunch did";
  EXPECT_GE(run.afterSignal, 300ms);
  w.expectNothingLeft(run);
}

// A version file that the user names may be a FIFO: the installation waits
// for its writer, and the signal ends that wait; nothing is installed.
TEST_P(SignalCleanup, InstallWaitingOnAVersionFileFIFOEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "a native installation relaunches itself elevated unless run as root";
  const stopSignal sig = GetParam();
  SignalWorld w;
  const std::string fifo = w.path("out/version.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO opens for writing without waiting only while it has a reader:
  // ready once tw-cli has it open. The writer then stays, writing nothing.
  UniqueFd writer;
  auto opened = [&] {
    writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return writer.valid();
  };
  auto run = w.stop({"service", "install", "--mode", "native", "--yes", "--version-url", "file://" + fifo}, w.env(),
                    opened, sig);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_EQ(run.err, format("tw-cli: OPERATION_FAILED: service install interrupted by %s\n", sig.name));
  EXPECT_FALSE(fs::exists(w.path("Tarnwick/bin")));
  w.expectNothingLeft(run);
}

// The same installation chosen from the installer menu: the signal ends the
// wait for the version file, and nothing is installed or left.
TEST_P(SignalCleanup, InstallChosenFromTheMenuLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a native installation relaunches itself elevated unless run as root";
  const stopSignal sig = GetParam();
  SignalWorld w;
  const std::string fifo = w.path("out/version.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd writer;
  auto opened = [&] {
    writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return writer.valid();
  };
  w.write("out/choice", "1\n");
  const std::vector<std::string> choiceInput = {"/bin/sh", "-c", "exec 0<\"$0\"; exec \"$@\"", w.path("out/choice")};
  auto run = w.stop({"installer", "--version-url", "file://" + fifo}, w.env(), opened, sig, choiceInput);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_TRUE(contains(w.output(), "\u2714 请选择操作 (可输入序号或使用方向键): 1) 安装/更新 Tarnwick\n")) << w.output();
  EXPECT_TRUE(hasSuffix(run.err, format("tw-cli: OPERATION_FAILED: installer interrupted by %s\n", sig.name))) << run.err;
  EXPECT_FALSE(fs::exists(w.path("Tarnwick/bin")));
  w.expectNothingLeft(run);
}

// The installer menu with a pipe that stays open and idle as its standard
// input: the first signal ends the wait for the choice.
TEST_P(SignalCleanup, InstallerMenuOnAnIdlePipeEnds) {
  const stopSignal sig = GetParam();
  SignalWorld w;
  const std::string fifo = w.path("out/input");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, the pipe never ends and never has data.
  const std::vector<std::string> idleInput = {"/bin/sh", "-c", "exec 0<>\"$0\"; exec \"$@\"", fifo};
  auto waiting = [&] { return contains(w.output(), "Search: "); };
  auto run = w.stop({"installer"}, w.env(), waiting, sig, idleInput);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  const std::string cause = sig.number == SIGINT ? "interrupt" : "terminated";
  EXPECT_TRUE(hasSuffix(run.err, "tw-cli: OPERATION_FAILED: 读取选择失败: " + cause + "\n")) << run.err;
  w.expectNothingLeft(run);
}

// A line prompt on a terminal: Ctrl-C (or a termination) ends the read with
// the prompt's failure on a line of its own, and the shell's status for the
// signal.
TEST_P(SignalCleanup, LinePromptOnATerminalFailsOnALineOfItsOwn) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  const stopSignal sig = GetParam();
  SignalWorld w;
  w.write("run.sh", "echo $$ > '" + w.path("pid") + "'\n"
                    "HOME='" + w.path("home") + "' PROGRAMDATA='" + w.path("") + "' TMPDIR='" + w.path("tmp") +
                    "' LANG=C.UTF-8 exec '" + TW_CLI_BINARY + "' cache clean\n");
  // The shell around it outlives the terminal's interrupt to record the status.
  w.write("outer.sh", "trap true INT\n/bin/sh '" + w.path("run.sh") + "'\necho $? > '" + w.path("exit.tmp") + "'\nmv '" +
                          w.path("exit.tmp") + "' '" + w.path("exit") + "'\nsleep 60\n");
  test::TmuxSession tmux(w.dir);
  ASSERT_FALSE(tmux.start(w.path("outer.sh")));
  const std::string question = "确认清理 Tarnwick 缓存? (y/n) (默认: n):";
  std::string screen = tmux.waitFor([&](const std::string& s) { return contains(s, question); });
  ASSERT_TRUE(contains(screen, question)) << screen;
  std::this_thread::sleep_for(200ms);
  if (sig.number == SIGINT) {
    ASSERT_FALSE(tmux.keys({"C-c"}));
  } else {
    pid_t pid = std::atoi(textOfFile(w.path("pid")).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
  }
  EXPECT_TRUE(pollUntil([&] { return fs::exists(w.path("exit")); }));
  EXPECT_EQ(textOfFile(w.path("exit")), format("%d\n", sig.exitStatus));
  const std::string cause = sig.number == SIGINT ? "interrupt" : "terminated";
  const std::string failure = "tw-cli: OPERATION_FAILED: 读取 确认清理 Tarnwick 缓存? (y/n) 失败: " + cause;
  screen = tmux.waitFor([&](const std::string& s) { return contains(s, failure); });
  std::vector<std::string> lines = split(screen, "\n");
  size_t at = 0;
  while (at < lines.size() && !contains(lines[at], question)) ++at;
  ASSERT_LT(at + 1, lines.size()) << screen;
  EXPECT_EQ(lines[at + 1], failure) << screen;
  EXPECT_TRUE(w.tmpEntries().empty()) << join(w.tmpEntries(), ", ");
}

// Whether the service has been asked for a path that ends in `suffix`.
bool requested(const FakeService& svc, const std::string& suffix) {
  for (const auto& r : svc.requests())
    if (hasSuffix(r.path, suffix)) return true;
  return false;
}

// A free loopback port at the moment of asking.
// A port below the kernel's ephemeral range, free at the moment: a server
// of another test that binds port 0 is never given it between this check
// and the fake service's own bind.
int freeLoopbackPort() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below(20000, 32000);
  for (int tries = 0; tries < 100; ++tries) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port = below(pick);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd.get() >= 0 && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  return 0;
}

// A CONNECT proxy that sends every tunnel to one local port: how the
// release host reaches the fake release server.
constexpr const char* tunnelProxy = R"(import socket, sys, threading
target = int(sys.argv[1])
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(16)
print(srv.getsockname()[1], flush=True)
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data: break
            b.sendall(data)
    except OSError: pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
def serve(c):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = c.recv(4096)
        if not chunk: return
        head += chunk
    up = socket.create_connection(("127.0.0.1", target))
    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(up, c), daemon=True).start()
    pipe(c, up)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)";

// docker compose up with nothing installed: tw-cli downloads the service
// (a small fake service) and runs it for the command, compose up waits in
// the foreground. With `stallDownload` the executable's download stalls and
// the signal comes in the middle of it.
void composeUpWithTheTemporaryService(const stopSignal& sig, bool stallDownload) {
  const auto& certs = testing::testCertificates();
  ASSERT_TRUE(certs.error.empty()) << certs.error;
  SignalWorld w;
  const std::string releaseHost = "releases.tarnwick.example";

  // A certificate for the release host from the test CA.
  const std::string caDir = fs::dirName(certs.caFile);
  w.write("release/cert.ext", "subjectAltName=DNS:" + releaseHost + "\nextendedKeyUsage=serverAuth\n");
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes", "-keyout", w.path("release/key.pem"), "-out", w.path("release/cert.csr"),
                                 "-subj", "/CN=" + releaseHost},
        std::vector<std::string>{"openssl", "x509", "-req", "-in", w.path("release/cert.csr"), "-CA", certs.caFile,
                                 "-CAkey", caDir + "/ca.key", "-set_serial", "7", "-days", "2", "-out",
                                 w.path("release/cert.pem"), "-extfile", w.path("release/cert.ext")}}) {
    proc::Command cmd;
    cmd.name = step[0];
    cmd.args.assign(step.begin() + 1, step.end());
    cmd.input = proc::Command::Input::Null;
    cmd.out.mode = proc::Output::Mode::Null;
    cmd.err.mode = proc::Output::Mode::Null;
    ASSERT_FALSE(proc::run(Context::background().withTimeout(30s), cmd)) << step[1];
  }

  // The release's executable: the fake service on the ports service.json names.
  const int adminPort = freeLoopbackPort(), gatewayPort = freeLoopbackPort();
  ASSERT_GT(adminPort, 0);
  ASSERT_GT(gatewayPort, 0);
  w.write("Tarnwick/service.json", format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                          gatewayPort, adminPort));
  w.write("service.json.script", "{}");
  const std::string executable =
      "#!/bin/sh\nexec python3 " + std::string(TW_FIXTURES_DIR) + "/fake_tarnwick.py --script " +
      w.path("service.json.script") + " --log " + w.path("temporary.jsonl") + " --cert " + certs.certFile + " --key " +
      certs.keyFile + format(" --admin-port %d --gateway-port %d\n", adminPort, gatewayPort);
  w.write("release/OrbfenBooster-win.exe.amd64", executable);
  const std::string releaseScript =
      format(R"({"gateway": {"/bin/version.txt": {"body": "VERSION=1\nSHA256=%s\n"},)"
             R"( "/bin/OrbfenBooster-win.exe.amd64": {"body_file": "%s", "body_delay_ms": %d}}})",
             sha256Hex(executable), w.path("release/OrbfenBooster-win.exe.amd64"), stallDownload ? 60000 : 0);
  FakeService::Options releaseOptions;
  releaseOptions.script = releaseScript;
  releaseOptions.certFile = w.path("release/cert.pem");
  releaseOptions.keyFile = w.path("release/key.pem");
  FakeService release(releaseOptions);
  ASSERT_TRUE(release.ok()) << release.error();

  w.write("proxy.py", tunnelProxy);
  proc::Command proxyCmd;
  proxyCmd.name = "python3";
  proxyCmd.args = {w.path("proxy.py"), std::to_string(release.gatewayPort())};
  proxyCmd.input = proc::Command::Input::Null;
  UniqueFd proxyOut(::open(w.path("proxy.port").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  FdWriter proxyWriter(proxyOut.get());
  proxyCmd.out.mode = proc::Output::Mode::ToWriter;
  proxyCmd.out.writer = &proxyWriter;
  proxyCmd.err.mode = proc::Output::Mode::Null;
  auto proxy = proc::start(proxyCmd);
  ASSERT_TRUE(proxy) << proxy.error().text();
  ASSERT_TRUE(pollUntil([&] { return contains(textOfFile(w.path("proxy.port")), "\n"); }));
  const std::string proxyURL = "http://127.0.0.1:" + trimSpace(textOfFile(w.path("proxy.port")));

  // docker: the project's configuration, and an attached up that waits.
  const std::string record = w.path("record");
  w.write("bin/docker",
          "#!/bin/sh\n"
          "case \"$*\" in\n"
          "  'compose config --format json') echo '{\"services\": {\"web\": {\"image\": \"nginx\"}}}' ;;\n"
          "  'compose up')\n"
          "    trap 'exit 130' INT\n"
          "    trap 'exit 143' TERM\n"
          "    echo $$ > '" + record + "/started.new'; mv '" + record + "/started.new' '" + record + "/started'\n"
          "    while :; do sleep 0.1; done ;;\n"
          "esac\n"
          "exit 0\n",
          0755);

  auto ready = [&] {
    return stallDownload ? requested(release, "/bin/OrbfenBooster-win.exe.amd64") : fs::exists(record + "/started");
  };
  auto run = w.stop({"docker", "compose", "up"},
                    w.env({"HTTPS_PROXY=" + proxyURL, "https_proxy=" + proxyURL, "SSL_CERT_FILE=" + certs.caFile}),
                    ready, sig);
  proxy->signal(SIGKILL);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  if (stallDownload) {
    // Nothing more starts: no health check, no pull, no compose up.
    EXPECT_LT(run.afterSignal, 2s);
    EXPECT_TRUE(hasSuffix(run.err, format("tw-cli: OPERATION_FAILED: docker interrupted by %s\n", sig.name)))
        << run.err;
    EXPECT_FALSE(fs::exists(record + "/started"));
    EXPECT_FALSE(contains(run.err, "pulling")) << run.err;
    w.expectNothingLeft(run);
    return;
  }
  EXPECT_TRUE(hasSuffix(run.err, format("tw-cli: TOOL_EXECUTION_FAILED: exit status %d\n", sig.exitStatus))) << run.err;
  EXPECT_TRUE(contains(run.err, "正在临时下载并启动 Tarnwick")) << run.err;
  // The image came through the temporary service: it was ready.
  EXPECT_TRUE(contains(run.err, "tw-cli: pulling nginx:latest via ")) << run.err;
  EXPECT_FALSE(contains(run.err, "falling back")) << run.err;
  EXPECT_FALSE(listening(adminPort)) << "the temporary service still answers";
  EXPECT_FALSE(listening(gatewayPort)) << "the temporary service still answers";
  w.expectNothingLeft(run);
}

// The signal ends compose up; the temporary service is stopped, its ports
// closed and its directory removed, and tw-cli exits with compose's status.
TEST_P(SignalCleanup, ComposeUpStopsTheTemporaryService) { composeUpWithTheTemporaryService(GetParam(), false); }

// The signal ends the temporary service's download at once.
TEST_P(SignalCleanup, ComposeUpEndsInTheTemporaryServicesDownload) {
  composeUpWithTheTemporaryService(GetParam(), true);
}

// The WinGet operations with their in-process download stalled: the signal
// ends the download at once, native WinGet never installs, and tw-cli says
// which operation was interrupted and names the workspace it keeps, with the
// partial download in it.
TEST_P(SignalCleanup, WingetOperationsEndInTheirDownloadNamingTheWorkspace) {
  const stopSignal sig = GetParam();
  struct Case {
    std::string operation;  // after "winget", as the message names it
    std::vector<std::string> words;
    std::string stalled;  // the request that stalls
  };
  std::vector<Case> cases = {
      {"source update", {"source", "update", "--name", "winget"}, "/cache/source2.msix"},
      {"download", {}, ""},
      {"install", test::PreparedWorld::installWords(), ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.operation);
    SignalWorld w;
    test::PreparedWorld winget;
    test::Installer app;
    app.bodyDelayMs = 60000;
    if (c.operation == "source update") {
      winget.svc = std::make_unique<FakeService>("{}");
      ASSERT_TRUE(winget.svc->ok()) << winget.svc->error();
      ASSERT_TRUE(winget.svc->setScript(replaceAll(R"({"admin": {
          "POST /api/skeinroute/plan": {"json": {"supported": true, "ready": true, "strategy": "race", "candidates": [
            {"type": "origin", "url": "ORIGIN/cache/source2.msix"}, {"type": "admin_proxy", "url": "/proxy/source2.msix"}]}},
          "/cache/source2.msix": {"body": "partial", "body_delay_ms": 60000},
          "/proxy/source2.msix": {"status": 503}}})",
                                                    "ORIGIN", winget.svc->adminURL())));
    } else {
      winget.serve({app});
      winget.script({test::selecting({app})});
      c.stalled = "/" + app.name;
      if (c.words.empty()) {
        c.words = {"download"};
        c.words.insert(c.words.end(), test::kPinned.begin(), test::kPinned.end());
        c.words.insert(c.words.end(), {"--download-directory", winget.dir.file("out/new")});
      }
    }
    std::vector<std::string> args = {"winget"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto run = w.stop(args, withVariable(winget.environment(), "TMPDIR", w.path("tmp")),
                      [&] { return requested(*winget.svc, c.stalled); }, sig);
    EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
    EXPECT_LT(run.afterSignal, 2s);
    std::vector<std::string> kept = winget.workspaces();
    ASSERT_EQ(kept.size(), 1u) << run.err;
    EXPECT_TRUE(hasSuffix(run.err, format("tw-cli: OPERATION_FAILED: winget %s interrupted by %s; "
                                          "private diagnostic workspace: %s\n",
                                          c.operation, sig.name, kept[0])))
        << run.err;
    // The partial download stays in it for diagnosis.
    EXPECT_FALSE(fsys::is_empty(kept[0])) << kept[0];
    for (const std::string& call : winget.calls()) EXPECT_FALSE(hasPrefix(call, "install ")) << call;
    w.expectNothingLeft(run);
  }
}

// The same operations interrupted while a native child outlives the signal
// (it ignores it and ends as usual half a second later): nothing starts
// after that child, and tw-cli still says which operation was interrupted
// and names the workspace it keeps.
TEST_P(SignalCleanup, WingetOperationsInANativeChildThatOutlivesTheSignalNameTheWorkspace) {
  const stopSignal sig = GetParam();
  // The native child that outlives it: the source refresh script, or the
  // first native download run.
  for (const std::string operation : {"source update", "download", "install"}) {
    SCOPED_TRACE(operation);
    SignalWorld w;
    test::PreparedWorld winget;
    std::vector<std::string> args = {"winget"};
    if (operation == "source update") {
      winget.svc = std::make_unique<FakeService>("{}");
      ASSERT_TRUE(winget.svc->ok()) << winget.svc->error();
      ASSERT_TRUE(winget.svc->setScript(replaceAll(R"({"admin": {
          "POST /api/skeinroute/plan": {"json": {"supported": true, "ready": true, "strategy": "race", "candidates": [
            {"type": "origin", "url": "ORIGIN/cache/source2.msix"}, {"type": "admin_proxy", "url": "/proxy/source2.msix"}]}},
          "/cache/source2.msix": {"body": "source package"},
          "/proxy/source2.msix": {"status": 503}}})",
                                                    "ORIGIN", winget.svc->adminURL())));
      args.insert(args.end(), {"source", "update", "--name", "winget"});
    } else {
      test::Installer app;
      winget.serve({app});
      winget.script({test::selecting({app})});
      if (operation == "install") {
        for (const std::string& word : test::PreparedWorld::installWords()) args.push_back(word);
      } else {
        args.push_back("download");
        args.insert(args.end(), test::kPinned.begin(), test::kPinned.end());
        args.insert(args.end(), {"--download-directory", winget.dir.file("out/new")});
      }
    }
    const std::string outlived = w.path("record/outlived");
    auto env = withVariable(winget.environment({"FAKE_NATIVE_OUTLIVE=" + outlived}), "TMPDIR", w.path("tmp"));
    auto run = w.stop(args, env, [&] { return fs::exists(outlived); }, sig);
    EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
    std::vector<std::string> kept = winget.workspaces();
    ASSERT_EQ(kept.size(), 1u) << run.err;
    EXPECT_TRUE(hasSuffix(run.err, format("tw-cli: OPERATION_FAILED: winget %s interrupted by %s; "
                                          "private diagnostic workspace: %s\n",
                                          operation, sig.name, kept[0])))
        << run.err;
    if (operation != "source update") {
      EXPECT_EQ(winget.downloadRuns(), 1u) << "a native run started after the signal";
    }
    for (const std::string& call : winget.calls()) EXPECT_FALSE(hasPrefix(call, "install ")) << call;
    w.expectNothingLeft(run);
  }
}

// A native service installation whose release stalls in its download: the
// signal ends it at once, nothing is installed and no partial release stays.
TEST_P(SignalCleanup, NativeServiceInstallEndsInTheReleaseDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "a native installation of a non-root user relaunches through PowerShell";
  const stopSignal sig = GetParam();
  const std::string binary = "#!/bin/sh\nexit 0\n";
  FakeService release(format(R"({"admin": {"/rel/version.txt": {"body": "VERSION=2.0.0\nSHA256=%s\n"},)"
                             R"( "/rel/OrbfenBooster-win.exe.amd64": {"body_size": 65536, "body_delay_ms": 60000}}})",
                             sha256Hex(binary)));
  ASSERT_TRUE(release.ok()) << release.error();
  SignalWorld w;
  auto run = w.stop({"service", "install", "--mode", "native", "--yes", "--version-url",
                     release.adminURL() + "/rel/version.txt"},
                    w.env(), [&] { return requested(release, "/rel/OrbfenBooster-win.exe.amd64"); }, sig);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_LT(run.afterSignal, 2s);
  EXPECT_TRUE(contains(run.err, format("tw-cli: OPERATION_FAILED: service install interrupted by %s\n", sig.name)))
      << run.err;
  EXPECT_FALSE(fs::exists(w.path("Tarnwick/bin/tarnwick.exe")));
  EXPECT_FALSE(fs::exists(w.path("Tarnwick/service.json")));
  w.expectNothingLeft(run);
}

// A native installation from a local version file copies and hashes the
// release beside it: with a release of 2 GiB the signal ends the copy (or
// the hash) within a block, and no copy stays.
TEST_P(SignalCleanup, NativeServiceInstallEndsInTheLocalReleasesCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a native installation of a non-root user relaunches through PowerShell";
  const stopSignal sig = GetParam();
  SignalWorld w;
  w.write("release/version.txt", "VERSION=2.0.0\nSHA256=" + std::string(64, '0') + "\n");
  const std::string release = w.path("release/OrbfenBooster-win.exe.amd64");
  {
    UniqueFd fd(::open(release.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), off_t(2) << 30), 0);  // sparse: nothing is written
  }
  auto run = w.stop({"service", "install", "--mode", "native", "--yes", "--version-url", w.path("release/version.txt")},
                    w.env(), [&] { return !w.tmpEntries().empty(); }, sig);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_LT(run.afterSignal, 1s);
  EXPECT_TRUE(contains(run.err, format("tw-cli: OPERATION_FAILED: service install interrupted by %s\n", sig.name)))
      << run.err;
  EXPECT_FALSE(fs::exists(w.path("Tarnwick/bin/tarnwick.exe")));
  w.expectNothingLeft(run);
}

// Native Scoop in the foreground: it is handed the signal (never killed),
// ends its own child and exits; tw-cli waits for it, removes the private
// configuration and exits with the signal's status.
TEST_P(SignalCleanup, NativeScoopIsHandedTheSignal) {
  const stopSignal sig = GetParam();
  SignalWorld w;
  const std::string manifest = R"({"version": "1.0", "bin": "app.exe"})";
  w.write("scoop/buckets/main/bucket/app.json", manifest);
  w.write("plan.json", json::encode(test::scoopFixturePlan(
                           {"install", "https://example.com/app.zip", w.path("scoop"),
                            w.path("scoop/buckets/main/bucket/app.json"), manifest, w.path("scoop/cache/app.zip"),
                            std::string(64, 'a'), std::string(40, 'c')})) +
                           "\n");
  for (const char* name : {"powershell.exe", "scoop"})
    ASSERT_EQ(::symlink(TW_FIXTURES_DIR "/fake_scoop_tools.py", w.path(std::string("bin/") + name).c_str()), 0);
  const std::string record = w.path("record");
  auto run = w.stop({"scoop", "install", "--policy", "none", "main/app"},
                    w.env({"FAKE_SCOOP_LOG=" + w.path("tools.log"), "FAKE_PLAN=" + w.path("plan.json"),
                           "FAKE_SCOOP_ROOT=" + w.path("scoop"), "FAKE_SCOOP_WAIT=" + record}),
                    [&] { return fs::exists(record + "/started"); }, sig);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_EQ(w.record("signal"), sig.name);
  pid_t child = std::atoi(w.record("child").c_str());
  EXPECT_GT(child, 0);
  EXPECT_NE(::kill(child, 0), 0) << "Scoop's child still runs";
  EXPECT_TRUE(contains(run.err, "tw-cli: OPERATION_FAILED: ")) << run.err;
  EXPECT_FALSE(contains(run.err, "SCOOP_")) << run.err;
  w.expectNothingLeft(run);
}

// scoop bootstrap with its archive stalled: the interruption is reported as
// every other, with no code that names a failure the user did not have.
TEST_P(SignalCleanup, ScoopBootstrapIsReportedAsInterrupted) {
  const stopSignal sig = GetParam();
  SignalWorld w;
  auto artifact = [](const std::string& role, const std::string& repo, char commit) {
    const std::string body = role + " archive bytes\n";
    return format(R"({"role": "%s", "repository": "%s", "commit": "%s", "url": "https://github.com/%s/archive/%s.zip",)"
                  R"( "sha256": "%s", "size": %d})",
                  role, repo, std::string(40, commit), repo, std::string(40, commit), sha256Hex(body),
                  static_cast<long long>(body.size()));
  };
  w.write("bootstrap.json", R"({"schema_version": 1, "operation": "scoop-bootstrap", "required_capabilities": )"
                            R"(["download-gateway.v1", "route.github-archive.v1"], "artifacts": [)" +
                                artifact("core", "ScoopInstaller/Scoop", 'a') + ", " +
                                artifact("main", "ScoopInstaller/Main", 'b') + "]}");
  FakeService svc(R"({"admin": {"/api/v1/capabilities": {"json": {"schema_version": 1, "service": {"version": "1.2.3",)"
                  R"( "commit": ")" + std::string(40, 'f') + R"(", "build_number": "42"}, "capabilities":)"
                  R"( ["download-gateway.v1", "route.github-archive.v1"]}},)"
                  R"( "/api/skeinroute/plan": {"json": {"supported": true, "ready": true,)"
                  R"( "strategy": "accelerated", "candidates": [{"type": "admin_proxy", "url": "/proxy/archive"}],)"
                  R"( "reason": "test"}}, "/proxy/archive": {"body_size": 4096, "body_delay_ms": 60000}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  auto run = w.stop({"scoop", "bootstrap", "--plan", w.path("bootstrap.json"), "--staging", w.path("out/stage"),
                     "--receipt", w.path("out/receipt.json"), "--require-accelerated", "--admin-url",
                     svc.adminURL()},
                    w.env(), [&] { return requested(svc, "/proxy/archive"); }, sig);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_EQ(run.err, format("tw-cli: OPERATION_FAILED: scoop bootstrap interrupted by %s\n", sig.name));
  EXPECT_TRUE(fsys::is_empty(w.path("out")));
  w.expectNothingLeft(run);
}

// auth login waiting for the scan: the signal ends the wait at once.
TEST_P(SignalCleanup, AuthLoginEndsItsWaitForTheScan) {
  const stopSignal sig = GetParam();
  FakeService svc(R"({"admin": {"POST /api/tw-ctl/webchat/auth-qrcode": {"json": {"session_id": "s",)"
                  R"( "expire_seconds": 60, "qrcode_content": "q-1"}}, "POST /api/tw-ctl/webchat/auth": {"json": {}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  SignalWorld w;
  auto run = w.stop({"auth", "login", "--admin-url", svc.adminURL(), "--interval", "50ms"}, w.env(),
                    [&] { return requested(svc, "/api/tw-ctl/webchat/auth"); }, sig);
  EXPECT_EQ(run.exitCode, sig.exitStatus) << run.err;
  EXPECT_LT(run.afterSignal, 2s);
  EXPECT_EQ(run.err, format("tw-cli: OPERATION_FAILED: auth login interrupted by %s\n", sig.name));
  w.expectNothingLeft(run);
}

}  // namespace
}  // namespace tw
