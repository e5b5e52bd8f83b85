// The prefetch step of the payload workflow: every planned payload is put in
// Scoop's download cache under the name Scoop looks for. A cached file that
// matches its published hash stays; otherwise the payload is fetched by the
// download engine into a staging file in the cache root, verified and
// renamed into place. Every path is checked against the cache root first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/scoop/scoop_documents.h"
#include "downloadcmd/download.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

struct scoopPayloadDownloadResult {
  std::string Selected;  // the route the engine took
  std::int64_t Bytes = 0;
};

using scoopPayloadDownload = std::function<Expected<scoopPayloadDownloadResult>(
    const Context&, const std::string& rawURL, const std::string& output, const std::string& policy)>;

// Policies "required" and "auto" only; the first failure ends the walk and
// leaves what was seeded before it.
Expected<std::vector<scoopPackageReceipt>> prefetchScoopPlan(const Context& ctx, const scoopPlan& plan,
                                                             const std::string& policy,
                                                             const scoopPayloadDownload& download);
Expected<scoopPayloadReceipt> seedScoopPayload(const Context& ctx, const std::string& cacheRoot,
                                               const scoopPayloadPlan& payload, const std::string& policy,
                                               const scoopPayloadDownload& download);

// The cache root is a real directory, or is created (0700) in one.
Error prepareScoopCacheRoot(const std::string& cacheRoot);
// `target` lies below the real directory `cacheRoot`, through real
// directories only, and is absent or a regular file.
Error validateScoopSeedPath(const std::string& cacheRoot, const std::string& target);
// The SHA-256 or SHA-512 of the file against the published hash; gives the
// number of bytes hashed. An empty file never passes.
Expected<std::int64_t> verifyScoopPayloadFile(const std::string& path, const scoopPayloadPlan& payload);

// The overall time limit of one payload download. The answer's
// Content-Length, when it declares one, bounds its bytes.
inline constexpr std::chrono::seconds scoopPayloadTimeLimit{300};

// The production download: the engine in process, mode "accelerated" for
// "required" and "auto" otherwise, aimed at a controlled runtime when one
// is announced, within scoopPayloadTimeLimit.
downloadcmd::Options scoopPayloadDownloadOptions(const std::string& rawURL, const std::string& output,
                                                 const std::string& policy);
Expected<scoopPayloadDownloadResult> downloadScoopPayload(const Context& ctx, const std::string& rawURL,
                                                          const std::string& output, const std::string& policy);

}  // namespace tw
