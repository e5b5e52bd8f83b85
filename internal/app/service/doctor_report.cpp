/*
 * Builds and prints a tool's doctor report. Checks are plain records made by passedDoctorCheck and
 * failedDoctorCheck. finishToolDoctor appends the failing check, fills in an error code and
 * recovery advice from its ID, writes the report and returns a CLI error.
 * serviceRecoveryCheckForState maps the service's state to a code and a next command. The report
 * is printed either as indented JSON or as one escaped terminal line per check plus a result line.
 */
#include "app/service/doctor_report.h"

#include "app/core/cli_failure.h"
#include "app/core/command_display.h"
#include "app/core/error_codes.h"
#include "app/core/errors.h"
#include "app/core/output.h"
#include "app/service/service_control.h"
#include "app/service/service_config.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/strings.h"

namespace tw {

namespace {

json::Value doctorReportJSON(const toolDoctorReport& report) {
  json::Value doc = json::Value::object();
  doc.set("schema_version", report.SchemaVersion);
  doc.set("tool", report.Tool);
  doc.set("overall", report.Overall);
  doc.set("policy", report.Policy);
  // The "stages" key is always present in the JSON, set to null when the report has no stages.
  if (report.Stages) {
    doc.set("stages", *report.Stages);
  } else {
    doc.set("stages", nullptr);
  }
  json::Value checks = json::Value::array();
  for (const toolDoctorCheck& c : report.Checks) {
    json::Value check = json::Value::object();
    check.set("id", c.ID);
    check.set("status", c.Status);
    check.set("message", c.Message);
    // Empty optional fields are left out of the JSON rather than written as empty strings or
    // lists.
    if (!c.Action.empty()) check.set("action", c.Action);
    if (!c.Code.empty()) check.set("code", c.Code);
    if (!c.NextCommand.empty()) check.set("next_command", c.NextCommand);
    checks.push(std::move(check));
  }
  doc.set("checks", std::move(checks));
  return doc;
}

}  // namespace

toolDoctorCheck passedDoctorCheck(std::string id, std::string message) {
  // A passing check carries no action, code or next command.
  return toolDoctorCheck{std::move(id), "pass", std::move(message), "", "", {}};
}

toolDoctorCheck failedDoctorCheck(std::string id, std::string message, std::string action, std::string code,
                                  std::vector<std::string> next) {
  return toolDoctorCheck{std::move(id), "fail", std::move(message), std::move(action), std::move(code),
                         std::move(next)};
}

Error finishToolDoctor(bool json, toolDoctorReport report, toolDoctorCheck failed) {
  // A code the caller already set is kept as is. Only an empty code is derived from the ID, and an
  // unknown ID gets operationFailed.
  if (failed.Code.empty()) {
    if (failed.ID == "executable") {
      failed.Code = errorcode::toolNotFound;
    } else if (failed.ID == "tool_version") {
      failed.Code = errorcode::toolVersionUnsupported;
    } else if (failed.ID == "service_capabilities") {
      // On OpenWrt the fixed recovery action replaces any next command, so no upgrade command is
      // suggested.
      if (isOpenWrtPlatform()) {
        failed.Code = errorcode::openwrtPackageManaged;
        failed.Action = errorcode::openwrtRecoveryAction;
        failed.NextCommand.clear();
      } else {
        failed.Code = errorcode::serviceUpgradeRequired;
        failed.NextCommand = {"tw-cli", "service", "upgrade"};
      }
    } else {
      failed.Code = errorcode::operationFailed;
    }
  }
  // The failing check is appended after any checks already in the report, and the overall result
  // is forced to fail before writing.
  report.Overall = "fail";
  report.Checks.push_back(failed);
  // When writing fails, that error is returned instead of the doctor failure.
  if (Error err = writeToolDoctorReport(json, report)) return err;
  // With Tool "x" the message reads "doctor found tw-cli x is not ready: " followed by the check's
  // message.
  return cliErrorWithAdvice(failed.Code, format("doctor found tw-cli %s is not ready: %s", report.Tool, failed.Message),
                            Error(), failed.NextCommand, failed.Action);
}

toolDoctorCheck serviceRecoveryCheck(const std::string& message) {
  // This variant reads the live service status. The ForState variant takes the status as an
  // argument.
  return serviceRecoveryCheckForState(message, TarnwickServiceStatus());
}

toolDoctorCheck serviceRecoveryCheckForState(const std::string& message, const serviceStatusResult& state) {
  // The action starts empty and is later set from the next command. The OpenWrt not-installed path
  // returns early with its own action instead.
  toolDoctorCheck check = failedDoctorCheck("service_health", message, "");
  if (state.Err && isNotInstalledError(state.Err)) {
    if (isOpenWrtPlatform()) {
      check.Code = errorcode::openwrtPackageManaged;
      check.Action = errorcode::openwrtRecoveryAction;
      return check;
    }
    check.Code = errorcode::serviceNotInstalled;
    check.NextCommand = {"tw-cli", "service", "install"};
  } else if (state.Err) {
    check.Code = errorcode::serviceStateUnknown;
    // The state error's text is appended to the message, so the report shows why the state is
    // unknown.
    check.Message += "; service state: " + state.Err.text();
    check.NextCommand = {"tw-cli", "doctor"};
  } else if (state.Status == serviceStatus::stopped) {
    check.Code = errorcode::serviceStopped;
    check.NextCommand = {"tw-cli", "service", "start"};
  } else if (state.Status == serviceStatus::running) {
    check.Code = errorcode::serviceUnhealthy;
    check.NextCommand = {"tw-cli", "doctor"};
  } else {
    check.Code = errorcode::serviceStateUnknown;
    check.NextCommand = {"tw-cli", "doctor"};
  }
  check.Action = commandDisplay(check.NextCommand);
  return check;
}

Error writeToolDoctorReport(bool json, const toolDoctorReport& report) {
  if (json) {
    json::EncodeOptions options;
    options.indent = true;
    // HTML escaping is off, so characters such as < and & stay literal in the JSON output.
    options.escapeHTML = false;
    options.trailingNewline = true;
    return cliOutput->write(json::encode(doctorReportJSON(report), options));
  }
  // The messages carry the service's and the tools' own texts (a path, a
  // version line, an answer): each line is written escaped as a whole.
  std::string out;
  const auto line = [&out](std::string_view text) { appendTerminalLine(out, text); };
  for (const toolDoctorCheck& c : report.Checks) {
    // %-5s pads the upper-cased status to five columns, so "pass" prints as "PASS " and the ID
    // starts at column 6. The six spaces before "next:" line it up under the IDs.
    line(format("%-5s %s: %s", toUpper(c.Status), c.ID, c.Message));
    if (!c.Action.empty()) line(format("      next: %s", c.Action));
  }
  line(format("Result: %s", toUpper(report.Overall)));
  return cliOutput->write(out);
}

}  // namespace tw
