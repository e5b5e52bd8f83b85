/*
 * Reads the running service's capability document over HTTP and checks a tool's required
 * capability names against it. readConfiguredServiceCapabilities asks the URL hook for candidate
 * admin endpoints, fetches each in turn and returns the first body that decodes.
 * ensureToolServiceCapabilities reads through its own hook, requires schema 1, and turns a read
 * failure, a wrong schema or a missing name into serviceUpgradeError. The three hooks are
 * process-wide and default to functions of this file, so the URL list and each reader can be
 * swapped on their own.
 */
#include "app/service/service_capabilities.h"

#include <algorithm>
#include <set>

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/service/compose/compose_deployment.h"
#include "app/service/health.h"
#include "app/service/service_api.h"
#include "app/service/service_config.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/strings.h"

namespace tw {

// Both readers start as the same function, so replacing one leaves the other as it was.
capabilityReader readServiceCapabilitiesForTool = readConfiguredServiceCapabilities;
capabilityReader readCapabilitiesForUpgrade = readConfiguredServiceCapabilities;
std::function<Expected<std::vector<std::string>>()> resolveServiceCapabilityURLs = configuredServiceCapabilityURLs;

// Field errors surface only at finish(); `capabilitiesPresent` is written only after a successful
// decode, so a failed decode leaves the caller's flag as it was.
Expected<serviceCapabilitySet> decodeServiceCapabilityValue(const json::Value& doc, json::UnknownFields unknown,
                                                            bool* capabilitiesPresent) {
  serviceCapabilitySet set;
  bool present = false;
  json::ObjectDecoder d(doc, "serviceCapabilitySet", unknown);
  d.field("schema_version", &set.SchemaVersion);
  d.object("service", "serviceBuildIdentity", [&set](json::ObjectDecoder& s) {
    s.field("version", &set.Service.Version).field("commit", &set.Service.Commit);
    s.field("build_number", &set.Service.BuildNumber);
  });
  d.field("capabilities", &set.Capabilities, &present);
  if (Error err = d.finish()) return err;
  if (capabilitiesPresent) *capabilitiesPresent = present;
  return set;
}

Expected<serviceCapabilitySet> decodeServiceCapabilitySet(const std::string& body) {
  // A parse failure returns the parser's error unchanged, before any field is decoded.
  auto doc = json::parseDocument(body);
  if (!doc) return doc.error();
  return decodeServiceCapabilityValue(*doc, json::Lenient);
}

// A failed configuration read stops here with no URLs. An installed configuration yields only its
// own target; without one, the built-in admin and TLS defaults come first, then each compose
// target, each added only if not already present. Each target is normalized and the capabilities
// path appended, so an admin base BASE becomes "BASE/api/v1/capabilities".
Expected<std::vector<std::string>> configuredServiceCapabilityURLs() {
  serviceConfigResult cfg = loadInstalledServiceConfig();
  if (cfg.Err) return cfg.Err;
  std::vector<healthCheckTargets> targets;
  if (cfg.Found) {
    targets.push_back(healthCheckTargetsForConfig(cfg.Config));
  } else {
    targets = appendUniqueHealthCheckTarget({}, healthCheckTargets{defaultAdminBaseURL, defaultTLSBaseURL});
    for (const auto& target : dockerComposeHealthCheckTargets()) {
      targets = appendUniqueHealthCheckTarget(std::move(targets), target);
    }
  }
  std::vector<std::string> urls;
  for (const auto& target : targets) {
    urls.push_back(normalizeHealthCheckTargets(target).AdminBaseURL + adminCapabilitiesPath);
  }
  return urls;
}

// URLs are tried in order and the first decodable answer wins. Transport failures keep their own
// text, decode failures are prefixed with the URL; only when all fail are they joined, e.g. two
// failures give "A; B".
Expected<serviceCapabilitySet> readConfiguredServiceCapabilities(const Context& ctx) {
  healthHTTPClient client;
  auto urls = resolveServiceCapabilityURLs();
  if (!urls) return urls.error();
  std::vector<std::string> failures;
  for (const std::string& url : *urls) {
    auto body = getHealthOK(ctx, client, url);
    if (!body) {
      failures.push_back(body.error().text());
      continue;
    }
    auto set = decodeServiceCapabilitySet(*body);
    if (set) return set;
    failures.push_back(url + ": invalid response: " + set.error().text());
  }
  // An empty URL list gets its own message, since joining no failures would give an empty one.
  if (urls->empty()) return newError("no Tarnwick admin endpoint is configured");
  return newError(join(failures, "; "));
}

Error serviceUpgradeError(const std::string& message, Error cause) {
  // On OpenWrt the error carries the router package's recovery action instead of the "tw-cli
  // service upgrade" command.
  if (isOpenWrtPlatform()) {
    return cliErrorWithAdvice(errorcode::openwrtPackageManaged, message, std::move(cause), {},
                              errorcode::openwrtRecoveryAction);
  }
  return cliError(errorcode::serviceUpgradeRequired, message, std::move(cause), {"tw-cli", "service", "upgrade"});
}

Error ensureToolServiceCapabilities(const Context& ctx, const std::string& tool,
                                    const std::vector<std::string>& required) {
  auto set = readServiceCapabilitiesForTool(ctx);
  if (!set) {
    return serviceUpgradeError(
        format("Tarnwick does not expose a compatible capability contract for tw-cli %s: %v", tool, set.error()),
        set.error());
  }
  // Any schema but 1 is refused before the names are looked at.
  if (set->SchemaVersion != 1) {
    return serviceUpgradeError(
        format("Tarnwick capability schema %d is incompatible with tw-cli %s", set->SchemaVersion, tool), Error());
  }
  // A set for lookup; missing names are reported in the order of `required`, and a name listed
  // twice there is reported twice. Example: required {"a","b"} against {"a"} ends with
  // "...required by tw-cli TOOL: b".
  std::set<std::string> have(set->Capabilities.begin(), set->Capabilities.end());
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    if (!have.count(name)) missing.push_back(name);
  }
  if (missing.empty()) return Error();
  std::string version = trimSpace(set->Service.Version);
  // A blank or whitespace-only version is shown as "unknown" in the message.
  if (version.empty()) version = "unknown";
  return serviceUpgradeError(format("Tarnwick %s lacks capabilities required by tw-cli %s: %s", version, tool,
                                    join(missing, ", ")),
                             Error());
}

// The std::set merges duplicates and sorts, e.g. {{"b","a"},{"a","c"}} gives {"a","b","c"}.
std::vector<std::string> allToolRequiredCapabilities(const std::vector<std::vector<std::string>>& requiredByTool) {
  std::set<std::string> names;
  for (const auto& list : requiredByTool) names.insert(list.begin(), list.end());
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace tw
