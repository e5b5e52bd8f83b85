// The temporary service, with a shell script standing in for the service's
// executable and a health check that sees the script's ready file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/service/health.h"
#include "app/service/openwrt.h"
#include "app/service/service_config.h"
#include "app/service/temporary_service.h"
#include "platform/sha256.h"
#include "support/service_env.h"

namespace tw {
namespace {

using test::CapturedWriters;
using test::HookGuard;
using test::ServiceWorld;

// Records its arguments and process id, writes the ready file, and ends on
// an interrupt (or ignores it when stubborn).
std::string serviceScript(bool stubborn) {
  // Every path the script writes comes from $TW_TEST_MARKER, which the fixture sets to
  // <root>/service. So the test reads service.args (the arguments), service.pid (the shell's
  // process id), service.log and service.ready. Each INT the normal variant handles appends one
  // "interrupted" line and exits 0. The stubborn variant's empty trap ignores INT, so the loop
  // keeps running until something other than INT ends it.
  return std::string("#!/bin/sh\n") + "echo \"$@\" > \"$TW_TEST_MARKER.args\"\n" + "echo $$ > \"$TW_TEST_MARKER.pid\"\n" +
         (stubborn ? "trap '' INT\n" : "trap 'echo interrupted >> \"$TW_TEST_MARKER.log\"; exit 0' INT\n") +
         "touch \"$TW_TEST_MARKER.ready\"\n" + "while :; do sleep 0.05; done\n";
}

// Each HookGuard replaces a global hook for the fixture's lifetime. Members initialise in
// declaration order, so world must come before marker, and marker before markerEnv and the health
// lambda that read it.
struct TemporaryFixture {
  ServiceWorld world;
  CapturedWriters out;
  std::string marker = world.root() + "/service";
  test::EnvGuard markerEnv{"TW_TEST_MARKER", marker};
  // Forces the non-OpenWrt path, so the temporary start is not refused.
  HookGuard<std::function<bool()>> router{isOpenWrtPlatform, [] { return false; }};
  HookGuard<std::string> versionURL{temporaryTarnwickVersionURL, world.root() + "/release/version.txt"};
  // The 300 ms grace is the bound the timing tests check: the stubborn cleanup takes at least this
  // long, and the already-dead cleanup takes less.
  HookGuard<std::chrono::milliseconds> grace{temporaryTarnwickStopGrace, std::chrono::milliseconds(300)};
  HookGuard<std::chrono::milliseconds> poll{healthPollPeriod, std::chrono::milliseconds(20)};
  // A generous readiness limit so slow machines still see the ready file. The failed-health test
  // shortens it to 200 ms.
  HookGuard<std::chrono::milliseconds> wait{readinessWaitLimit, std::chrono::milliseconds(5000)};
  // All three health flags turn true together, and only once the script has touched its ready
  // file. The version "temp" is what shows up as "ok version=temp" in the health output.
  HookGuard<healthChecker> health{checkHealth, [this](const Context&) {
                                    HealthResult r;
                                    r.SummaryOK = r.MirrorsOK = r.RegistryOK = test::pathExists(marker + ".ready");
                                    if (r.SummaryOK) r.Version = "temp";
                                    return r;
                                  }};

  // The executable is written with mode 0600. The first test still expects the runtime copy to be
  // 0755, so that mode comes from the start, not from this file.
  void release(const std::string& script, const std::string& sha) const {
    test::writeText(world.root() + "/release/OrbfenBooster-win.exe.amd64", script, 0600);
    // The SHA256 line is the digest the start compares against the downloaded executable.
    test::writeText(world.root() + "/release/version.txt", "VERSION=1\nSHA256=" + sha + "\n");
  }
  // Digests exactly the script it writes, so verification passes.
  void release(bool stubborn = false) const { release(serviceScript(stubborn), sha256Hex(serviceScript(stubborn))); }

  // rfind(prefix, 0) only matches at position 0, making this a prefix test. It returns "" when no
  // runtime directory exists.
  std::string runtimeDir() const {
    for (const std::string& name : world.tmpEntries()) {
      if (name.rfind("tarnwick-runtime-", 0) == 0) return world.tmp() + "/" + name;
    }
    return "";
  }
  // Counts the "interrupted" lines the trap appended. For example, "interrupted\ninterrupted\n"
  // gives 2, and a missing log gives 0.
  int interrupts() const {
    std::string log = test::readText(marker + ".log");
    int n = 0;
    for (size_t at = log.find("interrupted"); at != std::string::npos; at = log.find("interrupted", at + 1)) ++n;
    return n;
  }
  // A default HealthResult has every flag false. That is why the failure tests print "failed
  // reason=summary,mirrors,registry".
  HealthResult failedProbe() const { return HealthResult{}; }
};

TEST(TemporaryService, HealthyServiceAndCleanupOnce) {
  TemporaryFixture f;
  f.release();
  readinessCleanup cleanup;
  // An Error converts to false on success. The captured health text is streamed only when the
  // assertion fails.
  ASSERT_FALSE(StartTemporaryTarnwick(Context::background(), f.failedProbe(), &cleanup)) << f.out.health.str();

  std::string dir = f.runtimeDir();
  ASSERT_FALSE(dir.empty());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared: the runtime directory is 0700 and the copied executable
  // is 0755.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/tarnwick.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(test::pathExists(dir + "/cache"));
  // The script echoes "$@", so the expected text ends with a newline.
  EXPECT_EQ(test::readText(f.marker + ".args"), "-localAddr=:5443 -adminAddr=:5003 -cachePath=" + dir + "/cache\n");
  EXPECT_EQ(f.out.readiness.str(), "正在临时下载并启动 Tarnwick，本次 tw-cli 退出后会自动关闭。\n");
  EXPECT_EQ(f.out.health.str(), "Tarnwick health: ok version=temp\n");

  // The second call must do nothing: the count stays at one interrupt and the temporary directory
  // stays empty.
  cleanup();
  cleanup();
  EXPECT_EQ(f.interrupts(), 1);
  EXPECT_TRUE(f.world.tmpEntries().empty());
}

TEST(TemporaryService, StubbornServiceIsKilledAfterTheGracePeriod) {
  TemporaryFixture f;
  f.release(true);
  readinessCleanup cleanup;
  ASSERT_FALSE(StartTemporaryTarnwick(Context::background(), f.failedProbe(), &cleanup));
  auto started = std::chrono::steady_clock::now();
  cleanup();
  // The stubborn script ignores INT, so cleanup has to sit out the whole 300 ms grace before the
  // process ends.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_TRUE(f.world.tmpEntries().empty());
}

TEST(TemporaryService, WrongDigestLeavesNothing) {
  TemporaryFixture f;
  // Sixty-four 'f' characters can never match the script's digest.
  f.release(serviceScript(false), std::string(64, 'f'));
  readinessCleanup cleanup;
  Error err = StartTemporaryTarnwick(Context::background(), f.failedProbe(), &cleanup);
  // The message gives the expected digest first, then the actual one.
  EXPECT_EQ(err.text(), "校验失败，期望 " + std::string(64, 'f') + " 实际 " + sha256Hex(serviceScript(false)));
  EXPECT_EQ(f.out.health.str(), "Tarnwick health: failed reason=summary,mirrors,registry\n");
  EXPECT_TRUE(f.world.tmpEntries().empty());
  // No args file means the script never ran: verification fails before any launch, and nothing is
  // left in tmp.
  EXPECT_FALSE(test::pathExists(f.marker + ".args"));
  // Cleanup must still be callable after a failed start.
  cleanup();
}

TEST(TemporaryService, MissingVersionFile) {
  TemporaryFixture f;
  HookGuard<std::string> url(temporaryTarnwickVersionURL, "file://" + f.world.root() + "/none/version.txt");
  readinessCleanup cleanup;
  Error err = StartTemporaryTarnwick(Context::background(), f.failedProbe(), &cleanup);
  EXPECT_EQ(err.text(), "本地文件不存在: " + f.world.root() + "/none/version.txt");
  EXPECT_EQ(f.out.health.str(), "Tarnwick health: failed reason=summary,mirrors,registry\n");
  EXPECT_TRUE(f.world.tmpEntries().empty());
}

TEST(TemporaryService, FailedHealthWaitStopsAndRemovesTheService) {
  TemporaryFixture f;
  f.release();
  // Health never turns OK, so the start gives up after 200 ms. That number is what appears in the
  // error.
  HookGuard<std::chrono::milliseconds> shortWait(readinessWaitLimit, std::chrono::milliseconds(200));
  HookGuard<healthChecker> never(checkHealth, [](const Context&) { return HealthResult{}; });
  readinessCleanup cleanup;
  Error err = StartTemporaryTarnwick(Context::background(), f.failedProbe(), &cleanup);
  EXPECT_EQ(err.text(), "Tarnwick service did not become healthy within 200ms; run `tw-cli health` for details");
  EXPECT_TRUE(f.world.tmpEntries().empty());
  // The pid file proves the script did start. pop_back drops echo's newline, and a missing /proc
  // entry shows the process was ended and reaped.
  std::string pid = test::readText(f.marker + ".pid");
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  EXPECT_FALSE(test::pathExists("/proc/" + pid));
  cleanup();
}

TEST(TemporaryService, EndsWithTheContextAndStillCleansUp) {
  TemporaryFixture f;
  f.release(true);
  // withCancel returns the derived context together with the function that cancels it.
  auto [ctx, cancel] = Context::background().withCancel();
  readinessCleanup cleanup;
  ASSERT_FALSE(StartTemporaryTarnwick(ctx, f.failedProbe(), &cleanup));
  std::string pid = test::readText(f.marker + ".pid");
  pid.pop_back();
  // The script is stubborn, so only the cancellation path can end it here.
  cancel();
  // Killed at once: a zombie until the cleanup reaps it.
  bool ended = false;
  // Polls up to 200 × 10 ms = 2 s. The state letter follows the parenthesised command name in
  // /proc/<pid>/stat, so ") Z " marks a zombie.
  for (int i = 0; i < 200 && !ended; ++i) {
    std::string stat = test::readText("/proc/" + pid + "/stat");
    ended = stat.find(") Z ") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  auto started = std::chrono::steady_clock::now();
  cleanup();
  // The process is already dead, so cleanup skips the grace wait and finishes under 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_TRUE(f.world.tmpEntries().empty());
  EXPECT_FALSE(test::pathExists("/proc/" + pid));
}

// With no service installed, the Docker readiness path starts the temporary service. Its cleanup
// interrupts it once.
TEST(TemporaryService, DockerReadinessStartsItWhenNothingIsInstalled) {
  TemporaryFixture f;
  f.release();
  readinessCleanup cleanup;
  ASSERT_FALSE(EnsureTarnwickReadyForDocker(Context::background(), &cleanup)) << f.out.readiness.str();
  EXPECT_FALSE(f.runtimeDir().empty());
  cleanup();
  EXPECT_EQ(f.interrupts(), 1);
  EXPECT_TRUE(f.world.tmpEntries().empty());
}

}  // namespace
}  // namespace tw
