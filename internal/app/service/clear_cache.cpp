/*
 * Holds cache clearing and the removal of data directories. ClearTarnwickCache asks for
 * confirmation, then POSTs the cleanup request to the default admin address and then to each
 * Docker Compose target. It stops at the first one that answers with a decodable 2xx result, and
 * that result is printed. Removal first validates every unique directory, refusing ".",
 * file-system roots and directories the shared-temp owner rule rejects. Only then does it remove
 * them one by one, judging each again just before removal. Prompting and cache clearing go through
 * replaceable hooks.
 */
#include "app/service/clear_cache.h"

#include <cerrno>
#include <sys/stat.h>

#include "app/core/output.h"
#include "app/service/health.h"
#include "app/service/prompt.h"
#include "app/service/service_api.h"
#include "app/service/service_config.h"
#include "app/service/shared_temp.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/http.h"
#include "platform/json_decode.h"
#include "platform/strings.h"

namespace tw {

std::function<Expected<std::string>(const std::string&, const std::string&)> cacheCleanupPrompt = promptForInput;
std::function<Error(const Context&, const ClearCacheOptions&)> clearTarnwickCache = ClearTarnwickCache;

namespace {

// The owner rule of the shared temporary directory for a data directory:
// true to go on, false when it (or a folder above it there) is missing.
Expected<bool> judgeDataDir(const std::string& dir) {
  // On success, the check's true or false passes straight through. Any error is handed to
  // sharedTempFailure with a refusal message and the failing directory.
  auto trusted = checkSharedTempPath(dir, sharedTempPlace::cacheFolder);
  if (trusted) return trusted;
  return sharedTempFailure(trusted.error(), "拒绝删除不可信的数据目录", "检查数据目录失败 " + dir);
}

bool isYes(const std::string& answer) {
  // Only "y" or "yes", in any letter case and with any surrounding whitespace, counts as consent.
  // An empty answer, or anything else, means no.
  std::string a = toLower(trimSpace(answer));
  return a == "y" || a == "yes";
}

Error decodeCleanupResult(const json::Value& doc, cacheCleanupResult* out) {
  json::ObjectDecoder d(doc, "cacheCleanupResult", json::Lenient);
  d.field("status", &out->Status);
  d.field("cache_path", &out->CachePath);
  d.field("deleted_entries", &out->DeletedEntries);
  d.field("skipped_entries", &out->SkippedEntries);
  d.field("errors", &out->Errors);
  d.field("error_details", &out->ErrorDetails);
  d.field("took_ms", &out->TookMs);
  return d.finish();
}

// The "error" text of the service's error answer, "" when there is none.
std::string serviceErrorText(const std::string& body) {
  std::string_view rest;
  // Only the first JSON value of the body is read. A body that does not start with JSON yields "".
  auto doc = json::parseFirstValue(body, &rest);
  if (!doc) return "";
  std::string text;
  json::ObjectDecoder d(*doc, "cacheCleanupError", json::Lenient);
  d.field("error", &text);
  // A decode error also yields "", so the caller falls back to the HTTP status.
  if (d.finish()) return "";
  return trimSpace(text);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The root of the file system in either form: only separators ("/", "\"),
// or a drive letter with a colon and nothing but separators after it.
bool isFileSystemRoot(const std::string& cleaned) {
  // Examples: "/", "\\" and "//" are roots, and so are "C:" and "C:\". "C:\data" and "" are not.
  size_t i = 0;
  if (cleaned.size() >= 2 && cleaned[1] == ':' &&
      ((cleaned[0] >= 'A' && cleaned[0] <= 'Z') || (cleaned[0] >= 'a' && cleaned[0] <= 'z')))
    i = 2;
  else if (cleaned.empty() || !isSeparator(cleaned[0]))
    return false;
  for (; i < cleaned.size(); ++i)
    if (!isSeparator(cleaned[i])) return false;
  return true;
}

}  // namespace

Expected<cacheCleanupResult> postCacheCleanup(const Context& ctx, const std::string& baseURL) {
  http::Request req;
  req.method = "POST";
  // Trailing slashes are stripped from the base, so a base ending in "/" does not produce a double
  // slash before the path.
  req.url = trimRight(baseURL, "/") + adminCacheCleanupPath;
  req.timeout = cacheCleanupRequestTimeout;
  req.localService = true;
  req.maxBody = cacheCleanupBodyLimit;
  auto response = http::fetch(ctx, req);
  if (!response) return response.error();

  // Any 2xx answer must carry a decodable result. Other codes use the service's error text when
  // there is one, otherwise "HTTP <code>", such as "HTTP 503".
  if (response->code >= 200 && response->code <= 299) {
    cacheCleanupResult result;
    std::string_view rest;
    auto doc = json::parseFirstValue(response->body, &rest);
    if (!doc) return errorf("解析缓存清理响应失败: %w", doc.error());
    if (Error err = decodeCleanupResult(*doc, &result)) return errorf("解析缓存清理响应失败: %w", err);
    return result;
  }
  std::string text = serviceErrorText(response->body);
  if (!text.empty()) return newError(text);
  return errorf("HTTP %d", response->code);
}

Expected<cacheCleanupResult> postCacheCleanupToAnyTarget(const Context& ctx) {
  // The default address is tried first, then each Docker Compose target, and each candidate is
  // normalized before use.
  std::vector<healthCheckTargets> candidates = {{defaultAdminBaseURL, defaultTLSBaseURL}};
  for (const auto& target : dockerComposeHealthCheckTargets()) candidates.push_back(target);

  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    healthCheckTargets target = normalizeHealthCheckTargets(candidate);
    auto result = postCacheCleanup(ctx, target.AdminBaseURL);
    if (result) return result;
    // Each failure is recorded with its base URL. If no candidate succeeds, all of them are joined
    // with "; ".
    failures.push_back(target.AdminBaseURL + ": " + result.error().text());
  }
  return errorf("无法清理 Tarnwick 缓存: %s", join(failures, "; "));
}

void printCacheCleanupResult(const cacheCleanupResult& result) {
  sayLine("Tarnwick 缓存已清理");
  sayLine(format("服务端缓存目录: %s", result.CachePath));
  sayLine(format("删除条目: %d", result.DeletedEntries));
  sayLine(format("跳过条目: %d", result.SkippedEntries));
  // Error details are listed only when the error count is positive.
  if (result.Errors > 0) {
    sayLine(format("错误数量: %d", result.Errors));
    for (const auto& detail : result.ErrorDetails) sayLine(format("错误: %s", detail));
  }
}

Error ClearTarnwickCache(const Context& ctx, const ClearCacheOptions&) {
  // The default answer is "n". Anything other than yes cancels, and the command succeeds without
  // contacting the service.
  auto answer = cacheCleanupPrompt("确认清理 Tarnwick 缓存? (y/n)", "n");
  if (!answer) return answer.error();
  if (!isYes(*answer)) {
    sayLine("已取消缓存清理");
    return Error();
  }
  auto result = postCacheCleanupToAnyTarget(ctx);
  if (!result) return result.error();
  printCacheCleanupResult(*result);
  return Error();
}

// Each value is trimmed, empty ones are dropped, and the first copy of a duplicate is kept in
// input order. For example, {" a", "a", "", "b"} becomes {"a", "b"}.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    std::string v = trimSpace(value);
    if (v.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == v;
    if (!seen) out.push_back(v);
  }
  return out;
}

std::vector<std::string> knownDataDirs() { return uniqueStrings({defaultCacheDirFunc()}); }

// Used in the confirmation text. It says whether the path is missing, is a directory or is
// something else, or it gives the stat error.
std::string describeLocalPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (fs::isNotExistErrno(errno)) return "未检测到";
    return "无法检查: " + fs::pathError("stat", path, errno).text();
  }
  return S_ISDIR(st.st_mode) ? "已存在目录" : "已存在但不是目录";
}

Expected<bool> confirmPurgeDataIfNeeded(bool composeInstalled, bool skipConfirm,
                                        const dockerComposeDeployment& composeDeployment) {
  sayLine("将删除 Tarnwick 数据，此操作不可恢复。");
  for (const auto& dir : knownDataDirs()) sayLine(format("将删除数据目录: %s (%s)", dir, describeLocalPath(dir)));
  if (composeInstalled) {
    sayLine(format("Docker Compose 文件: %s", composeDeployment.ComposePath));
    sayLine(format("将删除 Docker 数据卷: %s, %s", tarnwickDataVolume, tarnwickConfigVolume));
  }
  // --yes skips only the question. The list of what will be deleted has already been printed.
  if (skipConfirm) {
    sayLine("已启用 --yes，将跳过数据删除确认");
    return true;
  }
  auto answer = cacheCleanupPrompt("确认删除所有 Tarnwick 数据? (y/n)", "n");
  if (!answer) return answer.error();
  if (isYes(*answer)) return true;
  sayLine("已保留 Tarnwick 数据");
  return false;
}

Error validateDataDirForRemoval(const std::string& dir) {
  std::string cleaned = hostpath::clean(dir);
  // A path that cleans to "." or to a root such as "/" or "C:\" is refused before the owner check
  // runs.
  if (cleaned == "." || isFileSystemRoot(cleaned)) return errorf("拒绝删除危险的数据目录: %s", dir);
  auto trusted = judgeDataDir(dir);
  // A missing directory (false) is accepted here, and removeDataDir reports it later.
  return trusted ? Error() : trusted.error();
}

Error removeDataDir(const std::string& dir) {
  // Judged again as it is removed: a folder of another user, or a link, in
  // the temporary directory is never walked.
  auto trusted = judgeDataDir(dir);
  if (!trusted) return trusted.error();
  // False means the directory, or a folder above it, is missing. This is reported and is not an
  // error.
  if (!*trusted) {
    sayLine(format("未检测到数据目录: %s", dir));
    return Error();
  }
  struct stat st;
  // A directory that vanished after the owner check is reported as not found instead of failing.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (fs::isNotExistErrno(errno)) {
      sayLine(format("未检测到数据目录: %s", dir));
      return Error();
    }
    return errorf("检查数据目录失败 %s: %w", dir, fs::pathError("lstat", dir, errno));
  }
  if (Error err = fs::removeAll(dir)) return errorf("删除数据目录失败 %s: %w", dir, err);
  sayLine(format("数据目录已删除: %s", dir));
  return Error();
}

Error clearNativeCacheDirs(const std::vector<std::string>& paths) {
  std::vector<std::string> dirs = uniqueStrings(paths);
  // Every directory is validated before any is removed, so one refused path stops the run with
  // nothing deleted.
  for (const auto& dir : dirs) {
    if (Error err = validateDataDirForRemoval(dir)) return err;
  }
  // Removal stops at the first failure, and directories already removed stay removed.
  for (const auto& dir : dirs) {
    if (Error err = removeDataDir(dir)) return err;
  }
  return Error();
}

}  // namespace tw
