// The built tw-cli where a resource runs out: one failed allocation swept
// over whole runs, a small stack, no descriptor left for a socket. Each is
// an error value or a clean failure, never an abort, a crash, a hang or a
// completed output short of bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"
#include "support/sanitizers.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

// A sanitizer's runtime must come first among the libraries and brings its
// own allocator (the failing allocator cannot be loaded there), and it needs
// far more stack and a few descriptors of its own: the limits below are
// for the program as it ships.
using test::underAddressSanitizer;

constexpr size_t bodySize = 300000;

// A service whose plan races the origin against the service's route, both
// serving the same body.
const char* const raceService = R"({"admin": {
  "POST /api/skeinroute/plan": {"plan_to": "/origin"},
  "/origin/file": {"body_size": 300000},
  "/proxy/file": {"body_size": 300000}
}})";

class LimitWorld {
 public:
  LimitWorld() { EXPECT_FALSE(fs::mkdirAll(dir.file("home"))); }

  // tw-cli with `args`, started by /bin/sh after `prologue` (ulimit words),
  // with `extra` in its environment.
  test::ProcessRun run(const std::string& prologue, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> words = {"-c", prologue + "\nexec \"$@\"", "sh", TW_CLI_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.file("home"), "PROGRAMDATA=" + dir.path(),
                                    "TMPDIR=" + dir.path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return test::runProgramIn(dir.path(), "/bin/sh", words, env, std::chrono::seconds(30));
  }

  std::vector<std::string> download(const FakeService& svc, const std::string& mode) const {
    // A direct download goes to the origin itself.
    const std::string url = svc.adminURL() + (mode == "direct" ? "/origin/file" : "/file");
    return {"download", "--mode", mode, "--progress", "none", "-O", dir.file("out.bin"), "--admin-url",
            svc.adminURL(), url};
  }

  size_t outputSize() const {
    auto text = test::readFile(dir.file("out.bin"));
    return text ? text->size() : 0;
  }

  TempDir dir;
};

// One failed allocation swept over whole runs. Each case is a command
// with the world it runs in: its output folder and its temporary folder
// are its own, so that what a run leaves behind is seen.
class AllocationSweep {
 public:
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Every `stride`th allocation fails in turn, from the first; 1: every one.
    long stride;
    // What a run that reports success must have done.
    std::function<void()> checkSuccess;
  };

  AllocationSweep() {
    for (const char* folder : {"home", "out", "tmp", "Tarnwick", "bin", "record"})
      EXPECT_FALSE(fs::mkdirAll(dir.file(folder)));
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                                  "PROGRAMDATA=" + dir.path(), "TMPDIR=" + dir.file("tmp")};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Allocations made from the start of main by a run of `args` that fails none.
  long allocationsOf(const std::vector<std::string>& args) const {
    const std::string count = dir.file("allocations");
    auto run = test::runProgramIn(dir.path(), TW_CLI_BINARY, args,
                                  env({"LD_PRELOAD=" TW_FAIL_ALLOCATION_LIBRARY, "TW_ALLOCATION_COUNT=" + count}),
                                  std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    auto text = test::readFile(count);
    return text ? std::atol(text->c_str()) : 0;
  }

  test::ProcessRun runFailing(const std::vector<std::string>& args, long at) const {
    return test::runProgramIn(dir.path(), TW_CLI_BINARY, args,
                              env({"LD_PRELOAD=" TW_FAIL_ALLOCATION_LIBRARY, format("TW_FAIL_ALLOCATION=%d", at)}),
                              std::chrono::seconds(30));
  }

  // What a run left in one of the world's folders (beside `kept`),
  // emptied for the next run.
  std::vector<std::string> leftIn(const std::string& folder, const std::string& kept = "") const {
    std::vector<std::string> left;
    auto entries = fs::readDir(dir.file(folder));
    for (const fs::DirEntry& entry : entries ? *entries : std::vector<fs::DirEntry>{}) {
      if (entry.name != kept) left.push_back(entry.name);
      (void)fs::removeAll(dir.file(folder + "/" + entry.name));
    }
    return left;
  }

  size_t outputSize() const {
    auto text = test::readFile(dir.file("out/out.bin"));
    return text ? text->size() : 0;
  }

  TempDir dir;
};

// The sweep's share of each case runs as a test of its own, so that the
// shards run side by side.
constexpr int allocationSweepShards = 8;

// The stride of every case, when TW_ALLOCATION_SWEEP_STRIDE asks for
// another than the table's (1: every allocation of every case).
long sweepStride(long tableStride) {
  const char* asked = std::getenv("TW_ALLOCATION_SWEEP_STRIDE");
  return asked && std::atol(asked) > 0 ? std::atol(asked) : tableStride;
}

class FailedAllocation : public ::testing::TestWithParam<int> {};

// One failed allocation (a malloc of the C libraries or an operator new),
// anywhere from the start of main, fails the run cleanly or leaves it whole:
// no abort (the last guard covers all of main), no crash, no deadlock (an
// exception in an auto mode's probe cancels it), a download that reports
// success has every byte, a routed tool that reports success ran, and no
// run leaves a temporary file: no ".syn" beside the output, nothing in the
// temporary folder. A download of 2 MB pauses its transfer many times
// while a probe holds back what it read, so the failures the sweep makes
// reach libcurl's resume too.
TEST_P(FailedAllocation, NoneAbortsHangsLosesBytesOrLeavesFiles) {
  if (underAddressSanitizer) GTEST_SKIP() << "the failing allocator cannot be loaded under AddressSanitizer";
  constexpr size_t bigBody = 2000000;
  FakeService svc(R"({"admin": {
    "POST /api/skeinroute/plan": {"plan_to": "/origin"},
    "/origin/file": {"body_size": 2000000},
    "/proxy/file": {"body_size": 2000000}
  }})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  AllocationSweep w;
  ASSERT_FALSE(fs::writeFile(w.dir.file("Tarnwick/service.json"),
                             format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                    svc.gatewayPort(), svc.adminPort())));
  ASSERT_FALSE(
      fs::writeFile(w.dir.file("bin/npm"), "#!/bin/sh\necho ran > '" + w.dir.file("record/npm") + "'\n", 0755));
  auto download = [&](const std::string& mode) {
    const std::string url = svc.adminURL() + (mode == "direct" ? "/origin/file" : "/file");
    return std::vector<std::string>{"download", "--mode", mode, "--progress", "none", "-O", w.dir.file("out/out.bin"),
                                    "--admin-url", svc.adminURL(), url};
  };
  auto wholeOutput = [&] { EXPECT_EQ(w.outputSize(), bigBody); };
  auto toolRan = [&] { EXPECT_TRUE(fs::exists(w.dir.file("record/npm"))); };
  const AllocationSweep::Case cases[] = {
      {"version", {"version"}, 1, [] {}},
      {"race", download("race"), 8, wholeOutput},
      {"auto", download("auto"), 8, wholeOutput},
      {"direct", download("direct"), 16, wholeOutput},
      // A routed tool: the health check, the capabilities, the relay and the
      // child's start, most of it TLS set-up.
      {"routed npm", {"npm", "install"}, 32, toolRan},
  };
  const int shard = GetParam();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long total = w.allocationsOf(c.args);
    ASSERT_GT(total, 0);
    (void)w.leftIn("out");
    (void)w.leftIn("record");
    const long stride = sweepStride(c.stride);
    long point = 0;
    for (long at = 1; at <= total; at += stride, ++point) {
      if (point % allocationSweepShards != shard) continue;
      SCOPED_TRACE(format("allocation %d of %d", at, total));
      auto run = w.runFailing(c.args, at);
      ASSERT_GE(run.exitCode, 0) << "killed by a signal, or no end within its time: " << run.err;
      ASSERT_LT(run.exitCode, 128) << run.err;
      ASSERT_FALSE(contains(run.err, "terminate called")) << run.err;
      if (run.exitCode == 0) c.checkSuccess();
      EXPECT_EQ(w.leftIn("out", "out.bin"), std::vector<std::string>{}) << run.err;
      EXPECT_EQ(w.leftIn("tmp"), std::vector<std::string>{}) << run.err;
      (void)w.leftIn("record");
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, FailedAllocation, ::testing::Range(0, allocationSweepShards));

// A small stack (ulimit -s, which sizes every thread's stack too) is no
// crash: no buffer of a read or a copy lives on the stack.
TEST(SmallStack, CommandsRunUnderAFewKiBOfStack) {
  if (underAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more stack than the limit leaves";
  FakeService svc(raceService);
  ASSERT_TRUE(svc.ok()) << svc.error();
  for (const char* kib : {"64", "32"}) {
    SCOPED_TRACE(std::string(kib) + " KiB");
    LimitWorld w;
    for (const std::string mode : {"direct", "race", "auto"}) {
      SCOPED_TRACE(mode);
      (void)fs::removeAll(w.dir.file("out.bin"));
      auto run = w.run(std::string("ulimit -s ") + kib, w.download(svc, mode));
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(w.outputSize(), bodySize);
    }
    auto version = w.run(std::string("ulimit -s ") + kib, {"version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
  }
}

// The kernel lays the environment and the arguments on the main thread's
// stack, and below them a random gap of up to 8 KiB: a run under 32 KiB
// with 7.5 KB of environment has about 16 KiB left, and a buffer of a path
// (PATH_MAX) or of a generator's state on that stack takes it past the
// end in one run of a few. Many runs, so that the gap takes many sizes.
TEST(SmallStack, AFewKBOfEnvironmentStillLeaveRoom) {
  if (underAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more stack than the limit leaves";
  FakeService svc(raceService);
  ASSERT_TRUE(svc.ok()) << svc.error();
  LimitWorld w;
  const std::string padding = "TW_TEST_PADDING=" + std::string(7500, 'x');
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    (void)fs::removeAll(w.dir.file("out.bin"));
    auto run = w.run("ulimit -s 32", w.download(svc, "direct"), {padding});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(w.outputSize(), bodySize);
  }
}

// With no descriptor left for a socket the failure names the cause, for a
// download, for the health probe and for a routed tool's readiness alike,
// not a refused connection, and not a service that is missing: the service
// is healthy, and no start of it or installation is offered.
TEST(NoDescriptorLeft, TheFailureNamesTooManyOpenFiles) {
  if (underAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs descriptors of its own";
  FakeService svc(raceService);
  ASSERT_TRUE(svc.ok()) << svc.error();
  LimitWorld w;
  ASSERT_FALSE(fs::mkdirAll(w.dir.file("Tarnwick")));
  ASSERT_FALSE(fs::mkdirAll(w.dir.file("bin")));
  ASSERT_FALSE(fs::writeFile(w.dir.file("Tarnwick/service.json"),
                             format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                    svc.gatewayPort(), svc.adminPort())));
  ASSERT_FALSE(fs::writeFile(w.dir.file("bin/npm"), "#!/bin/sh\necho npm ran\n", 0755));
  const std::vector<std::string> download = {"download", "--mode", "direct", "--progress", "none", "-O",
                                             w.dir.file("out.bin"), svc.adminURL() + "/origin/file"};
  const std::vector<std::string> routed = {"npm", "install"};
  for (const auto& args : {download, std::vector<std::string>{"status"}, routed}) {
    SCOPED_TRACE(args[0]);
    int socketRefused = 0;
    // The descriptors a run needs before its first socket differ with the
    // command: some limit of these leaves none for it.
    for (int limit = 4; limit <= 12; ++limit) {
      auto run = w.run(format("ulimit -n %d", limit), args, {"PATH=" + w.dir.file("bin") + ":/usr/bin:/bin"});
      if (run.exitCode == 0) continue;
      const std::string said = run.out + run.err;
      EXPECT_FALSE(contains(said, "Couldn't connect to server")) << limit << ": " << said;
      EXPECT_TRUE(contains(toLower(said), "too many open files")) << limit << ": " << said;
      EXPECT_FALSE(contains(said, "SERVICE_NOT_INSTALLED")) << limit << ": " << said;
      EXPECT_FALSE(contains(said, "service install")) << limit << ": " << said;
      if (contains(said, "socket: too many open files")) ++socketRefused;
    }
    EXPECT_GT(socketRefused, 0);
  }
}

}  // namespace
}  // namespace tw
