// The readiness report that `doctor --json`, `doctor <tool>` and
// `doctor scoop` share: its checks, the coded failure of a failed check and
// the service recovery check, and its two written forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/execution_terms.h"
#include "app/service/native/service_manager.h"
#include "platform/error.h"

namespace tw {

struct toolDoctorCheck {
  std::string ID;       // "executable", "tool_version", "service_health", "service_capabilities", ...
  std::string Status;   // "pass" or "fail"
  std::string Message;
  std::string Action;   // left out when empty
  std::string Code;     // left out when empty
  std::vector<std::string> NextCommand;  // left out when empty
};

struct toolDoctorReport {
  int SchemaVersion = 1;
  std::string Tool;
  std::string Overall = "pass";
  toolExecutionPolicy Policy;
  std::optional<std::vector<toolExecutionStage>> Stages;  // nullopt: written as null
  std::vector<toolDoctorCheck> Checks;
};

// A passed check.
toolDoctorCheck passedDoctorCheck(std::string id, std::string message);
// A failed check; the code and the next command are left out when empty.
toolDoctorCheck failedDoctorCheck(std::string id, std::string message, std::string action, std::string code = "",
                                  std::vector<std::string> next = {});

// Completes the failed check (its code from its ID when it has none), adds
// it to the report, writes the report and returns the coded failure.
Error finishToolDoctor(bool json, toolDoctorReport report, toolDoctorCheck failed);

// The failed "service_health" check, coded and with its recovery command by
// the service's state.
toolDoctorCheck serviceRecoveryCheck(const std::string& message);
// The same for a given state query's answer.
toolDoctorCheck serviceRecoveryCheckForState(const std::string& message, const serviceStatusResult& state);

// Writes the report to cliOutput: JSON with two-space indentation and no HTML
// escaping, or one line per check and the result line.
Error writeToolDoctorReport(bool json, const toolDoctorReport& report);

}  // namespace tw
