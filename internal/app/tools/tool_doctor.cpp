/*
 * Diagnoses one tool's readiness without running its command. It parses the arguments, builds the
 * tool's execution plan for a representative command, checks the executable on the search path,
 * and then walks the plan's stages in order: tool version, service health and service
 * capabilities. Each passing check is appended to one shared report. The first failure ends the
 * run through finishToolDoctor with that check, and a run with no failure goes to
 * writeToolDoctorReport.
 */
#include "app/tools/tool_doctor.h"

#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/strings.h"

namespace tw {

// Replaceable process-wide hook, defaulting to proc::lookPath; the executable check calls it with
// the plan's command name.
std::function<Expected<std::string>(const std::string&)> lookPathForToolDoctor = proc::lookPath;

namespace {

// A typical network command of the tool, planned for the diagnosis.
std::vector<std::string> diagnosticArgs(const toolProfile* row) {
  if (row && !row->DoctorArguments.empty()) return row->DoctorArguments;
  // defaultToolNeedsGateway treats an empty argument list as needing no gateway, so a command word
  // is always supplied to get the network stages.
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
  // Health errors follow the status line, joined by "; ".
  if (!health.Errors.empty()) message += ": " + join(health.Errors, "; ");
  return message;
}

// The capability check; nullopt when it passed (the pass is appended).
std::optional<toolDoctorCheck> capabilityCheck(const toolExecutionPlan& plan, toolDoctorReport& report) {
  auto set = readServiceCapabilitiesForTool(signals::commandContext());
  std::string message;
  if (!set) {
    message = set.error().text();
  } else {
    std::vector<std::string> missing;
    for (const std::string& name : plan.RequiredCapabilities) {
      bool present = false;
      // Each required name is scanned against the whole reported set; duplicates in either list do
      // no harm.
      for (const std::string& have : set->Capabilities) present = present || have == name;
      if (!present) missing.push_back(name);
    }
    // The check passes only with schema 1 and nothing missing; when names are missing they are
    // reported in place of a schema mismatch.
    if (set->SchemaVersion == 1 && missing.empty()) {
      report.Checks.push_back(passedDoctorCheck("service_capabilities",
                                                format("schema %d; %d required capabilities present",
                                                       set->SchemaVersion, int(plan.RequiredCapabilities.size()))));
      return std::nullopt;
    }
    message = !missing.empty() ? "missing: " + join(missing, ", ")
                               : format("incompatible schema %d", set->SchemaVersion);
  }
  // A failed read and an incompatibility give the same check name and advice.
  return failedDoctorCheck("service_capabilities", message, "tw-cli service upgrade");
}

}  // namespace

Expected<toolDoctorArgs> parseToolDoctorArgs(const std::vector<std::string>& args) {
  if (args.size() == 1) return toolDoctorArgs{args[0], false};
  // "--json" is accepted only in second place, so "--json npm" is the usage error.
  if (args.size() == 2 && args[1] == "--json") return toolDoctorArgs{args[0], true};
  return newError("usage: tw-cli doctor <npm|go|pip|uv|brew|mise|git> [--json]");
}

Error runToolDoctor(const std::vector<std::string>& args) {
  auto parsed = parseToolDoctorArgs(args);
  if (!parsed) return parsed.error();
  const std::string& tool = parsed->Tool;
  const bool json = parsed->JSON;

  const toolProfile* row = findToolProfile(tool);
  // A null row is passed on: diagnosticArgs falls back to "install", and buildToolExecutionPlan
  // returns the unsupported-tool error.
  auto plan = buildToolExecutionPlan(tool, diagnosticArgs(row));
  if (!plan) return plan.error();

  toolDoctorReport report;
  report.Tool = tool;
  report.Policy = plan->Policy;
  report.Stages = plan->Stages;

  // The executable is checked before any stage, including for plans that need no service.
  auto path = lookPathForToolDoctor(plan->Command.Name);
  if (!path) {
    return finishToolDoctor(json, std::move(report),
                            failedDoctorCheck("executable", path.error().text(),
                                              "install " + plan->Command.Name + " and retry"));
  }
  report.Checks.push_back(passedDoctorCheck("executable", *path));

  for (const toolExecutionStage& stage : plan->Stages) {
    // Stages run in plan order; stageExecute has no branch here, so the tool's command itself is
    // never run.
    if (stage == stageToolVersion) {
      toolVersionGate gate = doctorVersionGate(row, *plan);
      // A plan without a version gate counts the stage as passed.
      if (Error err = gate ? gate(signals::commandContext()) : Error()) {
        return finishToolDoctor(json, std::move(report),
                                failedDoctorCheck("tool_version", err.text(),
                                                  "upgrade " + tool + " to >= " + plan->MinimumVersion));
      }
      report.Checks.push_back(passedDoctorCheck("tool_version", ">= " + plan->MinimumVersion));
    } else if (stage == stageServiceHealth) {
      HealthResult health = checkHealthForToolDoctor(signals::commandContext());
      if (!health.healthy()) {
        return finishToolDoctor(json, std::move(report), serviceRecoveryCheck(healthMessage(health)));
      }
      report.Checks.push_back(passedDoctorCheck("service_health", health.SimpleStatusLine()));
    } else if (stage == stageServiceCapabilities) {
      // capabilityCheck appends its own pass, so only a failure is handled here.
      if (auto failed = capabilityCheck(*plan, report)) return finishToolDoctor(json, std::move(report), *failed);
    }
  }
  return writeToolDoctorReport(json, report);
}

}  // namespace tw
