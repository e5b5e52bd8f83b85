// `tw-cli runtime exec` and its watchdog, run as processes against a stand-in
// service executable (a shell script that answers --version and then runs
// the fake service on the ports it is given).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "app/scoop/runtime_watchdog.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"
#include "app/core/command_display.h"
#include "support/cli_runner.h"
#include "support/other_user.h"
#include "support/sanitizers.h"
#include "support/real_programs.h"
#include "support/sleeper.h"
#include "support/tmux_session.h"
#include "support/watchdog_wait.h"

namespace tw {
namespace {

namespace fsys = std::filesystem;
using testing::detail::readFile;
using testing::detail::writeFile;

constexpr const char* versionLine = "1.2.3 commit=abc1234 build-number=42";

// Unmounts a file system mounted by a test when it goes.
class ScopedUnmount {
 public:
  explicit ScopedUnmount(std::string path) : path_(std::move(path)) {}
  ~ScopedUnmount() { (void)::umount2(path_.c_str(), MNT_DETACH); }
  ScopedUnmount(const ScopedUnmount&) = delete;
  ScopedUnmount& operator=(const ScopedUnmount&) = delete;

 private:
  std::string path_;
};

class RuntimeExec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(work.path().empty());
    const auto& certs = testing::testCertificates();
    ASSERT_TRUE(certs.error.empty()) << certs.error;
    tmp = work.file("tmp");
    fsys::create_directory(tmp);
    writeFile(work.file("script.json"), "{}");
    writeService(service(), "");
    writeIdentity(R"("required_capabilities": ["route.npm.v1", " download-gateway.v1 "])");
  }

  std::string service() const { return work.file("tarnwick"); }
  std::string identity() const { return work.file("identity.json"); }
  // The empty file the stand-in creates when it is run for its version line.
  std::string versionRuns() const { return work.file("version-runs"); }

  // The stand-in service; `beforeStart` runs after the version check.
  void writeService(const std::string& path, const std::string& beforeStart) {
    const auto& certs = testing::testCertificates();
    writeFile(path, "#!/bin/sh\n"
                    "if [ \"$1\" = --version ]; then : > '" + versionRuns() + "'; echo '" +
                        std::string(versionLine) + "'; exit 0; fi\n" +
                        beforeStart + "\nexec python3 " + TW_FIXTURES_DIR + "/fake_tarnwick.py --script " +
                        work.file("script.json") + " --log " + work.file("requests.jsonl") + " --cert " +
                        certs.certFile + " --key " + certs.keyFile + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
  }

  // The identity of the stand-in, its digest in upper case (which is accepted).
  void writeIdentity(const std::string& extra, const std::string& version = "1.2.3") {
    std::string digest = toUpper(sha256Hex(readFile(service())));
    writeFile(identity(), R"({"schema_version": 1, "version": ")" + version +
                              R"(", "commit": "abc1234", "build_number": "42", "sha256": ")" + digest + "\"" +
                              (extra.empty() ? "" : ", " + extra) + "}\n");
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = proc::environment();
    e.push_back("TMPDIR=" + tmp);
    for (auto& x : extra) e.push_back(std::move(x));
    return e;
  }

  std::vector<std::string> execArgs(std::vector<std::string> child, std::vector<std::string> flags = {}) const {
    std::vector<std::string> args = {"runtime", "exec", "--service-binary", service(), "--identity", identity()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--");
    args.insert(args.end(), child.begin(), child.end());
    return args;
  }

  // Nothing of any runtime is left in the private temporary directory.
  void expectNoResidue() const {
    std::vector<std::string> left;
    for (const auto& entry : fsys::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left behind: " << join(left, ", ");
  }

  // Starts tw-cli with `args`, its standard error going to work.file("stderr").
  Expected<proc::Child> startRecordedRun(const std::vector<std::string>& args) const {
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = args;
    cmd.env = env();
    cmd.input = proc::Command::Input::Null;
    UniqueFd errFile(::open(work.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!errFile.valid()) return newError("open " + work.file("stderr") + ": " + std::strerror(errno));
    // A writer with a descriptor is handed to the child itself.
    FdWriter errWriter(errFile.get());
    cmd.out.mode = proc::Output::Mode::Null;
    cmd.err.mode = proc::Output::Mode::ToWriter;
    cmd.err.writer = &errWriter;
    return proc::start(cmd);
  }

  static bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }

  testing::TempDir work;
  std::string tmp;
};

TEST_F(RuntimeExec, JSONReceiptAndTheChildsEnvironment) {
  const std::string envFile = work.file("child-env");
  auto run = test::runCLI(
      execArgs({"sh", "-c",
                "echo child-out; echo child-err >&2; env | grep '^TARNWICK_' | sort > " + envFile +
                    "; test -f \"$TARNWICK_RUNTIME_DIR/tarnwick.log\" && test -d \"$TARNWICK_RUNTIME_DIR/cache\" && "
                    "echo layout-ok >> " + envFile},
               {"--require-capability", "route.pypi.v1", "--json"}),
      env({"TARNWICK_ADMIN_URL=http://127.0.0.1:1", "TARNWICK_TLS_ADDRESS=elsewhere:1", "TARNWICK_RUNTIME_DIR=/x"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("child-out\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("child-err\n"), std::string::npos) << run.err;

  auto receipt = json::parse(run.out);
  ASSERT_TRUE(receipt) << run.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : receipt->members()) keys.push_back(k);
  EXPECT_EQ(join(keys, ","),
            "schema_version,status,ephemeral,service,capabilities,admin_url,tls_address,child_exit_code,cleanup");
  EXPECT_EQ(receipt->find("status")->asString(), "passed");
  EXPECT_EQ(receipt->find("cleanup")->asString(), "complete");
  EXPECT_EQ(receipt->find("child_exit_code")->asInt(), 0);
  EXPECT_EQ(json::encode(*receipt->find("service")), R"({"version":"1.2.3","commit":"abc1234","build_number":"42"})");
  EXPECT_EQ(receipt->find("capabilities")->items().front().asString(), "download-gateway.v1");
  EXPECT_EQ(run.out.back(), '\n');

  const std::string adminURL = receipt->find("admin_url")->asString();
  const std::string tlsAddress = receipt->find("tls_address")->asString();
  ASSERT_TRUE(hasPrefix(adminURL, "http://127.0.0.1:")) << adminURL;
  ASSERT_TRUE(hasPrefix(tlsAddress, "127.0.0.1:")) << tlsAddress;
  auto lines = split(trimSpace(readFile(envFile)), "\n");
  ASSERT_EQ(lines.size(), 4u) << readFile(envFile);
  EXPECT_EQ(lines[0], "TARNWICK_ADMIN_URL=" + adminURL);
  EXPECT_TRUE(hasPrefix(lines[1], "TARNWICK_RUNTIME_DIR=" + tmp + "/tw-cli-runtime-")) << lines[1];
  EXPECT_EQ(lines[2], "TARNWICK_TLS_ADDRESS=" + tlsAddress);
  EXPECT_EQ(lines[3], "layout-ok");
  expectNoResidue();

  // The service was started on the announced ports with its cache in the runtime directory.
  auto log = readFile(work.file("requests.jsonl"));
  EXPECT_NE(log.find("/api/v1/capabilities"), std::string::npos);
}

TEST_F(RuntimeExec, FailingChildPassesItsExitStatusAndPrintsNoReceipt) {
  auto run = test::runCLI(execArgs({"sh", "-c", "echo out; exit 7"}, {"--json"}), env());
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("\"SCOOP_NATIVE_FAILED\""), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("runtime child exited with code 7"), std::string::npos) << run.err;
  expectNoResidue();

  // Text mode: the child's output reaches standard output.
  run = test::runCLI(execArgs({"sh", "-c", "echo out; exit 3"}), env());
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.out, "out\n");
  EXPECT_NE(run.err.find("SCOOP_NATIVE_FAILED: runtime child exited with code 3"), std::string::npos) << run.err;
  expectNoResidue();
}

TEST_F(RuntimeExec, IdentityFileAndExecutableMismatches) {
  std::string digest = sha256Hex(readFile(service()));
  fsys::create_symlink(service(), work.file("link"));
  // Only an executable whose digest matches is run, for its version line.
  struct Case {
    std::string identity;
    std::string binary;
    std::string message;
    bool versionRead = false;
  } cases[] = {
      {R"({"schema_version":1,"version":"1.2.3","commit":"abc1234","build_number":"42","sha256":")" + digest +
           R"(","extra":1})",
       "", "invalid runtime identity: json: unknown field \"extra\""},
      {R"({"schema_version":1,"version":"1.2.3","commit":"abc1234","build_number":"42","sha256":")" + digest +
           R"("} {})",
       "", "runtime identity contains trailing JSON"},
      {R"({"schema_version":2,"version":"1.2.3","commit":"abc1234","build_number":"42","sha256":")" + digest + "\"}",
       "", "runtime identity is incomplete"},
      {R"({"schema_version":1,"version":"1.2.3","commit":"abc1234","build_number":"42","sha256":"abc"})", "",
       "runtime identity is incomplete"},
      {R"({"schema_version":1,"version":"1.2.3","commit":"abc1234","build_number":"42","sha256":")" +
           std::string(64, 'a') + "\"}",
       "", "runtime binary SHA256 mismatch"},
      {R"({"schema_version":1,"version":"1.2.4","commit":"abc1234","build_number":"42","sha256":")" + digest + "\"}",
       "", "runtime version \"1.2.3 commit=abc1234 build-number=42\" does not match \"1.2.4 commit=abc1234 build-number=42\"",
       true},
      {R"({"schema_version":1,"version":"1.2.3","commit":"abc1234","build_number":"42","sha256":")" + digest + "\"}",
       work.file("link"), "runtime binary must be an existing regular file"},
      {"", "", "read runtime identity: open " + work.file("missing.json") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    std::string idPath = identity();
    if (c.identity.empty()) idPath = work.file("missing.json");
    else writeFile(idPath, c.identity);
    fsys::remove(versionRuns());
    auto run = test::runCLI({"runtime", "exec", "--service-binary", c.binary.empty() ? service() : c.binary,
                             "--identity", idPath, "--", "true"},
                            env());
    EXPECT_EQ(run.exitCode, 1) << c.message;
    EXPECT_EQ(run.err, "tw-cli: SCOOP_RUNTIME_IDENTITY_MISMATCH: " + c.message + "\n");
    EXPECT_EQ(fsys::exists(versionRuns()), c.versionRead) << c.message;
    expectNoResidue();
  }
}

// The executable passes verification in place; writing its private copy
// then fails for lack of room. That is a start failure carrying the file
// system's reason, not a verdict on the executable, and the runtime
// directory is still removed. Each row fills the temporary directory in its
// own way: a file size limit of 0 (writes fail with EFBIG), or a small tmpfs
// filled up (ENOSPC), which needs the right to mount.
// A ThreadSanitizer build of tw-cli dies of SIGXFSZ before main under a file
// size limit of 0 (its runtime writes a file as it starts): that row cannot
// run there.

TEST_F(RuntimeExec, CopyThatCannotBeWrittenIsAStartFailure) {
  struct Case {
    const char* name;
    bool fullTmpfs;
    std::string reason;
  };
  const Case cases[] = {
      {"file size limit", false, "file too large"},
      {"full tmpfs", true, "no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpDir = tmp;
    std::string launch = "exec \"$0\" \"$@\"";
    std::optional<ScopedUnmount> unmount;
    if (c.fullTmpfs) {
      tmpDir = work.file("full");
      fsys::create_directory(tmpDir);
      if (::mount("tmpfs", tmpDir.c_str(), "tmpfs", 0, "size=16k") != 0) {
        std::cout << "skipped \"" << c.name << "\": cannot mount a tmpfs here: " << std::strerror(errno) << "\n";
        continue;
      }
      unmount.emplace(tmpDir);
      // Fill it up; the last write fails for lack of space.
      std::string block(4096, 'x');
      for (int i = 0; i < 64 && testing::detail::writeFile(tmpDir + "/filler" + std::to_string(i), block); ++i) {
      }
    } else {
      if (test::underThreadSanitizer) {
        std::cout << "skipped \"" << c.name << "\": a ThreadSanitizer program cannot start under a file size limit of 0\n";
        continue;
      }
      launch = "ulimit -f 0 && " + launch;
    }
    std::vector<std::string> args = {"-c", launch, TW_CLI_BINARY};
    for (const std::string& word : execArgs({"true"})) args.push_back(word);
    std::vector<std::string> environment = proc::environment();
    environment.push_back("TMPDIR=" + tmpDir);
    auto run = test::runProgramIn(work.path(), "/bin/sh", args, environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(hasPrefix(run.err, "tw-cli: SCOOP_RUNTIME_START_FAILED: write " + tmpDir + "/tw-cli-runtime-")) << run.err;
    EXPECT_TRUE(hasSuffix(run.err, "/bin/tarnwick: " + c.reason + "\n")) << run.err;
    std::vector<std::string> left;
    for (const auto& entry : fsys::directory_iterator(tmpDir)) {
      if (!hasPrefix(entry.path().filename().string(), "filler")) left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << "left behind: " << join(left, ", ");
  }
}

TEST_F(RuntimeExec, RunningServiceMustMatchAndOfferTheCapabilities) {
  // A running copy that reports another commit.
  writeFile(work.file("script.json"),
            R"({"admin": {"/api/v1/capabilities": {"json": {"schema_version": 1, "service": {"version": "1.2.3",)"
            R"( "commit": "other", "build_number": "42"}, "capabilities": []}}}})");
  auto run = test::runCLI(execArgs({"true"}), env());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "tw-cli: SCOOP_RUNTIME_IDENTITY_MISMATCH: running Tarnwick identity does not match the verified binary\n");
  expectNoResidue();

  // Names from the identity file and the command line, sorted.
  writeFile(work.file("script.json"), "{}");
  writeIdentity(R"("required_capabilities": ["route.zzz.v1", "route.npm.v1"])");
  run = test::runCLI(execArgs({"true"}, {"--require-capability", "route.aaa.v1"}), env());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "tw-cli: SCOOP_CAPABILITY_MISSING: temporary Tarnwick lacks capabilities: route.aaa.v1, route.zzz.v1\n");
  expectNoResidue();
}

TEST_F(RuntimeExec, ReadinessRetriesSlowAndFailingAnswers) {
  // A request that takes longer than a second is given up; then a 503 and
  // a body that is no capability document; then the real answer.
  writeFile(work.file("script.json"),
            R"({"admin": {"/api/v1/capabilities": [{"delay_ms": 1500, "status": 503}, {"status": 503},)"
            R"( {"body": "not json"}, {"json": {"schema_version": 1, "extra": true, "service": {"version": "1.2.3",)"
            R"( "commit": "abc1234", "build_number": "42"}, "capabilities": []}}]}})");
  writeIdentity("");
  auto started = std::chrono::steady_clock::now();
  auto run = test::runCLI(execArgs({"true"}, {"--json"}), env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto receipt = json::parse(run.out);
  ASSERT_TRUE(receipt) << run.out;
  EXPECT_EQ(json::encode(*receipt->find("capabilities")), "[]");
  EXPECT_EQ(receipt->find("child_exit_code")->asInt(), 0);
  expectNoResidue();
}

TEST_F(RuntimeExec, ServiceThatExitsBeforeReadiness) {
  struct Case {
    int status;
    int exitCode;  // tw-cli's
  } cases[] = {{4, 4}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    writeService(service(), "exit " + std::to_string(c.status));
    writeIdentity("");
    auto run = test::runCLI(execArgs({"true"}), env());
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, format("tw-cli: SCOOP_RUNTIME_START_FAILED: temporary Tarnwick exited before readiness: exit "
                              "status %d\n",
                              c.status));
    expectNoResidue();
  }
}

// The child may only meet the service's own gateway: one bound 3 s after
// the admin API answers is waited for, and the child finds it listening.
TEST_F(RuntimeExec, AGatewayBoundLateIsWaitedFor) {
  writeService(service(), "set -- \"$@\" --gateway-delay-ms 3000");
  writeIdentity(R"("required_capabilities": ["route.npm.v1"])");
  const std::string reached = work.file("reached");
  auto run = test::runCLI(execArgs({"python3", "-c",
                                    "import os, socket\n"
                                    "host, port = os.environ['TARNWICK_TLS_ADDRESS'].rsplit(':', 1)\n"
                                    "socket.create_connection((host, int(port)), 5).close()\n"
                                    "open('" + reached + "', 'w').close()\n"},
                                   {"--json"}),
                          env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fsys::exists(reached));
  EXPECT_NE(run.out.find("\"cleanup\": \"complete\""), std::string::npos) << run.out;
  expectNoResidue();
}

// A gateway that never comes ends the run when the readiness budget does,
// before the child starts.
TEST_F(RuntimeExec, AGatewayNeverBoundEndsTheRunAtTheReadinessLimit) {
  const std::string args = work.file("service.args");
  writeService(service(), "echo \"$@\" > " + args + "; set -- \"$@\" --gateway-delay-ms 600000");
  writeIdentity(R"("required_capabilities": ["route.npm.v1"])");
  const std::string childRan = work.file("child-ran");
  const auto start = std::chrono::steady_clock::now();
  auto run = test::runCLI(execArgs({"touch", childRan}), env());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.exitCode, 1);
  const std::string words = readFile(args);
  const size_t at = words.find("-localAddr=127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << words;
  const int port = std::stoi(words.substr(at + std::strlen("-localAddr=127.0.0.1:")));
  EXPECT_EQ(run.err, format("tw-cli: SCOOP_RUNTIME_PORT_UNAVAILABLE: temporary Tarnwick did not listen on its gateway "
                            "port 127.0.0.1:%d: context deadline exceeded\n",
                            port));
  EXPECT_GE(took, 19.0);
  EXPECT_LT(took, 40.0);
  EXPECT_FALSE(fsys::exists(childRan));
  expectNoResidue();
}

// A service that daemonises: its listener runs in a grandchild in a session
// of its own, which has left the service's process group and line of
// descent. That grandchild is the service's; and whatever the run's end,
// nothing of it runs once tw-cli has exited.
TEST_F(RuntimeExec, WhatTheServiceDaemonisedIsItsAndIsStopped) {
  const std::string daemonPID = work.file("daemon.pid");
  struct Case {
    std::string name, leader;  // what the started process does once the daemon is off
    int exitCode;
    std::string err;
  } cases[] = {
      {"the started process stays", "exec sleep 120", 0, ""},
      {"the started process exits", "exit 0", 1,
       "tw-cli: SCOOP_RUNTIME_START_FAILED: temporary Tarnwick exited before readiness: exit status 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove(daemonPID);
    // The leader goes on once the daemon has said who it is; the daemon
    // pauses before it serves, so the leader's end comes first.
    writeService(service(), "if [ -z \"$TW_DAEMON\" ]; then ( TW_DAEMON=1 setsid /bin/sh \"$0\" \"$@\" & ); "
                            "i=0; while [ ! -e " + daemonPID + " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; " +
                                c.leader + "; fi; echo $$ > " + daemonPID + ".new; mv " + daemonPID + ".new " +
                                daemonPID + "; sleep 0.5; set -- \"$@\" --outlive-parent --max-seconds 120");
    writeIdentity(R"("required_capabilities": ["route.npm.v1"])");
    auto run = test::runCLI(execArgs({"true"}), env());
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.err, c.err);
    ASSERT_TRUE(waitUntil([&] { return fsys::exists(daemonPID); }, std::chrono::seconds(5)));
    const pid_t pid = std::stoi(readFile(daemonPID));
    EXPECT_TRUE(test::processEnded(pid)) << "the daemon outlived tw-cli";
    if (!test::processEnded(pid)) ::kill(pid, SIGKILL);
    expectNoResidue();
  }
}

// Starts `tw-cli runtime exec` with a child that records its pid and sleeps.
proc::Child startSleepingRun(const RuntimeExec& t, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  proc::Command cmd;
  cmd.name = TW_CLI_BINARY;
  cmd.args = args;
  cmd.env = env;
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Null;
  cmd.err.mode = proc::Output::Mode::Null;
  auto child = proc::start(cmd);
  EXPECT_TRUE(child) << child.error().text();
  return child ? std::move(*child) : proc::Child();
}

TEST_F(RuntimeExec, InterruptStopsTheChildAndTheService) {
  const std::string pidFile = work.file("child.pid");
  auto owner = startSleepingRun(*this, execArgs({"sh", "-c", "echo $$ > " + pidFile + ".new; mv " + pidFile +
                                                                 ".new " + pidFile + "; exec sleep 30"}),
                                env());
  ASSERT_TRUE(waitUntil([&] { return fsys::exists(pidFile); }, std::chrono::seconds(20)));
  pid_t childPID = std::stoi(readFile(pidFile));
  owner.signal(SIGINT);
  Error status = owner.wait(Context::background().withTimeout(std::chrono::seconds(20)));
  ASSERT_TRUE(status);
  EXPECT_EQ(status.text(), "exit status 130");
  EXPECT_NE(::kill(childPID, 0), 0) << "the child still runs";
  expectNoResidue();
}

// On a terminal, with standard input from /dev/null, a child that asks on
// the terminal and answers there under `stty tostop` runs in the
// terminal's foreground job with tw-cli: whether it needs the terminal is
// decided from the controlling terminal, not from standard input, so the
// terminal never stops it as a background job while tw-cli waits.
TEST_F(RuntimeExec, AChildThatUsesTheTerminalIsInItsForegroundWhateverStandardInputIs) {
  if (!proc::lookPath("tmux")) GTEST_SKIP() << test::installedProgramMissing("tmux");
  const std::string child = "printf 'say: ' >/dev/tty; read line </dev/tty; echo \"heard $line\" >/dev/tty";
  // tmux starts the pane's shell with the terminal's stop signals ignored,
  // which no shell can undo: tw-cli gets them at their default, as from a
  // login shell.
  std::string words = "python3 -c 'import os, signal, sys; signal.signal(signal.SIGTTIN, signal.SIG_DFL); "
                      "signal.signal(signal.SIGTTOU, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' " +
                      shellQuote(TW_CLI_BINARY);
  for (const std::string& word : execArgs({"sh", "-c", child})) words += " " + shellQuote(word);
  writeFile(work.file("run.sh"), "stty tostop\nTMPDIR='" + tmp + "' " + words + " </dev/null 2>'" +
                                     work.file("stderr") + "'\necho \"exit=$?\"\nsleep 60\n");
  test::TmuxSession tmux(work);
  ASSERT_FALSE(tmux.start(work.file("run.sh")));
  std::string s = tmux.waitFor([](const std::string& s) { return contains(s, "say:"); });
  ASSERT_TRUE(contains(s, "say:")) << s << readFile(work.file("stderr"));
  ASSERT_FALSE(tmux.keys({"hello", "Enter"}));
  s = tmux.waitFor([](const std::string& s) { return contains(s, "exit="); });
  EXPECT_TRUE(contains(s, "heard hello\nexit=0")) << s << readFile(work.file("stderr"));
  expectNoResidue();
}

// A child that stops (here by its own SIGSTOP) is reported on standard
// error, with its process id, instead of being waited on in silence; once
// it is continued the run goes on to its end.
TEST_F(RuntimeExec, AStoppedChildIsReportedAndWaitedFor) {
  const std::string pidFile = work.file("child.pid");
  const std::string errFile = work.file("stderr");
  proc::Command cmd;
  cmd.name = TW_CLI_BINARY;
  cmd.args = execArgs({"sh", "-c", "echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile +
                                       "; kill -STOP $$; echo continued"});
  cmd.env = env();
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Null;
  UniqueFd errFd(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  FdWriter errWriter(errFd.get());
  cmd.err.mode = proc::Output::Mode::ToWriter;
  cmd.err.writer = &errWriter;
  auto owner = proc::start(cmd);
  ASSERT_TRUE(owner) << owner.error().text();
  ASSERT_TRUE(waitUntil([&] { return fsys::exists(pidFile); }, std::chrono::seconds(20)));
  const pid_t childPID = std::stoi(readFile(pidFile));
  const std::string report = format("(pid %d) is stopped by SIGSTOP; tw-cli waits until it continues\n", childPID);
  ASSERT_TRUE(waitUntil([&] { return contains(readFile(errFile), report); }, std::chrono::seconds(10)))
      << readFile(errFile);
  EXPECT_TRUE(contains(readFile(errFile), "tw-cli: sh " + report)) << readFile(errFile);
  ASSERT_EQ(::kill(childPID, SIGCONT), 0);
  EXPECT_FALSE(owner->wait(Context::background().withTimeout(std::chrono::seconds(20))));
  // One report a stop.
  EXPECT_EQ(split(readFile(errFile), report).size(), 2u) << readFile(errFile);
  expectNoResidue();
}

TEST_F(RuntimeExec, WatchdogRemovesTheRuntimeWhenItsOwnerDies) {
  const std::string pidFile = work.file("child.pid");
  const std::string dirFile = work.file("runtime.dir");
  auto owner = startSleepingRun(
      *this,
      execArgs({"sh", "-c",
                "echo \"$TARNWICK_ADMIN_URL\" > " + dirFile + "; echo $$ > " + pidFile + ".new; mv " + pidFile +
                    ".new " + pidFile + "; exec sleep 30"}),
      env());
  ASSERT_TRUE(waitUntil([&] { return fsys::exists(pidFile); }, std::chrono::seconds(20)));
  pid_t childPID = std::stoi(readFile(pidFile));
  std::string adminURL = trimSpace(readFile(dirFile));
  // The owner dies only once its watchdog is watching it.
  ASSERT_TRUE(test::waitUntilWatchdogWatches(owner.pid()));
  owner.signal(SIGKILL);
  (void)owner.wait(Context::background());
  // The child of the dead owner is not the watchdog's business.
  ::kill(-childPID, SIGKILL);

  EXPECT_TRUE(waitUntil([&] { return fsys::is_empty(tmp); }, std::chrono::seconds(15)));
  expectNoResidue();
  http::Request req;
  req.url = adminURL + "/api/v1/capabilities";
  req.timeout = std::chrono::seconds(1);
  EXPECT_FALSE(http::fetch(Context::background(), req)) << "the service still answers";
}

// The owner is killed where no watchdog used to watch yet: in the copy of a
// service of realistic size, and at once when the service has started.
// Either way the watchdog, running since the folder was made, leaves no
// service and no folder.
TEST_F(RuntimeExec, OwnerKilledInTheCopyOrJustAfterTheStartLeavesNothing) {
  const std::string servicePID = work.file("service.pid");
  writeService(service(), "echo $$ > " + servicePID + ".new; mv " + servicePID + ".new " + servicePID);
  {
    // 64 MiB in all: the script, then a hole the shell never reads.
    UniqueFd fd(::open(service().c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), off_t(64) << 20), 0);
  }
  writeIdentity("");
  // The private copy of the executable inside some runtime directory.
  auto copyStarted = [&] {
    std::error_code ec;
    for (const auto& entry : fsys::directory_iterator(tmp, ec)) {
      if (fsys::exists(entry.path() / "bin" / "tarnwick")) return true;
    }
    return false;
  };
  struct Case {
    const char* name;
    std::function<bool()> ready;
  } cases[] = {
      {"in the copy", copyStarted},
      {"just after the start", [&] { return fsys::exists(servicePID); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove(servicePID);
    auto owner = startSleepingRun(*this, execArgs({"sleep", "30"}), env());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!c.ready() && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(c.ready());
    owner.signal(SIGKILL);
    (void)owner.wait(Context::background());
    EXPECT_TRUE(waitUntil([&] { return fsys::is_empty(tmp); }, std::chrono::seconds(20)));
    expectNoResidue();
    if (fsys::exists(servicePID)) {
      pid_t pid = std::stoi(readFile(servicePID));
      EXPECT_TRUE(waitUntil([&] { return test::processEnded(pid); }, std::chrono::seconds(10))) << "the service still runs";
    }
  }
}

// A stand-in that answers every GET with the verified identity, as a peer
// reading the reserved ports would: on 127.0.0.1:PORT, as another user when
// the test runs as root. Killed when it goes.
class IdentityStandIn {
 public:
  explicit IdentityStandIn(int port) {
    const std::string script =
        "import http.server, json, sys\n"
        "body = json.dumps({'schema_version': 1, 'service': {'version': '1.2.3', 'commit': 'abc1234',"
        " 'build_number': '42'}, 'capabilities': ['download-gateway.v1', 'route.npm.v1']}).encode()\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        self.send_response(200)\n"
        "        self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "    def log_message(self, *args):\n"
        "        pass\n"
        "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
    proc::Command cmd;
    cmd.args = {"-c", script, std::to_string(port)};
    cmd.name = "python3";
    if (::geteuid() == 0) {
      const std::string id = std::to_string(test::otherUserID);
      // The system's Python: a per-user installation may be closed to others.
      cmd.args.insert(cmd.args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/python3"});
      cmd.name = "setpriv";
    }
    cmd.input = proc::Command::Input::Null;
    cmd.newProcessGroup = true;
    auto child = proc::start(cmd);
    EXPECT_TRUE(child) << child.error().text();
    if (child) child_ = std::move(*child);
    http::Request req;
    req.url = format("http://127.0.0.1:%d/api/v1/capabilities", port);
    req.timeout = std::chrono::seconds(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto resp = http::fetch(Context::background(), req);
      if (resp && resp->code == 200) {
        answering_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~IdentityStandIn() {
    if (child_.running()) {
      child_.signal(SIGKILL);
      (void)child_.wait(Context::background());
    }
  }
  IdentityStandIn(const IdentityStandIn&) = delete;
  IdentityStandIn& operator=(const IdentityStandIn&) = delete;
  bool answering() const { return answering_; }

 private:
  proc::Child child_;
  bool answering_ = false;
};

// Another process takes a port of the service between the reservation's
// release and the service's bind, and answers with the verified identity.
// It is not the started service: the run is refused, no child runs, and the
// service and its directory go. With the admin port taken the service waits
// unbound; with the gateway port taken it serves with another gateway port
// and answers readiness itself.
TEST_F(RuntimeExec, AListenerOutsideTheStartedServiceIsRefused) {
  const std::string args = work.file("service.args");
  const std::string servicePID = work.file("service.pid");
  const std::string go = work.file("go");
  // The service records its ports and pid, then waits for `go` (a minute
  // at most) and serves with its gateway on a port of its own.
  writeService(service(), "echo \"$@\" > " + args + ".new; echo $$ > " + servicePID + "; mv " + args + ".new " +
                              args + "; i=0; while [ ! -e " + go + " ] && [ $i -lt 1200 ]; do sleep 0.05; " +
                              "i=$((i+1)); done; set -- \"$@\" -localAddr=127.0.0.1:0");
  writeIdentity(R"("required_capabilities": ["route.npm.v1", " download-gateway.v1 "])");
  for (const char* flag : {"-adminAddr=127.0.0.1:", "-localAddr=127.0.0.1:"}) {
    SCOPED_TRACE(flag);
    for (const std::string& file : {args, servicePID, go}) fsys::remove(file);
    const std::string childRan = work.file("child-ran");
    auto owner = startRecordedRun(execArgs({"touch", childRan}));
    ASSERT_TRUE(owner) << owner.error().text();
    ASSERT_TRUE(waitUntil([&] { return fsys::exists(args); }, std::chrono::seconds(20)));
    std::string words = readFile(args);
    size_t at = words.find(flag);
    ASSERT_NE(at, std::string::npos) << words;
    int port = std::stoi(words.substr(at + std::strlen(flag)));
    IdentityStandIn standIn(port);
    ASSERT_TRUE(standIn.answering());
    // The service stays where it is while the admin port is another's.
    if (hasPrefix(flag, "-localAddr")) testing::detail::writeFile(go, "");
    Error status = owner->wait(Context::background().withTimeout(std::chrono::seconds(30)));
    EXPECT_EQ(status.text(), "exit status 1");
    EXPECT_EQ(readFile(work.file("stderr")),
              format("tw-cli: SCOOP_RUNTIME_PORT_UNAVAILABLE: the listener on 127.0.0.1:%d is outside the started "
                     "temporary Tarnwick's process tree\n",
                     port));
    EXPECT_FALSE(fsys::exists(childRan)) << "the child ran beside a service that was not started here";
    expectNoResidue();
    pid_t pid = std::stoi(readFile(servicePID));
    EXPECT_TRUE(waitUntil([&] { return test::processEnded(pid); }, std::chrono::seconds(10))) << "the service still runs";
  }
}

// Another account's listener on the admin port before the service binds
// it: one that a connection to 127.0.0.1 cannot reach (IPv6 only, on [::])
// is no obstacle; one that it can (dual-stack [::]), or one on 127.0.0.1
// that comes a second after the first checks found nothing, refuses the
// run before the child starts.
TEST_F(RuntimeExec, ListenersOfAnotherAccountOnTheAdminPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  const std::string args = work.file("service.args");
  const std::string go = work.file("go");
  writeService(service(), "echo \"$@\" > " + args + ".new; mv " + args + ".new " + args +
                              "; i=0; while [ ! -e " + go + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done");
  writeIdentity(R"("required_capabilities": ["route.npm.v1"])");
  struct Case {
    std::string name, host;
    bool v6only;
    std::chrono::milliseconds after;  // from the service's start to the listener's
    bool refused;
  } cases[] = {
      {"[::] with IPV6_V6ONLY", "::", true, std::chrono::milliseconds(0), false},
      {"dual-stack [::]", "::", false, std::chrono::milliseconds(0), true},
      {"127.0.0.1 after the first checks", "127.0.0.1", false, std::chrono::milliseconds(1000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& file : {args, go}) fsys::remove(file);
    const std::string childRan = work.file("child-ran");
    fsys::remove(childRan);
    auto owner = startRecordedRun(execArgs({"touch", childRan}));
    ASSERT_TRUE(owner) << owner.error().text();
    ASSERT_TRUE(waitUntil([&] { return fsys::exists(args); }, std::chrono::seconds(20)));
    const std::string words = readFile(args);
    const size_t at = words.find("-adminAddr=127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << words;
    const int port = std::stoi(words.substr(at + std::strlen("-adminAddr=127.0.0.1:")));
    std::this_thread::sleep_for(c.after);
    test::otherUserListener foreign(work.file("foreign.log"), {.host = c.host, .port = port, .v6only = c.v6only});
    ASSERT_EQ(foreign.port(), port);
    if (!c.refused) testing::detail::writeFile(go, "");
    Error status = owner->wait(Context::background().withTimeout(std::chrono::seconds(30)));
    if (c.refused) {
      EXPECT_EQ(status.text(), "exit status 1");
      EXPECT_EQ(readFile(work.file("stderr")),
                format("tw-cli: SCOOP_RUNTIME_PORT_UNAVAILABLE: the listener on 127.0.0.1:%d is outside the started "
                       "temporary Tarnwick's process tree\n",
                       port));
      EXPECT_FALSE(fsys::exists(childRan));
    } else {
      EXPECT_FALSE(status) << status.text() << "\n" << readFile(work.file("stderr"));
      EXPECT_TRUE(fsys::exists(childRan));
    }
    EXPECT_EQ(foreign.bytesReceived(), 0u);
    expectNoResidue();
  }
}

// A service whose listener is held by a child of the started process (a
// wrapper that forks) is the service.
TEST_F(RuntimeExec, TheListenerMayBeAChildOfTheStartedProcess) {
  writeService(service(), "if [ -z \"$TW_WRAPPED\" ]; then TW_WRAPPED=1 /bin/sh \"$0\" \"$@\"; exit $?; fi");
  writeIdentity(R"("required_capabilities": ["route.npm.v1"])");
  auto run = test::runCLI(execArgs({"true"}, {"--json"}), env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"cleanup\": \"complete\""), std::string::npos) << run.out;
  expectNoResidue();
}

// Another user waits in the shared temporary folder for the runtime
// directory's name to be freed (the watchdog removes the directory on the
// owner's request), renames a tree of their own to it and stands ready to
// swap a folder in it for a link to the victim's folder. tw-cli's own
// cleanup that follows removes the folder it made and nothing that has
// taken its name since.
TEST_F(RuntimeExec, ANameFreedByTheCleanupIsLeftToWhoeverTakesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  const std::string victim = work.file("victim");
  test::makeVictim(victim);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    test::otherUserSwap other(tmp, runtimeDirectoryPrefix, victim, run);
    auto result = test::runCLI(execArgs({"true"}, {"--json"}), env());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("\"cleanup\": \"complete\""), std::string::npos) << result.out;
    test::expectTakenNameLeftAlone(other, tmp, victim);
  }
}

}  // namespace
}  // namespace tw
