#include "app/tools/tool_doctor.h"

#include "app/core/cli_failure.h"
#include "app/core/command_display.h"
#include "app/core/error_codes.h"
#include "app/core/errors.h"
#include "app/core/output.h"
#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "app/service/service_config.h"
#include "app/service/service_control.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

std::function<Expected<std::string>(const std::string&)> lookPathForToolDoctor = proc::lookPath;

namespace {

constexpr const char* openWrtAction = "use opkg/Orbfen";

toolDoctorCheck passed(std::string id, std::string message) {
  return toolDoctorCheck{std::move(id), "pass", std::move(message), "", "", {}};
}

toolDoctorCheck failedCheck(std::string id, std::string message, std::string action) {
  return toolDoctorCheck{std::move(id), "fail", std::move(message), std::move(action), "", {}};
}

// A typical network command of the tool, planned for the diagnosis.
std::vector<std::string> diagnosticArgs(const toolProfile* row) {
  if (row && !row->DoctorArguments.empty()) return row->DoctorArguments;
  return {"install"};
}

// The doctor's version gate: a row may name one of its own (mise's
// replaceable gate, cargo's read-only one that installs no toolchain).
toolVersionGate doctorVersionGate(const toolProfile* row, const toolExecutionPlan& plan) {
  if (row && row->DoctorCheckVersion) return row->DoctorCheckVersion;
  return plan.CheckVersion;
}

std::string healthMessage(const HealthResult& health) {
  std::string message = health.SimpleStatusLine();
  if (!health.Errors.empty()) message += ": " + join(health.Errors, "; ");
  return message;
}

// The capability check; nullopt when it passed (the pass is appended).
std::optional<toolDoctorCheck> capabilityCheck(const toolExecutionPlan& plan, toolDoctorReport& report) {
  auto set = readServiceCapabilitiesForTool(Context::background());
  std::string message;
  if (!set) {
    message = set.error().text();
  } else {
    std::vector<std::string> missing;
    for (const std::string& name : plan.RequiredCapabilities) {
      bool present = false;
      for (const std::string& have : set->Capabilities) present = present || have == name;
      if (!present) missing.push_back(name);
    }
    if (set->SchemaVersion == 1 && missing.empty()) {
      report.Checks.push_back(passed("service_capabilities",
                                     format("schema %d; %d required capabilities present", set->SchemaVersion,
                                            int(plan.RequiredCapabilities.size()))));
      return std::nullopt;
    }
    message = !missing.empty() ? "missing: " + join(missing, ", ")
                               : format("incompatible schema %d", set->SchemaVersion);
  }
  return failedCheck("service_capabilities", message, "tw-cli service upgrade");
}

json::Value reportJSON(const toolDoctorReport& report) {
  json::Value doc = json::Value::object();
  doc.set("schema_version", report.SchemaVersion);
  doc.set("tool", report.Tool);
  doc.set("overall", report.Overall);
  doc.set("policy", report.Policy);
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
    if (!c.Action.empty()) check.set("action", c.Action);
    if (!c.Code.empty()) check.set("code", c.Code);
    if (!c.NextCommand.empty()) check.set("next_command", c.NextCommand);
    checks.push(std::move(check));
  }
  doc.set("checks", std::move(checks));
  return doc;
}

}  // namespace

Expected<toolDoctorArgs> parseToolDoctorArgs(const std::vector<std::string>& args) {
  if (args.size() == 1) return toolDoctorArgs{args[0], false};
  if (args.size() == 2 && args[1] == "--json") return toolDoctorArgs{args[0], true};
  return newError("usage: tw-cli doctor <npm|go|pip|uv|brew|mise|git> [--json]");
}

Error runToolDoctor(const std::vector<std::string>& args) {
  auto parsed = parseToolDoctorArgs(args);
  if (!parsed) return parsed.error();
  const std::string& tool = parsed->Tool;
  const bool json = parsed->JSON;

  const toolProfile* row = findToolProfile(tool);
  auto plan = buildToolExecutionPlan(tool, diagnosticArgs(row));
  if (!plan) return plan.error();

  toolDoctorReport report;
  report.Tool = tool;
  report.Policy = plan->Policy;
  report.Stages = plan->Stages;

  auto path = lookPathForToolDoctor(plan->Command.Name);
  if (!path) {
    return finishToolDoctor(json, std::move(report),
                            failedCheck("executable", path.error().text(),
                                        "install " + plan->Command.Name + " and retry"));
  }
  report.Checks.push_back(passed("executable", *path));

  for (const toolExecutionStage& stage : plan->Stages) {
    if (stage == stageToolVersion) {
      toolVersionGate gate = doctorVersionGate(row, *plan);
      if (Error err = gate ? gate(Context::background()) : Error()) {
        return finishToolDoctor(json, std::move(report),
                                failedCheck("tool_version", err.text(),
                                            "upgrade " + tool + " to >= " + plan->MinimumVersion));
      }
      report.Checks.push_back(passed("tool_version", ">= " + plan->MinimumVersion));
    } else if (stage == stageServiceHealth) {
      HealthResult health = checkHealthForToolDoctor(Context::background());
      if (!health.healthy()) {
        return finishToolDoctor(json, std::move(report), serviceRecoveryCheck(healthMessage(health)));
      }
      report.Checks.push_back(passed("service_health", health.SimpleStatusLine()));
    } else if (stage == stageServiceCapabilities) {
      if (auto failed = capabilityCheck(*plan, report)) return finishToolDoctor(json, std::move(report), *failed);
    }
  }
  return writeToolDoctorReport(json, report);
}

Error finishToolDoctor(bool json, toolDoctorReport report, toolDoctorCheck failed) {
  if (failed.Code.empty()) {
    if (failed.ID == "executable") {
      failed.Code = errorcode::toolNotFound;
    } else if (failed.ID == "tool_version") {
      failed.Code = errorcode::toolVersionUnsupported;
    } else if (failed.ID == "service_capabilities") {
      if (isOpenWrtPlatform()) {
        failed.Code = errorcode::openwrtPackageManaged;
        failed.Action = openWrtAction;
        failed.NextCommand.clear();
      } else {
        failed.Code = errorcode::serviceUpgradeRequired;
        failed.NextCommand = {"tw-cli", "service", "upgrade"};
      }
    } else {
      failed.Code = errorcode::operationFailed;
    }
  }
  report.Overall = "fail";
  report.Checks.push_back(failed);
  if (Error err = writeToolDoctorReport(json, report)) return err;
  return cliErrorWithAdvice(failed.Code, format("doctor found tw-cli %s is not ready: %s", report.Tool, failed.Message),
                            Error(), failed.NextCommand, failed.Action);
}

toolDoctorCheck serviceRecoveryCheck(const std::string& message) {
  return serviceRecoveryCheckForState(message, TarnwickServiceStatus());
}

toolDoctorCheck serviceRecoveryCheckForState(const std::string& message, const serviceStatusResult& state) {
  toolDoctorCheck check = failedCheck("service_health", message, "");
  if (state.Err && isNotInstalledError(state.Err)) {
    if (isOpenWrtPlatform()) {
      check.Code = errorcode::openwrtPackageManaged;
      check.Action = openWrtAction;
      return check;
    }
    check.Code = errorcode::serviceNotInstalled;
    check.NextCommand = {"tw-cli", "service", "install"};
  } else if (state.Err) {
    check.Code = errorcode::serviceStateUnknown;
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
    options.escapeHTML = false;
    options.trailingNewline = true;
    return cliOutput->write(json::encode(reportJSON(report), options));
  }
  std::string out;
  for (const toolDoctorCheck& c : report.Checks) {
    out += format("%-5s %s: %s\n", toUpper(c.Status), c.ID, c.Message);
    if (!c.Action.empty()) out += format("      next: %s\n", c.Action);
  }
  out += format("Result: %s\n", toUpper(report.Overall));
  return cliOutput->write(out);
}

}  // namespace tw
