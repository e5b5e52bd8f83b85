// What the service has stored: `cache clean` through the admin API, and the
// data purge of `service uninstall --purge-data`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/service/compose/compose_deployment.h"
#include "app/service/management_operations.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The service's account of one cleanup ("status" and "took_ms" are read but
// not shown).
struct cacheCleanupResult {
  std::string Status;
  std::string CachePath;
  std::int64_t DeletedEntries = 0;
  std::int64_t SkippedEntries = 0;
  std::int64_t Errors = 0;
  std::vector<std::string> ErrorDetails;
  std::int64_t TookMs = 0;
};

// The whole-request limit of a cleanup request.
inline constexpr std::chrono::seconds cacheCleanupRequestTimeout{5};
// The answer is read up to this size; a larger one is a failure.
inline constexpr size_t cacheCleanupBodyLimit = 1 << 20;

// The confirmation of both questions of this file: (label, default) -> answer.
// Default promptForInput.
extern std::function<Expected<std::string>(const std::string&, const std::string&)> cacheCleanupPrompt;

// `cache clean`, the default of clearTarnwickCache.
Error ClearTarnwickCache(const Context& ctx, const ClearCacheOptions& opts);

// The loopback default, then each compose target, until one succeeds.
Expected<cacheCleanupResult> postCacheCleanupToAnyTarget(const Context& ctx);
// One POST to BASE/api/cache/cleanup.
Expected<cacheCleanupResult> postCacheCleanup(const Context& ctx, const std::string& baseURL);
void printCacheCleanupResult(const cacheCleanupResult& result);

// Lists what a purge deletes and asks; true means purge. Only the compose
// file path of `composeDeployment` is read.
Expected<bool> confirmPurgeDataIfNeeded(bool composeInstalled, bool skipConfirm,
                                        const dockerComposeDeployment& composeDeployment);

// The data directories of a native installation.
std::vector<std::string> knownDataDirs();
// Checks every path, then deletes them in order; the first failure ends it.
Error clearNativeCacheDirs(const std::vector<std::string>& paths);

// Trimmed, without empty values, first of equal values kept, in order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& values);

// Refuses the current directory, an empty path and the file-system root,
// and in the temporary directory a folder that fails the owner rule of
// shared_temp.h ("拒绝删除不可信的数据目录: ...").
Error validateDataDirForRemoval(const std::string& dir);
// Removes one data directory by descriptors, judging it by the same rule
// again first; a missing one is reported and is no failure.
Error removeDataDir(const std::string& dir);

// "未检测到", "无法检查: ...", "已存在目录" or "已存在但不是目录".
std::string describeLocalPath(const std::string& path);

}  // namespace tw
