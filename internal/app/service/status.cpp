/*
 * Reads one snapshot of the local service, made of its service-manager state and the health
 * probes. It renders the snapshot as status text, as the status JSON document, as the doctor's
 * checklist or as the doctor's JSON report. Both commands read the snapshot through the
 * collectStatusSnapshot hook, and doctor repairs through the repairTarnwick hook. The returned
 * error follows only the probes, so a stopped or unknown service whose probes pass still succeeds.
 */
#include "app/service/status.h"

#include "app/core/cli_failure.h"
#include "app/core/cli_flags.h"
#include "app/core/error_codes.h"
#include "app/core/output.h"
#include "app/service/doctor_report.h"
#include "app/service/service_control.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/signals.h"
#include "platform/strings.h"

namespace tw {

std::function<statusSnapshot(const Context&)> collectStatusSnapshot = readStatusSnapshot;
std::function<Error(const Context&)> repairTarnwick = [](const Context& ctx) { return EnsureTarnwickReady(ctx, true); };

namespace {

const char* okOrFailed(bool ok) { return ok ? "ok" : "failed"; }

}  // namespace

statusSnapshot readStatusSnapshot(const Context& ctx) {
  statusSnapshot snapshot;
  serviceStatusResult state = TarnwickServiceStatus();
  // A failed state query reads as "unknown" whatever Status holds; its error is kept in
  // ServiceError for display.
  if (!state.Err && state.Status == serviceStatus::running) snapshot.Service = "running";
  else if (!state.Err && state.Status == serviceStatus::stopped) snapshot.Service = "stopped";
  else snapshot.Service = "unknown";
  snapshot.ServiceError = state.Err;
  // The probes run even when the state query failed or the service is stopped.
  snapshot.Health = checkHealth(ctx);
  return snapshot;
}

Error writeStatusJSON(const statusSnapshot& snapshot) {
  const HealthResult& health = snapshot.Health;
  json::Value doc = json::Value::object();
  // "status" follows the probes alone; "service" carries the state beside it.
  doc.set("status", snapshot.healthy() ? "ok" : "unhealthy");
  doc.set("service", snapshot.Service);
  doc.set("summary", health.SummaryOK);
  doc.set("mirrors", health.MirrorsOK);
  doc.set("registry", health.RegistryOK);
  // Blank version fields are left out of the document rather than written as empty strings.
  auto setIfPresent = [&](const char* key, const std::string& value) {
    if (std::string trimmed = trimSpace(value); !trimmed.empty()) doc.set(key, trimmed);
  };
  setIfPresent("version", health.Version);
  setIfPresent("commit", health.BuildCommit);
  setIfPresent("build_number", health.BuildNumber);
  std::vector<std::string> errors;
  // The service-query error comes first with a "service: " prefix, then the probe errors in their
  // order; the key is set even when both are empty.
  if (snapshot.ServiceError) errors.push_back("service: " + snapshot.ServiceError.text());
  errors.insert(errors.end(), health.Errors.begin(), health.Errors.end());
  doc.set("errors", errors);

  json::EncodeOptions options;
  options.indent = true;
  options.trailingNewline = true;
  return cliOutput->write(json::encode(doc, options));
}

void writeStatusText(const statusSnapshot& snapshot) {
  const HealthResult& health = snapshot.Health;
  sayLine(format("Tarnwick: %s", snapshot.healthy() ? "healthy" : "unhealthy"));
  sayLine(format("Service: %s", snapshot.Service));
  sayLine(format("Endpoints: summary=%s mirrors=%s registry=%s", okOrFailed(health.SummaryOK), okOrFailed(health.MirrorsOK),
             okOrFailed(health.RegistryOK)));
  // Commit and build number appear only on the Version line, so a blank version hides them; blank
  // version with commit "abc" prints no Version line.
  if (std::string version = trimSpace(health.Version); !version.empty()) {
    std::string line = "Version: " + version;
    if (std::string commit = trimSpace(health.BuildCommit); !commit.empty()) line += " commit=" + commit;
    if (std::string number = trimSpace(health.BuildNumber); !number.empty()) line += " build-number=" + number;
    sayLine(line);
  }
  if (snapshot.ServiceError) sayLine(format("Service detail: %s", snapshot.ServiceError));
  for (const std::string& err : health.Errors) sayLine(format("Error: %s", err));
}

void writeDoctorReport(const statusSnapshot& snapshot) {
  const HealthResult& health = snapshot.Health;
  auto passOrFail = [](bool ok) { return ok ? "PASS" : "FAIL"; };
  // A service that is not running gives WARN, not FAIL, and does not change the Result line, which
  // follows the probes.
  sayLine(format("%-5s service: %s", snapshot.Service == "running" ? "PASS" : "WARN", snapshot.Service));
  sayLine(format("%-5s %s", passOrFail(health.SummaryOK), "summary API"));
  sayLine(format("%-5s %s", passOrFail(health.MirrorsOK), "mirror API"));
  sayLine(format("%-5s %s", passOrFail(health.RegistryOK), "registry endpoint"));
  sayLine(format("Result: %s", passOrFail(snapshot.healthy())));
}

Error runCLIStatus(const std::vector<std::string>& args) {
  FlagSet fs("status");
  bool jsonOutput = false;
  fs.boolVar(&jsonOutput, "json", false, "print machine-readable JSON");
  if (Error e = parseCLIFlags(fs, args)) return e;
  // Positional arguments are refused after flag parsing.
  if (!fs.args().empty()) return newError("usage: tw-cli status [--json]");

  statusSnapshot snapshot = collectStatusSnapshot(signals::commandContext());
  if (jsonOutput) {
    // A failed JSON write is returned in place of any health verdict.
    if (Error err = writeStatusJSON(snapshot)) return err;
  } else {
    writeStatusText(snapshot);
  }
  // The output is written first, and an unhealthy result still yields an error so the exit status
  // reflects it.
  if (snapshot.healthy()) return Error();
  return newError("Tarnwick is unhealthy");
}

namespace {

// The shared doctor report of `doctor --json` for one snapshot.
Error writeServiceDoctorJSON(const statusSnapshot& snapshot) {
  toolDoctorReport report;
  report.Tool = "service";
  report.Policy = std::string(policyLocalPassthrough);
  report.Stages = std::vector<toolExecutionStage>{std::string(stageServiceHealth)};
  std::string line = snapshot.Health.SimpleStatusLine();
  // Unhealthy: the report is finished with a recovery check carrying the probe status line;
  // healthy: a single passed service_health check is added.
  if (!snapshot.healthy()) return finishToolDoctor(true, std::move(report), serviceRecoveryCheck(line));
  report.Checks.push_back(passedDoctorCheck("service_health", line));
  return writeToolDoctorReport(true, report);
}

}  // namespace

Error runCLIDoctor(const std::vector<std::string>& args) {
  FlagSet fs("doctor");
  bool fix = false, jsonOutput = false;
  fs.boolVar(&fix, "fix", false, "attempt to start or repair Tarnwick");
  fs.boolVar(&jsonOutput, "json", false, "print machine-readable readiness checks");
  if (Error e = parseCLIFlags(fs, args)) return e;
  if (!fs.args().empty()) return newError("usage: tw-cli doctor [--fix]");
  // The conflict is refused before any status is read.
  if (fix && jsonOutput) {
    return cliError(errorcode::unsupportedOption,
                    "--fix cannot be combined with --json; run an explicit service recovery command instead", Error(),
                    {"tw-cli", "help", "doctor"});
  }

  statusSnapshot snapshot = collectStatusSnapshot(signals::commandContext());
  // The JSON path never repairs and never prints the text checklist.
  if (jsonOutput) return writeServiceDoctorJSON(snapshot);

  writeDoctorReport(snapshot);
  if (snapshot.healthy()) return Error();
  if (!fix) {
    sayLine("Run 'tw-cli doctor --fix' to attempt a repair.");
    return newError("doctor found unhealthy Tarnwick endpoints");
  }

  sayLine("Repair: attempting to start or recover Tarnwick");
  // A failed repair ends the command without a second reading.
  if (Error err = repairTarnwick(signals::commandContext())) return errorf("repair failed: %w", err);
  sayLine("Repair: completed; checking again");
  // The second snapshot replaces the first, and its checklist alone decides the outcome.
  snapshot = collectStatusSnapshot(signals::commandContext());
  writeDoctorReport(snapshot);
  if (!snapshot.healthy()) return newError("doctor found unhealthy Tarnwick endpoints after repair");
  return Error();
}

}  // namespace tw
