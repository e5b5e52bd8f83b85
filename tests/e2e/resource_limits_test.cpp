// The built tw-cli where a resource runs out: one failed allocation swept
// over whole runs, a small stack, no descriptor left for a socket. Each is
// an error value or a clean failure, never an abort, a crash, a hang or a
// completed output short of bytes.
#include <gtest/gtest.h>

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

// Allocations made from the start of main by a run of `args`.
long allocationsOf(const LimitWorld& w, const std::vector<std::string>& args) {
  const std::string count = w.dir.file("allocations");
  auto run = w.run("", args, {"LD_PRELOAD=" TW_FAIL_ALLOCATION_LIBRARY, "TW_ALLOCATION_COUNT=" + count});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto text = test::readFile(count);
  return text ? std::atol(text->c_str()) : 0;
}

// One failed allocation, anywhere from the start of main, fails the run
// cleanly or leaves it whole: no abort (the last guard covers all of main),
// no crash, no deadlock (an exception in an auto mode's probe cancels it),
// and a download that reports success has every byte.
TEST(FailedAllocation, NoneAbortsHangsOrLosesBytes) {
  if (underAddressSanitizer) GTEST_SKIP() << "the failing allocator cannot be loaded under AddressSanitizer";
  FakeService svc(raceService);
  ASSERT_TRUE(svc.ok()) << svc.error();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool writesOutput;
  };
  LimitWorld w;
  const Case cases[] = {
      {"version", {"version"}, false},
      {"race", w.download(svc, "race"), true},
      {"auto", w.download(svc, "auto"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long total = allocationsOf(w, c.args);
    ASSERT_GT(total, 0);
    // Every one of the first allocations (main's first steps), then about
    // as many spread over the rest of the run.
    constexpr long first = 25;
    const long step = std::max(1L, (total - first) / first);
    for (long at = 1; at <= total; at += at < first ? 1 : step) {
      SCOPED_TRACE(format("allocation %d of %d", at, total));
      (void)fs::removeAll(w.dir.file("out.bin"));
      auto run = w.run("", c.args, {"LD_PRELOAD=" TW_FAIL_ALLOCATION_LIBRARY, format("TW_FAIL_ALLOCATION=%d", at)});
      ASSERT_GE(run.exitCode, 0) << "no end within its time: " << run.err;
      ASSERT_LT(run.exitCode, 128) << run.err;
      ASSERT_FALSE(contains(run.err, "terminate called")) << run.err;
      if (c.writesOutput && run.exitCode == 0) {
        ASSERT_EQ(w.outputSize(), bodySize) << run.out << run.err;
      }
    }
  }
}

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
// download and for the health probe alike, not a refused connection.
TEST(NoDescriptorLeft, TheFailureNamesTooManyOpenFiles) {
  if (underAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs descriptors of its own";
  FakeService svc(raceService);
  ASSERT_TRUE(svc.ok()) << svc.error();
  LimitWorld w;
  ASSERT_FALSE(fs::mkdirAll(w.dir.file("Tarnwick")));
  ASSERT_FALSE(fs::writeFile(w.dir.file("Tarnwick/service.json"),
                             format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                    svc.gatewayPort(), svc.adminPort())));
  const std::vector<std::string> download = {"download", "--mode", "direct", "--progress", "none", "-O",
                                             w.dir.file("out.bin"), svc.adminURL() + "/origin/file"};
  for (const auto& args : {download, std::vector<std::string>{"status"}}) {
    SCOPED_TRACE(args[0]);
    int socketRefused = 0;
    // The descriptors a run needs before its first socket differ with the
    // command: some limit of these leaves none for it.
    for (int limit = 4; limit <= 12; ++limit) {
      auto run = w.run(format("ulimit -n %d", limit), args);
      if (run.exitCode == 0) continue;
      const std::string said = run.out + run.err;
      EXPECT_FALSE(contains(said, "Couldn't connect to server")) << limit << ": " << said;
      EXPECT_TRUE(contains(said, "too many open files")) << limit << ": " << said;
      if (contains(said, "socket: too many open files")) ++socketRefused;
    }
    EXPECT_GT(socketRefused, 0);
  }
}

}  // namespace
}  // namespace tw
