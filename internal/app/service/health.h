// The health probe of the local service, the address rules that turn
// listen addresses into base URLs, readiness with automatic start, and the
// bounded wait for health.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service/service_config.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/io.h"

namespace tw {

struct HealthResult {
  bool SummaryOK = false;
  bool MirrorsOK = false;
  bool RegistryOK = false;
  std::string Version;
  std::string BuildCommit;
  std::string BuildNumber;
  std::vector<std::string> Errors;
  // The first probe this process could not make for want of descriptors of
  // its own (EMFILE, ENFILE): a failure that says nothing of the service.
  Error ownFailure;

  // All three probes passed and nothing was recorded.
  bool healthy() const { return SummaryOK && MirrorsOK && RegistryOK && Errors.empty(); }
  // "summary,mirrors,registry" for the failed probes, "unreachable" when all
  // passed but an error was recorded, else "".
  std::string SimpleFailureReason() const;
  // "ok version=V" / "ok" / "failed reason=R" / "failed".
  std::string SimpleStatusLine() const;
};

// Where one service is reached: scheme, "://", host and port, no trailing "/".
struct healthCheckTargets {
  std::string AdminBaseURL;
  std::string TLSBaseURL;

  friend bool operator==(const healthCheckTargets&, const healthCheckTargets&) = default;
};

inline const std::string defaultAdminBaseURL = "http://127.0.0.1:5003";
inline const std::string defaultTLSBaseURL = "https://127.0.0.1:5443";

// The client of one probe: a whole-request limit, the connections it keeps
// alive between its requests (the process-wide pool, the platform's default
// transport) and, for the gateway alone, no certificate check on a pool of
// its own.
struct healthHTTPClient {
  std::chrono::milliseconds timeout{3000};
  bool insecureSkipVerify = false;
  std::shared_ptr<http::ConnectionPool> pool = http::sharedConnectionPool();
};

inline constexpr size_t healthBodyLimit = 1 << 20;

// Probes the installed service, wherever its configuration says it is.
HealthResult CheckHealth(const Context& ctx);
// Probes one service: summary, mirrors overview, gateway "/v2/".
HealthResult CheckHealthWithTargets(const Context& ctx, const healthCheckTargets& targets);

healthCheckTargets healthCheckTargetsForConfig(const userConfig& cfg);
healthCheckTargets normalizeHealthCheckTargets(const healthCheckTargets& targets);
std::vector<healthCheckTargets> appendUniqueHealthCheckTarget(std::vector<healthCheckTargets> existing,
                                                              const healthCheckTargets& candidate);
std::string healthBaseURLFromAddr(const std::string& scheme, const std::string& addr, const std::string& fallback);

// One GET: any 2xx gives the body (cut at 1 MiB); another status fails with
// "URL returned STATUS".
Expected<std::string> getOK(const Context& ctx, const healthHTTPClient& client, const std::string& url);

// Process-wide hooks, set at start-up and replaced only by tests.
using healthChecker = std::function<HealthResult(const Context&)>;
extern healthChecker checkHealth;               // default CheckHealth
extern healthChecker checkHealthForUpgrade;     // default CheckHealth
extern healthChecker checkHealthForToolDoctor;  // default CheckHealth
extern std::function<Expected<std::string>(const Context&, const healthHTTPClient&, const std::string&)>
    getHealthOK;  // default getOK

// Readiness.

// The pause between two checks of a wait: 500 ms.
extern std::chrono::milliseconds healthPollPeriod;
// The limit the readiness checks wait: 30 s. Tests shorten it.
extern std::chrono::milliseconds readinessWaitLimit;

// What EnsureTarnwickReadyForDocker hands to its caller; never empty.
using readinessCleanup = std::function<void()>;
// The cleanup when readiness started nothing.
inline void noReadinessCleanup() {}

// Nil when the service is healthy now or becomes healthy within the limit;
// with autoStart an unhealthy service is started first.
Error EnsureTarnwickReady(const Context& ctx, bool autoStart);
// The same for Docker acceleration, with a temporary service as last
// resort; the caller runs the cleanup once when its work is over.
Error EnsureTarnwickReadyForDocker(const Context& ctx, readinessCleanup* cleanup);

// Checks until healthy, the context ends or the limit passes (0 or less:
// 30 s); a null checker is checkHealth. Prints the health line once.
Error waitForTarnwickHealthy(const Context& ctx, std::chrono::milliseconds timeout, healthChecker checker);
Error WaitForTarnwickHealthyWithTargets(const Context& ctx, std::chrono::milliseconds timeout,
                                        const healthCheckTargets& targets);

void printManualInstallHint(Writer& w);
// "Tarnwick health: " + SimpleStatusLine on healthStatusOutput.
void printHealthFinalStatus(const HealthResult& result);

// Starts the installed service (router package, Windows service or compose
// deployment); fails with a not-installed error when nothing is installed.
// Default StartTarnwickService.
extern std::function<Error()> startTarnwickService;
// Starts a temporary service for one command and gives its cleanup
// (default StartTemporaryTarnwick).
extern std::function<Error(const Context&, const HealthResult&, readinessCleanup*)> startTemporaryTarnwickForReadiness;
// The readiness entry points as the tool and Docker paths call them.
extern std::function<Error(const Context&)> ensureTarnwickReadyForTool;  // EnsureTarnwickReady(ctx, true)
extern std::function<Error(const Context&, readinessCleanup*)> ensureTarnwickReadyForDocker;

}  // namespace tw
