// Readiness with automatic start, and the bounded wait for health.
#include "app/core/errors.h"
#include "app/core/output.h"
#include "app/service/health.h"
#include "app/service/management_operations.h"
#include "app/service/service_control.h"
#include "app/service/temporary_service.h"
#include "platform/flags.h"
#include "platform/format.h"

namespace tw {

std::chrono::milliseconds healthPollPeriod{500};
std::chrono::milliseconds readinessWaitLimit{30000};

namespace {

constexpr const char* notHealthyNotice = "Tarnwick is not healthy; attempting to start service";
constexpr std::chrono::milliseconds defaultHealthWaitLimit{30000};

}  // namespace

std::function<Error()> startTarnwickService = StartTarnwickService;
std::function<Error(const Context&, const HealthResult&, readinessCleanup*)> startTemporaryTarnwickForReadiness =
    StartTemporaryTarnwick;
std::function<Error(const Context&)> ensureTarnwickReadyForTool = [](const Context& ctx) {
  return EnsureTarnwickReady(ctx, true);
};
std::function<Error(const Context&, readinessCleanup*)> ensureTarnwickReadyForDocker = EnsureTarnwickReadyForDocker;

// Notices are best effort: the readiness result is what the caller acts on.
void printManualInstallHint(Writer& w) {
  (void)writeLine(w, "未检测到已安装的 Tarnwick 服务或 Docker Compose 部署。");
  (void)writeLine(w, "提示: 可手动运行 `tw-cli service install --mode auto --yes` 安装常驻服务，加快后续加速启动速度。");
}

void printHealthFinalStatus(const HealthResult& result) {
  sayLineOn(*healthStatusOutput, "Tarnwick health: " + result.SimpleStatusLine());
}

Error waitForTarnwickHealthy(const Context& ctx, std::chrono::milliseconds timeout, healthChecker checker) {
  if (!checker) checker = checkHealth;
  HealthResult last = checker(ctx);
  if (last.healthy()) {
    printHealthFinalStatus(last);
    return Error();
  }
  // A non-positive timeout means 30 s. The first check has already run, and the deadline is
  // counted from after it.
  if (timeout <= std::chrono::milliseconds::zero()) timeout = defaultHealthWaitLimit;
  const Clock::time_point deadline = Clock::now() + timeout;
  Clock::time_point nextTick = Clock::now() + healthPollPeriod;
  for (;;) {
    // Each pass sleeps until the next tick or the deadline, whichever is nearer. A true result
    // from the wait is taken as the context ending, and the context's error is returned.
    Clock::time_point wake = std::min(deadline, nextTick);
    Clock::time_point now = Clock::now();
    if (ctx.waitFor(wake > now ? wake - now : Clock::duration::zero())) {
      printHealthFinalStatus(last);
      return ctx.err();
    }
    now = Clock::now();
    if (now >= deadline) {
      printHealthFinalStatus(last);
      return errorf("Tarnwick service did not become healthy within %s; run `tw-cli health` for details",
                    formatDuration(timeout));
    }
    // A wake before the tick, because the deadline was nearer or the wait returned early, loops
    // without checking.
    if (now < nextTick) continue;
    last = checker(ctx);
    if (last.healthy()) {
      printHealthFinalStatus(last);
      return Error();
    }
    // Ticks that fell due during a slow check collapse into one.
    now = Clock::now();
    while (nextTick <= now) nextTick += healthPollPeriod;
  }
}

Error WaitForTarnwickHealthyWithTargets(const Context& ctx, std::chrono::milliseconds timeout,
                                        const healthCheckTargets& targets) {
  return waitForTarnwickHealthy(ctx, timeout,
                                [targets](const Context& c) { return CheckHealthWithTargets(c, targets); });
}

namespace {

// A health check that this process could not make (no descriptor left)
// tells nothing of the service: it is neither started nor said to be
// missing, and the failure names what ran out.
Error ownHealthFailure(const HealthResult& result) {
  if (!result.ownFailure) return Error();
  printHealthFinalStatus(result);
  return errorf("cannot check Tarnwick's health: %w", result.ownFailure);
}

}  // namespace

Error EnsureTarnwickReady(const Context& ctx, bool autoStart) {
  HealthResult result = checkHealth(ctx);
  if (result.healthy()) return Error();
  // A descriptor shortage stops here, before any start attempt or wait.
  if (Error err = ownHealthFailure(result)) return err;
  if (autoStart) {
    (void)writeLine(*readinessOutput, notHealthyNotice);
    if (Error err = startTarnwickService()) {
      if (isNotInstalledError(err)) printManualInstallHint(*readinessOutput);
      printHealthFinalStatus(result);
      return err;
    }
  }
  // Without autoStart the wait still runs, giving a service that is already starting up to
  // readinessWaitLimit.
  return waitForTarnwickHealthy(ctx, readinessWaitLimit, checkHealth);
}

Error EnsureTarnwickReadyForDocker(const Context& ctx, readinessCleanup* cleanup) {
  readinessCleanup ignored;
  // A null pointer is redirected to a local, so the code below can always assign through it; the
  // caller then never sees the cleanup.
  if (!cleanup) cleanup = &ignored;
  *cleanup = noReadinessCleanup;
  HealthResult result = checkHealth(ctx);
  if (result.healthy()) return Error();
  if (Error err = ownHealthFailure(result)) return err;
  (void)writeLine(*readinessOutput, notHealthyNotice);
  Error err = startTarnwickService();
  // When the start succeeds, the service is waited for and the cleanup stays the no-op, since
  // nothing temporary was started.
  if (!err) return waitForTarnwickHealthy(ctx, readinessWaitLimit, checkHealth);
  if (isNotInstalledError(err)) {
    printManualInstallHint(*readinessOutput);
    readinessCleanup temporary = noReadinessCleanup;
    // Only a not-installed error falls back to a temporary service, which is given the failed
    // probe result. When it succeeds, no health wait follows here.
    Error startErr = startTemporaryTarnwickForReadiness(ctx, result, &temporary);
    if (startErr) return startErr;
    *cleanup = temporary ? temporary : readinessCleanup(noReadinessCleanup);
    return Error();
  }
  // Any other start failure is returned after the health line is printed.
  printHealthFinalStatus(result);
  return err;
}

}  // namespace tw
