// What the caller hands tw-cli at start: the signal dispositions and the
// standard descriptors. The built tw-cli is started through a small
// launcher that sets them as a service manager or a shell might, and the
// programs it wraps show what they got.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

// Starts the rest of its arguments with the dispositions, the signal mask
// and the descriptors that its first ones ask for ("chld=ign", "pipe=ign",
// "block=N", "close=N"); every other disposition that Python changes for
// itself is put back first.
constexpr const char* launcherScript = R"(import os, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
args = sys.argv[1:]
while args and "=" in args[0]:
    key, value = args.pop(0).split("=")
    if key == "chld": signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    if key == "pipe": signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    if key == "block": signal.pthread_sigmask(signal.SIG_BLOCK, {int(value)})
    if key == "close": os.close(int(value))
os.execv(args[0], args)
)";

// A fake npm that records which of its standard descriptors are open and
// the signals it ignores (the SigIgn mask), then exits with FAKE_EXIT.
constexpr const char* recordingTool = R"(#!/bin/sh
r=""; for fd in 0 1 2; do if [ -e /proc/$$/fd/$fd ]; then r="$r$fd:open "; else r="$r$fd:closed "; fi; done
echo "$r" > "$RECORD/fds"
grep '^SigIgn:' /proc/self/status > "$RECORD/signals"
exit "${FAKE_EXIT:-0}"
)";

// A fake npm that records the signals it blocks (the SigBlk mask); not a
// shell, which clears the mask it was given.
constexpr const char* maskRecordingTool = R"(#!/usr/bin/python3
import os
with open("/proc/self/status") as status:
    line = [l for l in status if l.startswith("SigBlk:")][0]
with open(os.environ["RECORD"] + "/blocked", "w") as out:
    out.write(line)
)";

class StartWorld {
 public:
  StartWorld() {
    for (const char* d : {"Tarnwick", "bin", "home", "record"}) EXPECT_FALSE(fs::mkdirAll(dir.file(d)));
    EXPECT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"),
                               format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                      svc.gatewayPort(), svc.adminPort())));
    EXPECT_FALSE(fs::writeFile(dir.file("bin/npm"), recordingTool, 0755));
    EXPECT_FALSE(fs::writeFile(dir.file("bin/docker"),
                               "#!/bin/sh\nexec python3 '" TW_FIXTURES_DIR "/fake_docker.py' \"$@\"\n", 0755));
  }

  // tw-cli with `args`, started by the launcher with `start` (its
  // "key=value" words) and FAKE_EXIT set to `exitCode`.
  test::ProcessRun run(const std::vector<std::string>& start, const std::vector<std::string>& args,
                       int exitCode = 0) const {
    std::vector<std::string> words = {"-c", launcherScript};
    words.insert(words.end(), start.begin(), start.end());
    words.push_back(TW_CLI_BINARY);
    words.insert(words.end(), args.begin(), args.end());
    return test::runProgramIn(dir.path(), "python3", words,
                              {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                               "PROGRAMDATA=" + dir.path(), "TMPDIR=" + dir.path(), "RECORD=" + dir.file("record"),
                               format("FAKE_EXIT=%d", exitCode), "HTTPS_PROXY=http://127.0.0.1:9",
                               "FAKE_DOCKER_SCRIPT=" + dir.file("docker-script.json")});
  }

  std::string recorded(const std::string& file) const {
    auto text = test::readFile(dir.file("record/" + file));
    return text ? trimSpace(*text) : "";
  }

  // Whether the recorded SigIgn mask holds `sig`.
  bool childIgnores(int sig) const { return recordedMaskHolds("signals", sig); }
  // Whether the recorded SigBlk mask holds `sig`.
  bool childBlocks(int sig) const { return recordedMaskHolds("blocked", sig); }

  bool recordedMaskHolds(const std::string& file, int sig) const {
    std::string line = recorded(file);
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ADD_FAILURE() << "no signal record";
      return false;
    }
    unsigned long long mask = std::stoull(line.substr(colon + 1), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }

  FakeService svc;
  TempDir dir;
};

// Started with SIGCHLD ignored (as some service managers and shells leave
// it), a failing child is still a failure with its status: the kernel does
// not reap it before tw-cli reads its end.
TEST(StartState, AChildsFailureUnderAnIgnoredSIGCHLDIsAFailure) {
  StartWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  EXPECT_FALSE(fs::writeFile(w.dir.file("docker-script.json"),
                             R"([{"args": ["pull", "docker.tarnwick.internal:5443/library/nginx:latest"], "exit": 9},)"
                             R"( {"args": ["pull", "nginx"], "exit": 8}])"));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string line;
  } cases[] = {
      {{"npm", "install"}, 7, "tw-cli: TOOL_EXECUTION_FAILED: cannot run npm: exit status 7\n"},
      {{"--strict", "docker", "pull", "nginx"}, 9, ""},
      {{"docker", "pull", "nginx"}, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    auto run = w.run({"chld=ign"}, c.args, 7);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (!c.line.empty()) {
      EXPECT_TRUE(hasSuffix(run.err, c.line)) << run.err;
    }
  }
  // The wrapped program gets SIGCHLD at its default, as tw-cli runs.
  EXPECT_FALSE(w.childIgnores(SIGCHLD));
}

// tw-cli ignores SIGPIPE for itself; the child gets it at its default, unless
// the caller had it ignored already, which the child then inherits as it
// would without tw-cli.
TEST(StartState, AChildGetsTheSignalDispositionsTheCallerGave) {
  StartWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  for (bool callerIgnores : {false, true}) {
    SCOPED_TRACE(callerIgnores ? "SIGPIPE ignored by the caller" : "SIGPIPE at its default");
    std::vector<std::string> start;
    if (callerIgnores) start.push_back("pipe=ign");
    auto run = w.run(start, {"npm", "--version"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(w.childIgnores(SIGPIPE), callerIgnores) << w.recorded("signals");
    EXPECT_FALSE(w.childIgnores(SIGXFSZ)) << w.recorded("signals");
  }
}

// A signal the caller blocked stays blocked for the wrapped program, as
// env, nice, nohup and timeout pass it on; one it did not block is not
// blocked there, whatever tw-cli blocks on its own threads.
TEST(StartState, AChildGetsTheSignalMaskTheCallerGave) {
  StartWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  ASSERT_FALSE(fs::writeFile(w.dir.file("bin/npm"), maskRecordingTool, 0755));
  for (const std::string args : {"npm --version", "npm install"}) {
    SCOPED_TRACE(args);
    auto run = w.run({format("block=%d", SIGUSR1), format("block=%d", SIGALRM)}, split(args, " "));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(w.childBlocks(SIGUSR1)) << w.recorded("blocked");
    EXPECT_TRUE(w.childBlocks(SIGALRM)) << w.recorded("blocked");
    EXPECT_FALSE(w.childBlocks(SIGTERM)) << w.recorded("blocked");
    run = w.run({}, split(args, " "));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(w.recorded("blocked"), "SigBlk:\t0000000000000000");
  }
}

// A standard descriptor closed when tw-cli started reaches the wrapped
// program closed, as the caller gave it, not as the /dev/null that stands in
// for it inside tw-cli: `git --version >&-` fails there as it does alone.
TEST(StartState, ClosedStandardDescriptorsReachTheChildClosed) {
  StartWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  struct Case {
    std::vector<std::string> start;
    std::string fds;
  } cases[] = {
      {{}, "0:open 1:open 2:open"},
      {{"close=0"}, "0:closed 1:open 2:open"},
      {{"close=1"}, "0:open 1:closed 2:open"},
      {{"close=2"}, "0:open 1:open 2:closed"},
      {{"close=1", "close=2"}, "0:open 1:closed 2:closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.start, " "));
    auto run = w.run(c.start, {"npm", "--version"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(w.recorded("fds"), c.fds);
  }
}

}  // namespace
}  // namespace tw
