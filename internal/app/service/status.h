// `tw-cli status` and `tw-cli doctor`: one snapshot of the local service (its
// state in the service manager and the three health probes), shown as text,
// as the status document or as the doctor's checklist and report, and the
// doctor's repair by starting the service. The frame sends `doctor <tool>`
// and `doctor scoop` to the tool and Scoop doctors instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/service/health.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// `tw-cli status [--json]`.
Error runCLIStatus(const std::vector<std::string>& args);
// `tw-cli doctor [--fix | --json]`: the service's own doctor.
Error runCLIDoctor(const std::vector<std::string>& args);

// One reading of the service. Only the probes decide whether it is healthy;
// the state and its query's error are shown beside them.
struct statusSnapshot {
  std::string Service;  // "running", "stopped" or "unknown"
  Error ServiceError;   // the state query's error, if any
  HealthResult Health;

  bool healthy() const { return Health.healthy(); }
};

// The state query first, then the probe through the checkHealth hook.
statusSnapshot readStatusSnapshot(const Context& ctx);

// The status document on cliOutput: two-space indentation, HTML characters
// escaped, one final line feed. Gives the write error.
Error writeStatusJSON(const statusSnapshot& snapshot);
// The text form of `status` on cliOutput.
void writeStatusText(const statusSnapshot& snapshot);
// The doctor's PASS/WARN/FAIL checklist on cliOutput.
void writeDoctorReport(const statusSnapshot& snapshot);

// Process-wide hooks, set at start-up and replaced only by tests.
extern std::function<statusSnapshot(const Context&)> collectStatusSnapshot;  // default readStatusSnapshot
extern std::function<Error(const Context&)> repairTarnwick;  // default EnsureTarnwickReady(ctx, true)

}  // namespace tw
