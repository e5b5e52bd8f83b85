// Which service the Scoop workflows talk to (a controlled runtime announced
// by `runtime exec`, or the installed service), its health, capabilities,
// readiness and gateway port; the Scoop root and the provenance receipt of
// the pellvane setup bundle; and `tw-cli doctor scoop`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The Scoop core commit that the pellvane bundle installs; the planner
// script pins the same value.
inline constexpr const char* pinnedScoopCoreCommit = "b588a06e41d920d2123ec70aee682bae14935939";
inline constexpr const char* scoopReceiptFileName = ".zephlane-scoop-receipt.json";
// The most of Scoop's config.json and of the provenance receipt that is
// read: each holds a handful of fields.
inline constexpr size_t scoopSmallFileLimit = 1 << 20;

struct scoopRuntimeTargets {
  healthCheckTargets Targets;  // empty unless Controlled
  bool Controlled = false;
};

// Reads TARNWICK_ADMIN_URL and TARNWICK_TLS_ADDRESS; both must name loopback
// IP literals with a port, or there is no controlled runtime.
scoopRuntimeTargets scoopRuntimeHealthTargets();

HealthResult checkScoopHealth(const Context& ctx);
Expected<serviceCapabilitySet> readScoopCapabilities(const Context& ctx);
// None: the service is healthy now and lists every required name.
Error ensureScoopAccelerationReady(const Context& ctx, const std::vector<std::string>& required);
Expected<std::string> scoopGatewayPort();

// The strict capability reader: GET adminURL + "/api/v1/capabilities" within
// 3 s, status 200 only, at most 1 MiB, undefined keys refused.
Expected<serviceCapabilitySet> readCapabilitiesAtURL(const Context& ctx, const std::string& adminURL);

// SCOOP, else Scoop's own "root_path", else ~/scoop; absolute.
Expected<std::string> configuredScoopRoot();
// "core C; main M" for a Scoop root installed by the supported bundle.
Expected<std::string> inspectScoopProvenance();

// `tw-cli doctor scoop [--json]`; `args` are the words after "scoop".
Error runScoopDoctor(const std::vector<std::string>& args);

// Process-wide hooks of the doctor, replaced only by tests.
extern std::function<Expected<std::string>(const std::string& name)> lookPathForScoopDoctor;  // proc::lookPath
extern std::function<Expected<std::string>()> inspectScoopForDoctor;                         // inspectScoopProvenance
extern std::function<HealthResult(const Context&)> checkHealthForScoopDoctor;                // checkScoopHealth
extern std::function<Expected<serviceCapabilitySet>(const Context&)> readCapabilitiesForScoopDoctor;  // readScoopCapabilities

}  // namespace tw
