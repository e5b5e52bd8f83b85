/*
 * Decides which service the Scoop workflows talk to, checks it, and implements the Scoop doctor
 * command. scoopRuntimeHealthTargets is the single switch: when both runtime environment variables
 * name loopback endpoints it returns controlled targets, and checkScoopHealth,
 * readScoopCapabilities, ensureScoopAccelerationReady and scoopGatewayPort each take the
 * controlled branch; otherwise they defer to the installed-service helpers. configuredScoopRoot
 * finds the Scoop root and inspectScoopProvenance checks the setup receipt kept there.
 * runScoopDoctor runs its checks in a fixed order, stops at the first failure, and reaches the
 * system only through the four replaceable hooks.
 */
#include "app/scoop/scoop_doctor.h"

#include <cstdlib>

#include "app/core/error_codes.h"
#include "app/core/execution_terms.h"
#include "app/service/doctor_report.h"
#include "app/service/service_api.h"
#include "app/tools/tool_gateway.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/netaddr.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

std::function<Expected<std::string>(const std::string&)> lookPathForScoopDoctor = proc::lookPath;
std::function<Expected<std::string>()> inspectScoopForDoctor = inspectScoopProvenance;
std::function<HealthResult(const Context&)> checkHealthForScoopDoctor = checkScoopHealth;
std::function<Expected<serviceCapabilitySet>(const Context&)> readCapabilitiesForScoopDoctor = readScoopCapabilities;

namespace {

// Values are trimmed, so a variable holding only whitespace counts as unset.
std::string environmentValue(const char* name) { return trimSpace(proc::getenvOrEmpty(name)); }

// Only IP literals qualify; a host name such as "localhost" fails parseIP and is refused.
bool loopbackLiteral(const std::string& host) {
  auto ip = net::parseIP(host);
  return ip && ip->isLoopback();
}

// "host:port" with a loopback IP literal as host; the port is not examined.
bool loopbackHostPort(const std::string& hostport) {
  auto parts = net::splitHostPort(hostport);
  return parts && loopbackLiteral(parts->host);
}

// An http URL that is nothing but scheme, loopback IP literal and port.
bool validControlledAdminURL(const std::string& raw) {
  auto u = net::parseURL(raw);
  if (!u) return false;
  if (u->scheme != "http" || !u->opaque.empty() || u->user) return false;
  if (!u->path.empty() || !u->rawPath.empty()) return false;
  if (!u->rawQuery.empty() || u->forceQuery || !u->fragment.empty()) return false;
  return loopbackHostPort(u->host);
}

bool listed(const serviceCapabilitySet& set, const std::string& name) {
  for (const std::string& have : set.Capabilities) {
    if (have == name) return true;
  }
  return false;
}

// The missing names keep the order of `required`; a name repeated in `required` is reported once
// per repetition.
std::vector<std::string> missingCapabilities(const serviceCapabilitySet& set, const std::vector<std::string>& required) {
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    if (!listed(set, name)) missing.push_back(name);
  }
  return missing;
}

// Only lowercase hex is accepted, so an upper-case commit fails.
bool lowerHex40(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Scoop's own "root_path", or "" when its configuration is missing,
// unreadable, not JSON or names no root.
std::string scoopConfigRootPath(const std::string& home) {
  // The file read is <home>/.config/scoop/config.json.
  std::string path = fs::joinPath(fs::joinPath(fs::joinPath(home, ".config"), "scoop"), "config.json");
  auto data = fs::readRegularFile(path, scoopSmallFileLimit);
  if (!data) return "";
  auto doc = json::parseDocument(*data);
  if (!doc) return "";
  std::string root;
  // The lenient decoder ignores Scoop's other settings; any decode failure still yields "".
  json::ObjectDecoder d(*doc, "scoopConfig", json::Lenient);
  d.field("root_path", &root);
  if (d.finish()) return "";
  return root;
}

// The capabilities the doctor demands: the download gateway and the GitHub Release route.
const std::vector<std::string> doctorCapabilities = {"download-gateway.v1", "route.github-release.v1"};
constexpr const char* installScoopAction = "install Scoop with pellvane and retry";

}  // namespace

scoopRuntimeTargets scoopRuntimeHealthTargets() {
  std::string adminURL = environmentValue("TARNWICK_ADMIN_URL");
  std::string tlsAddress = environmentValue("TARNWICK_TLS_ADDRESS");
  // Both variables must be set; with either one empty the installed service is used.
  if (adminURL.empty() || tlsAddress.empty()) return {};
  // Malformed values do not raise an error: the workflows quietly fall back to the installed
  // service.
  if (!validControlledAdminURL(adminURL) || !loopbackHostPort(tlsAddress)) return {};
  return scoopRuntimeTargets{healthCheckTargets{adminURL, "https://" + tlsAddress}, true};
}

HealthResult checkScoopHealth(const Context& ctx) {
  scoopRuntimeTargets runtime = scoopRuntimeHealthTargets();
  if (runtime.Controlled) return CheckHealthWithTargets(ctx, runtime.Targets);
  return checkHealth(ctx);
}

Expected<serviceCapabilitySet> readCapabilitiesAtURL(const Context& ctx, const std::string& adminURL) {
  // Trailing slashes are dropped so that appending the capabilities path does not produce "//".
  std::string base = adminURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.method = "GET";
  req.url = base + adminCapabilitiesPath;
  req.timeout = std::chrono::seconds(3);
  req.localService = true;
  // A body longer than 1 MiB is cut there and then fails to decode.
  req.maxBody = 1 << 20;
  req.truncateAtMaxBody = true;
  auto response = http::fetch(ctx, req);
  if (!response) return response.error();
  // Any status other than 200 fails, including other 2xx codes.
  if (response->code != 200) return errorf("capability endpoint returned %s", response->status);
  std::string_view rest;
  auto doc = json::parseFirstValue(response->body, &rest);
  if (!doc) return doc.error();
  // Strict decoding refuses keys the capability schema does not define.
  return decodeServiceCapabilityValue(*doc, json::Strict);
}

Expected<serviceCapabilitySet> readScoopCapabilities(const Context& ctx) {
  scoopRuntimeTargets runtime = scoopRuntimeHealthTargets();
  if (runtime.Controlled) return readCapabilitiesAtURL(ctx, runtime.Targets.AdminBaseURL);
  return readServiceCapabilitiesForTool(ctx);
}

Error ensureScoopAccelerationReady(const Context& ctx, const std::vector<std::string>& required) {
  // Without a controlled runtime, readiness and the capability check are delegated to the
  // installed-service helpers for tool "scoop".
  if (!scoopRuntimeHealthTargets().Controlled) {
    if (Error err = ensureTarnwickReadyForTool(ctx)) return err;
    return ensureToolServiceCapabilities(ctx, "scoop", required);
  }
  // The controlled path checks health first, then requires schema version 1 exactly, then every
  // name in `required`.
  HealthResult health = checkScoopHealth(ctx);
  if (!health.healthy()) return errorf("controlled Tarnwick runtime is unhealthy: %s", health.SimpleStatusLine());
  auto set = readScoopCapabilities(ctx);
  if (!set) return set.error();
  if (set->SchemaVersion != 1) return errorf("controlled Tarnwick capability schema %d is unsupported", set->SchemaVersion);
  std::vector<std::string> missing = missingCapabilities(*set, required);
  if (!missing.empty()) return errorf("controlled Tarnwick lacks capabilities: %s", join(missing, ", "));
  return Error();
}

Expected<std::string> scoopGatewayPort() {
  scoopRuntimeTargets runtime = scoopRuntimeHealthTargets();
  if (!runtime.Controlled) return resolveToolGatewayPort();
  auto u = net::parseURL(runtime.Targets.TLSBaseURL);
  if (!u) return errorf("invalid controlled Tarnwick gateway address %q: %w", runtime.Targets.TLSBaseURL, u.error());
  return u->port();
}

Expected<std::string> configuredScoopRoot() {
  // A non-blank SCOOP variable wins even when Scoop's config names another root.
  std::string fromEnvironment = environmentValue("SCOOP");
  if (!fromEnvironment.empty()) return fs::absPath(fromEnvironment);
  auto home = fs::homeDir();
  if (!home) return home.error();
  std::string root = scoopConfigRootPath(*home);
  // A blank or whitespace-only root_path is ignored and the default <home>/scoop is used.
  if (!trimSpace(root).empty()) return fs::absPath(root);
  return fs::joinPath(*home, "scoop");
}

Expected<std::string> inspectScoopProvenance() {
  auto root = configuredScoopRoot();
  if (!root) return root.error();
  // The receipt sits at the top of the Scoop root and is read only up to scoopSmallFileLimit
  // bytes.
  auto data = fs::readRegularFile(fs::joinPath(*root, scoopReceiptFileName), scoopSmallFileLimit);
  if (!data) return errorf("read Zephlane Scoop receipt: %w", data.error());
  std::string owner, coreCommit, mainCommit;
  auto doc = json::parseDocument(*data);
  if (!doc) return errorf("parse Zephlane Scoop receipt: %w", doc.error());
  json::ObjectDecoder d(*doc, "scoopProvenanceReceipt", json::Lenient);
  d.field("owner", &owner).field("core_commit", &coreCommit).field("main_commit", &mainCommit);
  if (Error err = d.finish()) return errorf("parse Zephlane Scoop receipt: %w", err);
  // All three must hold: the expected owner, a core commit equal to the pinned one, and a
  // 40-character lowercase hex main commit.
  if (owner != "zephlane-pellvane" || coreCommit != pinnedScoopCoreCommit || !lowerHex40(mainCommit)) {
    return newError("unsupported Scoop provenance or core identity");
  }
  std::string core = *root;
  // The core script <root>/apps/scoop/current/lib/core.ps1 must exist as a regular file.
  for (const char* part : {"apps", "scoop", "current", "lib", "core.ps1"}) core = fs::joinPath(core, part);
  if (!fs::isRegularFile(core)) return newError("supported Scoop core is incomplete");
  return "core " + coreCommit + "; main " + mainCommit;
}

Error runScoopDoctor(const std::vector<std::string>& args) {
  bool json = false;
  // Only a single, exact "--json" is accepted; any other arguments give the usage error.
  if (args.size() == 1 && args[0] == "--json") {
    json = true;
  } else if (!args.empty()) {
    return newError("usage: tw-cli doctor scoop [--json]");
  }

  toolDoctorReport report;
  report.Tool = "scoop";
  report.Policy = std::string(policyAcceleratedNetwork);
  report.Stages = std::vector<toolExecutionStage>{std::string(stageServiceHealth),
                                                  std::string(stageServiceCapabilities), std::string(stageExecute)};

  // Both programs must be found by the path lookup; the first one missing ends the report with a
  // tool-not-found check.
  for (const char* program : {"scoop", "powershell.exe"}) {
    std::string id = std::string(program) + "_executable";
    auto path = lookPathForScoopDoctor(program);
    if (!path) {
      // finishToolDoctor gets the report with the checks passed so far plus the failing one, so
      // earlier passes are still shown.
      return finishToolDoctor(json, std::move(report),
                              failedDoctorCheck(id, path.error().text(), installScoopAction, errorcode::toolNotFound));
    }
    report.Checks.push_back(passedDoctorCheck(id, *path));
  }

  auto provenance = inspectScoopForDoctor();
  if (!provenance) {
    return finishToolDoctor(json, std::move(report),
                            failedDoctorCheck("provenance", provenance.error().text(),
                                              "reinstall Scoop with the supported pellvane bundle",
                                              errorcode::scoopRuntimeIdentityMismatch));
  }
  report.Checks.push_back(passedDoctorCheck("provenance", *provenance));

  // Health and capabilities are read under the signal-aware command context.
  HealthResult health = checkHealthForScoopDoctor(signals::commandContext());
  if (!health.healthy()) return finishToolDoctor(json, std::move(report), serviceRecoveryCheck(health.SimpleStatusLine()));
  report.Checks.push_back(passedDoctorCheck("service_health", health.SimpleStatusLine()));

  auto set = readCapabilitiesForScoopDoctor(signals::commandContext());
  std::string failure;
  if (!set) {
    failure = set.error().text();
  } else {
    std::vector<std::string> missing = missingCapabilities(*set, doctorCapabilities);
    // Both conditions must hold; a set with schema 2 that lists both names still fails, with the
    // text "missing: " and an empty list.
    if (set->SchemaVersion == 1 && missing.empty()) {
      report.Checks.push_back(passedDoctorCheck("service_capabilities", "payload and GitHub Release routes present"));
      return writeToolDoctorReport(json, report);
    }
    failure = "missing: " + join(missing, ", ");
  }
  // The failure points to a service upgrade and carries the command as an argument vector.
  return finishToolDoctor(json, std::move(report),
                          failedDoctorCheck("service_capabilities", failure, "tw-cli service upgrade",
                                            errorcode::serviceUpgradeRequired, {"tw-cli", "service", "upgrade"}));
}

}  // namespace tw
