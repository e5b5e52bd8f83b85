/*
 * Checks the readiness logic that runs before commands needing a healthy service. The fixture
 * replaces the health checker, the start function, both output writers and the poll and wait
 * timings with hooks whose state lives in the fixture. checks_ counts probes, starts_ counts start
 * calls, and a successful start makes health arrive 100 ms later. EnsureTarnwickReady probes,
 * optionally starts the service, then polls until healthy or the limit. The Docker variant can
 * also fall back to a temporary service and returns a cleanup that the caller runs.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/core/errors.h"
#include "app/frame/cli.h"
#include "app/service/health.h"
#include "app/service/management_operations.h"
#include "app/service/service_control.h"
#include "platform/io.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using testing::ScopedValue;

// All three checks pass; its health line reads "ok version=1.2.3".
HealthResult healthyResult() { return HealthResult{true, true, true, "1.2.3", "", "", {}, {}}; }
HealthResult downResult() {
  // Three failing checks; the health line joins the text before each colon into
  // "reason=summary,mirrors,registry".
  return HealthResult{false, false, false, "", "", "", {"summary: x", "mirrors: x", "registry: x"}, {}};
}

// The service becomes healthy once `healthyAfter` has passed since start().
class ReadinessTest : public ::testing::Test {
 protected:
  void becomesHealthyAfter(Clock::duration d) { healthyAt_ = Clock::now() + d; }

  // The maximum time point means never healthy until a test or the start hook sets a time.
  Clock::time_point healthyAt_ = Clock::time_point::max();
  int checks_ = 0;
  int starts_ = 0;
  bool temporaryStopped_ = false;
  Error startError_;
  BufferWriter readiness_, health_;

  ScopedValue<Writer*> readinessOut_{readinessOutput, &readiness_};
  ScopedValue<Writer*> healthOut_{healthStatusOutput, &health_};
  // A 20 ms poll and a 300 ms limit keep failing waits short; at most about 15 polls fit in one
  // wait.
  ScopedValue<std::chrono::milliseconds> poll_{healthPollPeriod, 20ms};
  ScopedValue<std::chrono::milliseconds> limit_{readinessWaitLimit, 300ms};
  // Health depends only on the clock compared with healthyAt_, and every probe is counted.
  ScopedValue<healthChecker> check_{checkHealth, [this](const Context&) {
                                      ++checks_;
                                      return Clock::now() >= healthyAt_ ? healthyResult() : downResult();
                                    }};
  // A failing start leaves healthyAt_ alone, so the service stays down.
  ScopedValue<std::function<Error()>> start_{startTarnwickService, [this] {
                                               ++starts_;
                                               if (!startError_) becomesHealthyAfter(100ms);
                                               return startError_;
                                             }};
};

TEST_F(ReadinessTest, HealthyAtOnceSaysNothing) {
  becomesHealthyAfter(0ms);
  // A healthy first probe ends both modes at once, with no start and no output.
  for (bool autoStart : {false, true}) {
    EXPECT_FALSE(EnsureTarnwickReady(Context::background(), autoStart));
  }
  // Even with nothing started, a callable cleanup is handed back, so callers may always call it.
  readinessCleanup cleanup;
  EXPECT_FALSE(EnsureTarnwickReadyForDocker(Context::background(), &cleanup));
  ASSERT_TRUE(cleanup);
  cleanup();
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(readiness_.str(), "");
  EXPECT_EQ(health_.str(), "");
}

TEST_F(ReadinessTest, UnhealthyWithoutAutoStartWaitsForTheLimit) {
  auto begin = Clock::now();
  // Without auto start, nothing is started and the wait runs to the 300 ms limit; the 2 s and
  // 20-check bounds prove that polling stops there.
  Error err = EnsureTarnwickReady(Context::background(), false);
  auto took = Clock::now() - begin;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Tarnwick service did not become healthy within 300ms; run `tw-cli health` for details");
  EXPECT_EQ(starts_, 0);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // The first probe, one for the wait's first check, then one per poll.
  EXPECT_GE(checks_, 4);
  EXPECT_LE(checks_, 20);
  EXPECT_EQ(readiness_.str(), "");
  // The failed state is printed once, to the health writer, not once per poll.
  EXPECT_EQ(health_.str(), "Tarnwick health: failed reason=summary,mirrors,registry\n");
}

TEST_F(ReadinessTest, AutoStartThenHealthy) {
  auto begin = Clock::now();
  // One start and one notice, then polling until health arrives 100 ms after the start.
  EXPECT_FALSE(EnsureTarnwickReady(Context::background(), true));
  EXPECT_GE(Clock::now() - begin, 100ms);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(readiness_.str(), "Tarnwick is not healthy; attempting to start service\n");
  EXPECT_EQ(health_.str(), "Tarnwick health: ok version=1.2.3\n");
}

TEST_F(ReadinessTest, AutoStartWithNothingInstalled) {
  // A not-installed start error is returned as is, with the install hint and no wait.
  startError_ = newCodedError("TARNWICK_SERVICE_NOT_INSTALLED", "服务未安装", errServiceNotInstalled());
  Error err = EnsureTarnwickReady(Context::background(), true);
  EXPECT_EQ(err, startError_);
  EXPECT_EQ(checks_, 1);  // no wait
  EXPECT_EQ(readiness_.str(),
            "Tarnwick is not healthy; attempting to start service\n"
            "未检测到已安装的 Tarnwick 服务或 Docker Compose 部署。\n"
            "提示: 可手动运行 `tw-cli service install --mode auto --yes` 安装常驻服务，加快后续加速启动速度。\n");
  EXPECT_EQ(health_.str(), "Tarnwick health: failed reason=summary,mirrors,registry\n");

  // Another start failure prints no hint.
  readiness_.clear();
  startError_ = newError("启动服务失败: exit status 5");
  EXPECT_EQ(EnsureTarnwickReady(Context::background(), true), startError_);
  EXPECT_EQ(readiness_.str(), "Tarnwick is not healthy; attempting to start service\n");
}

TEST_F(ReadinessTest, JSONModeDiscardsTheNoticeButKeepsTheHealthLine) {
  // The frame swaps readinessOutput for a discarding writer in JSON mode.
  ScopedValue<Writer*> quiet(readinessOutput, &discardWriter());
  startError_ = newCodedError("TARNWICK_SERVICE_NOT_INSTALLED", "服务未安装", errServiceNotInstalled());
  // The error still comes back; only the notice and hint are discarded.
  EXPECT_TRUE(EnsureTarnwickReady(Context::background(), true));
  EXPECT_EQ(readiness_.str(), "");
  EXPECT_EQ(health_.str(), "Tarnwick health: failed reason=summary,mirrors,registry\n");
}

TEST_F(ReadinessTest, CancelledWaitReportsTheContextError) {
  auto [ctx, cancel] = Context::background().withCancel();
  ScopedValue<healthChecker> check(checkHealth, [&, cancel = cancel](const Context&) {
    // Cancels during the third probe; the wait then returns the context error long before its 10 s
    // limit, with no further probes.
    if (++checks_ == 3) cancel();
    return downResult();
  });
  Error err = waitForTarnwickHealthy(ctx, 10s, nullptr);
  EXPECT_TRUE(isError(err, contextCanceled())) << err.text();
  EXPECT_EQ(checks_, 3);
  EXPECT_EQ(health_.str(), "Tarnwick health: failed reason=summary,mirrors,registry\n");
}

TEST_F(ReadinessTest, DockerReadinessFallsBackToATemporaryService) {
  // When nothing is installed, the Docker variant passes the failed probe result to the
  // temporary-service hook and returns the cleanup that the hook set.
  startError_ = newCodedError("TARNWICK_SERVICE_NOT_INSTALLED", "服务未安装", errServiceNotInstalled());
  std::string seenResult;
  ScopedValue<std::function<Error(const Context&, const HealthResult&, readinessCleanup*)>> temporary(
      startTemporaryTarnwickForReadiness,
      [&](const Context&, const HealthResult& result, readinessCleanup* cleanup) {
        seenResult = result.SimpleStatusLine();
        *cleanup = [&] { temporaryStopped_ = true; };
        return Error();
      });
  readinessCleanup cleanup;
  EXPECT_FALSE(EnsureTarnwickReadyForDocker(Context::background(), &cleanup));
  EXPECT_EQ(seenResult, "failed reason=summary,mirrors,registry");
  ASSERT_TRUE(cleanup);
  EXPECT_FALSE(temporaryStopped_);
  cleanup();
  EXPECT_TRUE(temporaryStopped_);
  EXPECT_NE(readiness_.str().find("未检测到已安装的 Tarnwick 服务"), std::string::npos);
  // This path prints no health line.
  EXPECT_EQ(health_.str(), "");
}

TEST_F(ReadinessTest, DockerReadinessFailures) {
  startError_ = newCodedError("TARNWICK_SERVICE_NOT_INSTALLED", "服务未安装", errServiceNotInstalled());
  // A temporary service that cannot start: its error, and a cleanup that does nothing.
  ScopedValue<std::function<Error(const Context&, const HealthResult&, readinessCleanup*)>> temporary{
      startTemporaryTarnwickForReadiness, [](const Context&, const HealthResult&, readinessCleanup* cleanup) {
        *cleanup = [] {};
        return newError("a temporary Tarnwick service could not start");
      }};
  readinessCleanup cleanup;
  Error err = EnsureTarnwickReadyForDocker(Context::background(), &cleanup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "a temporary Tarnwick service could not start");
  ASSERT_TRUE(cleanup);
  cleanup();

  // A start error other than not-installed is returned itself, not the temporary service's error.
  startError_ = newError("启动服务失败: exit status 5");
  err = EnsureTarnwickReadyForDocker(Context::background(), &cleanup);
  EXPECT_EQ(err, startError_);
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(health_.str(), "Tarnwick health: failed reason=summary,mirrors,registry\n");

  // A start that works is followed by the wait.
  startError_ = Error();
  EXPECT_FALSE(EnsureTarnwickReadyForDocker(Context::background(), &cleanup));
  // One start per call across the three calls.
  EXPECT_EQ(starts_, 3);
}

TEST(ReadinessHooksTest, StartHookDefaultsToServiceControl) {
  // Outside any ScopedValue the hook holds a plain function pointer to StartTarnwickService.
  auto* target = startTarnwickService.target<Error (*)()>();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*target, &StartTarnwickService);
}

}  // namespace
}  // namespace tw
