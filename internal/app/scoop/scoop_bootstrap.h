// `tw-cli scoop bootstrap`: fetches the Scoop core and the Main bucket, each
// pinned to one commit, only through a temporary local service's accelerated
// route, proves their sizes and SHA-256 digests, leaves them in a new private
// staging directory and writes a new receipt. Any failure after the staging
// directory exists removes it again; when that removal fails too, the
// failure names the staging left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/scoop/scoop_documents.h"
#include "app/service/service_capabilities.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

struct scoopBootstrapOptions {
  std::string PlanPath, StagingPath, ReceiptPath, AdminURL;
  bool RequireAccelerated = false;
};

struct scoopBootstrapDownloadResult {
  std::string Selected;  // the route the engine took
  std::int64_t Bytes = 0;
};

// The words after "bootstrap". With `explain` only the plan and staging
// paths matter.
Expected<scoopBootstrapOptions> parseScoopBootstrapOptions(const std::vector<std::string>& args, bool explain);

// "http://" + a loopback IP literal + ":" + port, and nothing else.
Error validateLoopbackAdminURL(const std::string& raw);
Error validateScoopBootstrapCapabilities(const serviceCapabilitySet& capabilities, const std::vector<std::string>& required);
Error validateNewBootstrapPaths(const scoopBootstrapOptions& opts);
// Streams at most size + 1 bytes: the number of bytes hashed when the size
// and digest match.
Expected<std::int64_t> verifyBootstrapArtifact(const std::string& path, const scoopBootstrapArtifact& artifact);
Expected<scoopBootstrapDownloadResult> downloadScoopBootstrapArtifact(const Context& ctx,
                                                                      const scoopBootstrapArtifact& artifact,
                                                                      const std::string& output,
                                                                      const std::string& adminURL);

Expected<scoopBootstrapReceipt> executeScoopBootstrap(const Context& ctx, const scoopBootstrapOptions& opts);
// The plan summary, without a closing newline.
Expected<std::string> explainScoopBootstrap(const scoopBootstrapOptions& opts);

// Process-wide hooks read when a bootstrap runs; tests replace them.
extern std::function<Expected<serviceCapabilitySet>(const Context&, const std::string& adminURL)>
    readScoopBootstrapCapabilities;  // readCapabilitiesAtURL
extern std::function<Expected<scoopBootstrapDownloadResult>(const Context&, const scoopBootstrapArtifact&,
                                                            const std::string& output, const std::string& adminURL)>
    runScoopBootstrapDownload;  // downloadScoopBootstrapArtifact
extern std::function<Error(const std::string& staging)> removeScoopBootstrapStaging;  // fs::removeAll

}  // namespace tw
