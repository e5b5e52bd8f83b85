// The capability check: whether the service knows every route a command
// needs, read from its capability document.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json_decode.h"

namespace tw {

struct serviceBuildIdentity {
  std::string Version;
  std::string Commit;
  std::string BuildNumber;
};

// The answer of "/api/v1/capabilities", decoded leniently.
struct serviceCapabilitySet {
  int SchemaVersion = 0;
  serviceBuildIdentity Service;
  std::vector<std::string> Capabilities;
};

// Decodes a capability document leniently (unknown members ignored).
Expected<serviceCapabilitySet> decodeServiceCapabilitySet(const std::string& body);

// Decodes a parsed capability document; `capabilitiesPresent`, when given,
// tells whether "capabilities" held a value other than null.
Expected<serviceCapabilitySet> decodeServiceCapabilityValue(const json::Value& doc, json::UnknownFields unknown,
                                                            bool* capabilitiesPresent = nullptr);

// Nil when the service has every name of `required`; otherwise a
// SERVICE_UPGRADE_REQUIRED failure (OPENWRT_PACKAGE_MANAGED on a router).
Error ensureToolServiceCapabilities(const Context& ctx, const std::string& tool,
                                    const std::vector<std::string>& required);

// The coded failure that tells the user to upgrade the service.
Error serviceUpgradeError(const std::string& message, Error cause);

// Every name that any tool requires, once each, in ascending byte order.
// `requiredByTool` holds one list per tool profile.
std::vector<std::string> allToolRequiredCapabilities(const std::vector<std::vector<std::string>>& requiredByTool);

// Asks the configured service, else the defaults and the compose
// deployment; the first answer that decodes wins.
Expected<serviceCapabilitySet> readConfiguredServiceCapabilities(const Context& ctx);
Expected<std::vector<std::string>> configuredServiceCapabilityURLs();

// Process-wide hooks, set at start-up and replaced only by tests.
using capabilityReader = std::function<Expected<serviceCapabilitySet>(const Context&)>;
extern capabilityReader readServiceCapabilitiesForTool;  // default readConfiguredServiceCapabilities
extern capabilityReader readCapabilitiesForUpgrade;      // default readConfiguredServiceCapabilities
extern std::function<Expected<std::vector<std::string>>()> resolveServiceCapabilityURLs;  // default configuredServiceCapabilityURLs

}  // namespace tw
