// The doctor report that every doctor shares: the service recovery check by
// the service's state, and the written report with its coded failure.
#include <gtest/gtest.h>

#include "app/core/cli_failure.h"
#include "app/core/errors.h"
#include "app/service/doctor_report.h"
#include "app/service/service_config.h"
#include "app/service/native/service_manager.h"
#include "support/cli_runner.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::ScopedValue;

// Each case maps one service state to a failing check with ID service_health. The second case
// builds its own error with the code TARNWICK_SERVICE_NOT_INSTALLED rather than calling
// errServiceNotInstalled(), yet on a router it still yields OPENWRT_PACKAGE_MANAGED and no next
// command. A running service with the router flag set still gives SERVICE_UNHEALTHY, so among
// these cases the flag changes only the not-installed outcome.
TEST(ServiceRecoveryCheck, ByServiceState) {
  bool router = false;
  // The hook's lambda reads router by reference, so assigning router inside the loop switches the
  // platform for each case without reinstalling the hook.
  ScopedValue<std::function<bool()>> routerHook(isOpenWrtPlatform, [&] { return router; });
  struct Case {
    std::string name;
    serviceStatusResult state;
    bool onRouter;
    std::string code;
    std::vector<std::string> next;
    std::string action;
    std::string message;
  };
  const Case cases[] = {
      {"not installed", {serviceStatus::unknown, errServiceNotInstalled()}, false, "SERVICE_NOT_INSTALLED",
       {"tw-cli", "service", "install"}, "tw-cli service install", "m"},
      {"not installed on a router", {serviceStatus::unknown, newCodedError("TARNWICK_SERVICE_NOT_INSTALLED", "x")},
       true, "OPENWRT_PACKAGE_MANAGED", {}, "use opkg/Orbfen", "m"},
      {"query failed", {serviceStatus::unknown, newError("access is denied")}, false, "SERVICE_STATE_UNKNOWN",
       {"tw-cli", "doctor"}, "tw-cli doctor", "m; service state: access is denied"},
      {"stopped", {serviceStatus::stopped, Error()}, false, "SERVICE_STOPPED", {"tw-cli", "service", "start"},
       "tw-cli service start", "m"},
      {"running", {serviceStatus::running, Error()}, true, "SERVICE_UNHEALTHY", {"tw-cli", "doctor"},
       "tw-cli doctor", "m"},
      {"unknown", {serviceStatus::unknown, Error()}, false, "SERVICE_STATE_UNKNOWN", {"tw-cli", "doctor"},
       "tw-cli doctor", "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router = c.onRouter;
    // The message "m" passes through unchanged, except in the query-failed case, where the state
    // error is appended as "; service state: access is denied".
    toolDoctorCheck check = serviceRecoveryCheckForState("m", c.state);
    EXPECT_EQ(check.ID, "service_health");
    EXPECT_EQ(check.Status, "fail");
    EXPECT_EQ(check.Code, c.code);
    EXPECT_EQ(check.NextCommand, c.next);
    EXPECT_EQ(check.Action, c.action);
    EXPECT_EQ(check.Message, c.message);
  }
}

// In the text report each check prints as its status, two spaces, "id: message". A failing check
// adds an indented "next:" line, and the report ends with a Result line. The returned error reads
// "CODE: doctor found tw-cli <tool> is not ready: <message>; next action: <action>".
TEST(FinishToolDoctor, TextReportThenFailure) {
  test::CapturedOutput output;
  toolDoctorReport report;
  report.Tool = "npm";
  report.Policy = "accelerated_network";
  report.Checks.push_back({"executable", "pass", "/usr/bin/npm", "", "", {}});

  toolDoctorCheck stopped =
      serviceRecoveryCheckForState("failed reason=summary", {serviceStatus::stopped, Error()});
  Error err = finishToolDoctor(false, report, stopped);
  EXPECT_EQ(output.outBuf.str(),
            "PASS  executable: /usr/bin/npm\n"
            "FAIL  service_health: failed reason=summary\n"
            "      next: tw-cli service start\n"
            "Result: FAIL\n");
  EXPECT_EQ(err.text(),
            "SERVICE_STOPPED: doctor found tw-cli npm is not ready: failed reason=summary; next action: tw-cli "
            "service start");
  // The cliFailure found inside the returned error carries the check's next command as separate
  // arguments.
  EXPECT_EQ(findError<cliFailure>(err)->NextCommand, (std::vector<std::string>{"tw-cli", "service", "start"}));

  // A check of another doctor without a code is an operation failure; an
  // absent stage list is null.
  output.outBuf.clear();
  report.Tool = "service";
  // Passing true gives the JSON form, which is why the output is searched for a "stages" key. A
  // failing check with an empty code falls back to OPERATION_FAILED.
  err = finishToolDoctor(true, report, {"config", "fail", "unreadable", "fix it", "", {}});
  EXPECT_EQ(findErrorCode(err), "OPERATION_FAILED");
  EXPECT_NE(output.outBuf.str().find("\"stages\": null,"), std::string::npos) << output.outBuf.str();
}

}  // namespace
}  // namespace tw
