// Cache cleaning through the admin API and the data purge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/service/clear_cache.h"
#include "app/service/service_config.h"
#include "fixtures/fake_service.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::ScopedValue;
using testing::TempDir;

// A compose deployment whose admin port is the fake service's.
std::string composeFile(int adminPort, int gatewayPort) {
  // Inside the container the ports are fixed at 5443 and 5003. Only the host side of each mapping
  // varies, so the admin address read from this file is the test service's admin port.
  return "services:\n  tarnwick:\n    environment:\n      - TARNWICK_PORT=5443\n      - TARNWICK_ADMIN_PORT=5003\n"
         "    ports:\n      - \"127.0.0.1:" +
         std::to_string(gatewayPort) + ":5443\"\n      - \"127.0.0.1:" + std::to_string(adminPort) + ":5003\"\n";
}

// While alive, points the compose install directory at a temporary home holding a compose file for
// `svc`. dir_ must be declared after home_: its initializer reads home_.path(), and it is
// destroyed first, restoring the lookup before the home is deleted.
class ComposeTarget {
 public:
  explicit ComposeTarget(const FakeService& svc)
      : dir_(dockerComposeInstallDir, [path = home_.path()]() -> Expected<std::string> { return path; }) {
    std::ofstream(home_.file("docker-compose.yml")) << composeFile(svc.adminPort(), svc.gatewayPort());
  }

 private:
  TempDir home_;
  ScopedValue<std::function<Expected<std::string>()>> dir_;
};

using Prompt = std::function<Expected<std::string>(const std::string&, const std::string&)>;

// Returns the trimmed answer, or the offered default when the answer is blank. When `labels` is
// given, each question is also recorded with its default in brackets.
Prompt answering(std::string answer, std::vector<std::string>* labels = nullptr) {
  return [answer, labels](const std::string& label, const std::string& def) -> Expected<std::string> {
    if (labels) labels->push_back(label + " [" + def + "]");
    std::string a = trimSpace(answer);
    return a.empty() ? def : a;
  };
}

// Counts only POSTs to the cleanup path, so other requests the service receives are ignored.
int cleanupRequests(const FakeService& svc) {
  int n = 0;
  for (const auto& r : svc.requests()) n += r.method == "POST" && r.path == "/api/cache/cleanup";
  return n;
}

TEST(CacheCleanup, OneRequestReadsTheServicesAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string wantError;  // empty: success
  };
  // Error text is trimmed, and a blank one falls back to "HTTP <status>". A 2xx whose body is not
  // the result object fails with the decoder's message.
  const Case cases[] = {
      {"result document", R"({"json": {"status": "ok", "cache_path": "/c", "deleted_entries": 3}})", ""},
      {"error text is trimmed", R"({"status": 500, "json": {"error": "  disk busy \n"}})", "disk busy"},
      {"blank error text", R"({"status": 503, "json": {"error": "  "}})", "HTTP 503"},
      {"404 without body", R"({"status": 404, "body": ""})", "HTTP 404"},
      {"2xx that is no result", R"({"status": 200, "body": "[1]"})",
       "解析缓存清理响应失败: json: cannot unmarshal array into Go value of type cacheCleanupResult"},
      {"2xx with an empty body", R"({"status": 200, "body": ""})", "解析缓存清理响应失败: EOF"},
  };
  for (const auto& c : cases) {
    FakeService svc(std::string(R"({"admin": {"POST /api/cache/cleanup": )") + c.answer + "}}");
    ASSERT_TRUE(svc.ok()) << svc.error();
    // The doubled trailing slash must still yield exactly "/api/cache/cleanup", as checked below.
    auto got = postCacheCleanup(Context::background(), svc.adminURL() + "//");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->CachePath, "/c");
      EXPECT_EQ(got->DeletedEntries, 3);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.wantError) << c.name;
    }
    auto log = svc.requests();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].path, "/api/cache/cleanup");
    // The cleanup POST is sent with an empty body.
    EXPECT_EQ(log[0].body, "");
  }
}

TEST(CacheClean, AcceptedCleansThroughTheComposeTarget) {
  FakeService svc(R"({"admin": {"POST /api/cache/cleanup": {"json": {
      "status": "partial", "cache_path": "/var/cache/tw", "deleted_entries": 7, "skipped_entries": 2,
      "errors": 2, "error_details": ["a locked", "b gone"], "took_ms": 12}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  ComposeTarget compose(svc);
  std::vector<std::string> labels;
  // "Yes " is trimmed and accepted despite its case. The prompt offers "n" as its default, as the
  // recorded label shows.
  ScopedValue<Prompt> prompt(cacheCleanupPrompt, answering("Yes ", &labels));
  test::CapturedOutput out;

  // ClearTarnwickCache returns an Error that is false on success; the empty braces pass default
  // options.
  ASSERT_FALSE(ClearTarnwickCache(Context::background(), {}));
  EXPECT_EQ(labels, std::vector<std::string>{"确认清理 Tarnwick 缓存? (y/n) [n]"});
  EXPECT_EQ(out.outBuf.str(),
            "Tarnwick 缓存已清理\n服务端缓存目录: /var/cache/tw\n删除条目: 7\n跳过条目: 2\n错误数量: 2\n"
            "错误: a locked\n错误: b gone\n");
  EXPECT_EQ(cleanupRequests(svc), 1);
}

TEST(CacheClean, NoErrorLinesWithoutErrors) {
  FakeService svc(R"({"admin": {"POST /api/cache/cleanup": {"json": {
      "cache_path": "/c", "errors": 0, "error_details": ["ignored"]}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  ComposeTarget compose(svc);
  ScopedValue<Prompt> prompt(cacheCleanupPrompt, answering("y"));
  test::CapturedOutput out;
  ASSERT_FALSE(ClearTarnwickCache(Context::background(), {}));
  // With errors at 0, neither the error count nor the details are printed, even though details
  // were sent. Counts the service omits print as 0.
  EXPECT_EQ(out.outBuf.str(), "Tarnwick 缓存已清理\n服务端缓存目录: /c\n删除条目: 0\n跳过条目: 0\n");
}

TEST(CacheClean, DeclinedSendsNothing) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  ComposeTarget compose(svc);
  // A blank answer takes the default "n"; "n" and any other word also cancel. None of them send a
  // request.
  for (const char* answer : {"", "n", "nope"}) {
    ScopedValue<Prompt> prompt(cacheCleanupPrompt, answering(answer));
    test::CapturedOutput out;
    ASSERT_FALSE(ClearTarnwickCache(Context::background(), {}));
    EXPECT_EQ(out.outBuf.str(), "已取消缓存清理\n") << answer;
  }
  EXPECT_EQ(cleanupRequests(svc), 0);

  // A prompt that fails has its error returned unchanged.
  ScopedValue<Prompt> broken(cacheCleanupPrompt, [](const std::string&, const std::string&) -> Expected<std::string> {
    return newError("读取 x 失败: EOF");
  });
  Error err = ClearTarnwickCache(Context::background(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "读取 x 失败: EOF");
}

TEST(CacheClean, EveryTargetFailingIsReportedPerTarget) {
  FakeService svc(R"({"admin": {"POST /api/cache/cleanup": {"status": 500, "json": {"error": " boom "}}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  ComposeTarget compose(svc);
  // The loopback default is tried before the compose target. When both fail, each target's cause
  // is joined with "; ", and the service's " boom " is trimmed.
  auto got = postCacheCleanupToAnyTarget(Context::background());
  ASSERT_FALSE(got);
  const std::string text = got.error().text();
  // The loopback default comes first, whatever answers there on this machine.
  EXPECT_TRUE(hasPrefix(text, "无法清理 Tarnwick 缓存: http://127.0.0.1:5003: ")) << text;
  EXPECT_TRUE(hasSuffix(text, "; " + svc.adminURL() + ": boom")) << text;
}

TEST(DataPurge, UniqueStringsTrimsDropsAndKeepsOrder) {
  // Each entry is trimmed, blanks are dropped and later duplicates after trimming are removed. The
  // comparison is case-sensitive, so "B" and "b" are both kept.
  EXPECT_EQ(uniqueStrings({" a", "a", "b", ""}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(uniqueStrings({"B", "b", "  ", "B "}), (std::vector<std::string>{"B", "b"}));
}

TEST(DataPurge, DangerousPathsAreRefusedBeforeAnythingIsDeleted) {
  // Refused: the current directory, paths that resolve through "..", filesystem roots, and drive
  // roots with either slash. The error quotes the input as given.
  for (const char* dir : {".", "./", "a/..", "/", "//", "/tmp/..", "\\", "C:\\", "c:/", "D:"}) {
    Error err = validateDataDirForRemoval(dir);
    ASSERT_TRUE(err) << dir;
    EXPECT_EQ(err.text(), std::string("拒绝删除危险的数据目录: ") + dir);
  }
  // Ordinary absolute directories in either style pass.
  EXPECT_FALSE(validateDataDirForRemoval("/var/tmp/tarnwick"));
  EXPECT_FALSE(validateDataDirForRemoval("C:\\tarnwick"));

  TempDir tmp;
  std::string keep = tmp.file("cache");
  std::filesystem::create_directories(keep + "/sub");
  test::CapturedOutput out;
  // The whole list is checked before anything is removed. Blank entries are skipped and "."
  // refuses the lot, so `keep` survives and nothing is printed.
  Error err = clearNativeCacheDirs({keep, "", "  ", "."});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "拒绝删除危险的数据目录: .");
  EXPECT_TRUE(std::filesystem::exists(keep + "/sub"));
  EXPECT_EQ(out.outBuf.str(), "");
}

TEST(DataPurge, DeletesExistingDirectoriesAndReportsMissingOnes) {
  TempDir tmp;
  std::string cache = tmp.file("cache");
  std::filesystem::create_directories(cache + "/a/b");
  std::ofstream(cache + "/a/b/f") << "x";
  std::string missing = tmp.file("missing");
  test::CapturedOutput out;
  // A missing directory gets a notice and an existing one is deleted. " " + cache trims to a
  // duplicate and is dropped, so only one deletion line appears.
  ASSERT_FALSE(clearNativeCacheDirs({missing, cache, " " + cache}));
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(out.outBuf.str(), "未检测到数据目录: " + missing + "\n数据目录已删除: " + cache + "\n");
}

TEST(DataPurge, ConfirmationListsWhatGoesAndAsks) {
  TempDir tmp;
  std::string cache = tmp.file("tarnwick");
  // The default data directory points into the temporary directory and does not exist yet.
  ScopedValue<std::function<std::string()>> dirs(defaultCacheDirFunc, [cache] { return cache; });
  dockerComposeDeployment compose;
  compose.ComposePath = "/home/u/.tarnwick/compose/docker-compose.yml";

  {
    test::CapturedOutput out;
    // With both flags set, the plan lists the compose file and the two volumes, reports the
    // directory as not found, and skips confirmation with a note about --yes.
    auto yes = confirmPurgeDataIfNeeded(true, true, compose);
    ASSERT_TRUE(yes);
    EXPECT_TRUE(*yes);
    EXPECT_EQ(out.outBuf.str(), "将删除 Tarnwick 数据，此操作不可恢复。\n将删除数据目录: " + cache +
                                    " (未检测到)\nDocker Compose 文件: " + compose.ComposePath +
                                    "\n将删除 Docker 数据卷: tarnwick-data, tarnwick-config\n"
                                    "已启用 --yes，将跳过数据删除确认\n");
  }
  std::filesystem::create_directories(cache);
  {
    std::vector<std::string> labels;
    // A blank answer takes the default "n", so the data is kept.
    ScopedValue<Prompt> prompt(cacheCleanupPrompt, answering("", &labels));
    test::CapturedOutput out;
    // With both flags false, neither the compose file nor the volumes are listed.
    auto no = confirmPurgeDataIfNeeded(false, false, compose);
    ASSERT_TRUE(no);
    EXPECT_FALSE(*no);
    EXPECT_EQ(labels, std::vector<std::string>{"确认删除所有 Tarnwick 数据? (y/n) [n]"});
    EXPECT_EQ(out.outBuf.str(), "将删除 Tarnwick 数据，此操作不可恢复。\n将删除数据目录: " + cache +
                                    " (已存在目录)\n已保留 Tarnwick 数据\n");
  }
  {
    ScopedValue<Prompt> prompt(cacheCleanupPrompt, answering(" YES"));
    test::CapturedOutput out;
    auto yes = confirmPurgeDataIfNeeded(false, false, compose);
    ASSERT_TRUE(yes);
    EXPECT_TRUE(*yes);
  }
  std::ofstream(tmp.file("file")) << "x";
  // A path that exists but is not a directory gets its own description.
  EXPECT_EQ(describeLocalPath(tmp.file("file")), "已存在但不是目录");
}

}  // namespace
}  // namespace tw
