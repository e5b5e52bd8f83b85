// The built-in Scoop planner, run for real: `powershell.exe` on the child's
// PATH is the shim to PowerShell 7 (support/powershell.h), the Scoop roots
// are fixture folders (the provenance receipt, buckets with manifests, a
// non-main bucket as a Git repository, the cache), and `scoop` is the fake
// native Scoop of fake_scoop_tools.py. Each tw-cli run here starts
// PowerShell once, so every case shows something no other case shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/scoop/scoop_doctor.h"
#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/powershell.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::detail::readFile;
using testing::detail::writeFile;

const std::string kPlannerMainCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kByteOrderMark = "\xEF\xBB\xBF";

std::string digest256(const std::string& text) { return sha256Hex(text); }

std::string digest512(const std::string& text) {
  Sha512 h;
  h.update(text);
  return h.hexDigest();
}

// A JSON string literal.
std::string quoted(const std::string& text) { return json::encode(json::Value(text)); }

// The hashed cache name of a payload: APP#VERSION#, seven digits of the URL's
// SHA-256 and the extension (`ext`, written out by each case).
std::string hashedCacheName(const std::string& app, const std::string& version, const std::string& url,
                            const std::string& ext) {
  return app + "#" + version + "#" + digest256(url).substr(0, 7) + ext;
}

test::ProcessRun plannerGit(const std::string& dir, const std::vector<std::string>& args) {
  return test::runProgramIn(dir, "/usr/bin/git", args, {"HOME=" + dir, "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1"});
}

// PowerShell's error view wraps a long message at the console's width, each
// continuation line led by blanks and "| ": joined back with blanks here.
std::string unwrapped(const std::string& text) {
  std::string out;
  for (const std::string& line : split(text, "\n")) {
    std::string_view rest = line;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (hasPrefix(rest, "| ")) rest.remove_prefix(2);
    out += (out.empty() ? "" : " ") + std::string(rest);
  }
  return out;
}

// A provenance receipt of the pinned Scoop core.
std::string plannerReceipt(const std::string& owner, const std::string& mainCommit) {
  return R"({"owner": ")" + owner + R"(", "core_commit": ")" + pinnedScoopCoreCommit + R"(", "main_commit": ")" +
         mainCommit + "\"}";
}

// One Scoop installation in a fixture folder. With `byteOrderMark`, the
// receipt and the manifests start with UTF-8's byte-order mark.
class ScoopRoot {
 public:
  explicit ScoopRoot(std::string path, bool byteOrderMark = false)
      : path_(std::move(path)), mark_(byteOrderMark ? kByteOrderMark : "") {
    std::filesystem::create_directories(path_);
    receipt(plannerReceipt("zephlane-pellvane", kPlannerMainCommit));
  }

  const std::string& path() const { return path_; }
  std::string cache() const { return path_ + "/cache"; }
  std::string bucket(const std::string& name) const { return path_ + "/buckets/" + name; }
  std::string manifestPath(const std::string& bucketName, const std::string& app) const {
    return bucket(bucketName) + "/bucket/" + app + ".json";
  }

  void receipt(const std::string& text) const { writeFile(path_ + "/.zephlane-scoop-receipt.json", mark_ + text); }
  void dropReceipt() const { std::filesystem::remove(path_ + "/.zephlane-scoop-receipt.json"); }

  void manifest(const std::string& bucketName, const std::string& app, const std::string& text) const {
    std::filesystem::create_directories(bucket(bucketName) + "/bucket");
    writeFile(manifestPath(bucketName, app), mark_ + text);
  }
  std::string manifestDigest(const std::string& bucketName, const std::string& app) const {
    return digest256(readFile(manifestPath(bucketName, app)));
  }

  // Makes the bucket a Git repository and commits what it holds (nothing
  // when `withCommit` is false); gives the commit.
  std::string gitBucket(const std::string& name, bool withCommit = true) const {
    const std::string dir = bucket(name);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(plannerGit(dir, {"init", "-q", dir}).exitCode, 0);
    if (!withCommit) return "";
    EXPECT_EQ(plannerGit(dir, {"-C", dir, "add", "-A"}).exitCode, 0);
    auto commit = plannerGit(dir, {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.test", "commit", "-q", "-m",
                            "bucket"});
    EXPECT_EQ(commit.exitCode, 0) << commit.err;
    return head(name);
  }
  // The commit of the Git bucket's head.
  std::string head(const std::string& name) const {
    const std::string dir = bucket(name);
    return trimSpace(plannerGit(dir, {"-C", dir, "rev-parse", "HEAD"}).out);
  }

 private:
  std::string path_, mark_;
};

class ScoopPlannerProcess : public ::testing::Test {
 protected:
  // One private PowerShell home for each suite of these tests, made as the
  // suite starts and removed as it ends.
  static void SetUpTestSuite() {
    powerShellDir = new TempDir;
    powerShellShim = test::placePowerShell(powerShellDir->path(), powerShellDir->file("bin"));
  }
  static void TearDownTestSuite() {
    delete powerShellDir;
    powerShellDir = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(powerShellShim.empty());
    ASSERT_FALSE(dir.path().empty());
    for (const char* sub : {"bin", "tmp", "home"}) std::filesystem::create_directories(dir.file(sub));
    powerShellBin = powerShellDir->file("bin");
    // The fake native Scoop under its own name only: powershell.exe is the real one.
    std::filesystem::create_symlink(std::string(TW_FIXTURES_DIR) + "/fake_scoop_tools.py", dir.file("bin/scoop"));
  }

  // The child's environment: Scoop at `scoopRoot` (unset when empty).
  std::vector<std::string> env(const std::string& scoopRoot, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> vars = {
        "PATH=" + dir.file("bin") + ":" + powerShellBin + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
        "USERPROFILE=" + dir.file("home"), "TMPDIR=" + dir.file("tmp"), "FAKE_SCOOP_LOG=" + dir.file("tools.log"),
        // Nothing listens on port 9: no service unless a case names one.
        "TARNWICK_ADMIN_PORT=9", "SSL_CERT_FILE=/nonexistent"};
    if (!scoopRoot.empty()) vars.push_back("SCOOP=" + scoopRoot);
    vars.insert(vars.end(), extra.begin(), extra.end());
    return vars;
  }

  // `tw-cli --json --explain scoop install [--architecture ARCH] TARGET`:
  // the plan of the explain document, or null (with a test failure).
  json::Value explain(const std::string& target, const std::string& architecture, const std::vector<std::string>& vars) {
    std::vector<std::string> args = {"--json", "--explain", "scoop", "install"};
    if (!architecture.empty()) args.insert(args.end(), {"--architecture", architecture});
    args.push_back(target);
    auto run = test::runCLI(args, vars);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    auto doc = json::parse(run.out);
    if (!doc || !doc->find("plan")) {
      ADD_FAILURE() << "no explain document: " << run.out << run.err;
      return json::Value();
    }
    EXPECT_TRUE(doc->find("read_only")->asBool());
    // The planner's script is gone afterwards.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("tmp")))
      EXPECT_FALSE(hasPrefix(entry.path().filename().string(), "tw-cli-scoop-adapter-")) << entry.path();
    return *doc->find("plan");
  }

  static std::vector<std::string> texts(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& item : list.items()) out.push_back(item.asString());
    return out;
  }

  // One payload as "url | algorithm | hash | cache path".
  static std::string payloadLine(const json::Value& payload) {
    return payload.find("url")->asString() + " | " + payload.find("hash_algorithm")->asString() + " | " +
           payload.find("hash")->asString() + " | " + payload.find("cache_path")->asString();
  }

  // The planned package of that identity, or null.
  static json::Value packageOf(const json::Value& plan, const std::string& identity) {
    for (const auto& pkg : plan.find("packages")->items())
      if (pkg.find("identity")->asString() == identity) return pkg;
    ADD_FAILURE() << identity << " is not planned";
    return json::Value();
  }

  // What a planned package takes from its files: the manifest's path and
  // digest, and its bucket's commit.
  static void expectFilesOf(const json::Value& pkg, const ScoopRoot& scoop, const std::string& bucketCommit) {
    const std::string identity = pkg.find("identity")->asString();
    const std::string bucketName = identity.substr(0, identity.find('/'));
    const std::string app = identity.substr(identity.find('/') + 1);
    EXPECT_EQ(pkg.find("bucket_commit")->asString(), bucketCommit);
    EXPECT_EQ(pkg.find("manifest_path")->asString(), scoop.manifestPath(bucketName, app));
    EXPECT_EQ(pkg.find("manifest_sha256")->asString(), scoop.manifestDigest(bucketName, app));
  }

  // A package and its dependency through the whole payload workflow: main/app
  // 1.0 needing main/lib 2.0 in `scoop` (SCOOP set to `scoopVariable`, unset
  // when empty), the planner's two-package plan, the dependency's payload
  // fetched and seeded first (each through the accelerated route), native
  // Scoop finding both in its cache, and both packages' layouts verified.
  void installAppAndItsDependency(const ScoopRoot& scoop, const std::string& scoopVariable) {
    const std::string libBody = "lib 2.0 payload\n", appBody = "app 1.0 payload\n";
    json::Value admin = *json::parse(R"({"/api/skeinroute/plan": {"plan_to": "/files"}})");
    admin.set("/proxy/files/lib.zip", *json::parse(R"({"body": )" + quoted(libBody) + "}"));
    admin.set("/proxy/files/app.zip", *json::parse(R"({"body": )" + quoted(appBody) + "}"));
    json::Value script = json::Value::object();
    script.set("admin", admin);
    testing::FakeService svc(json::encode(script));
    ASSERT_TRUE(svc.ok()) << svc.error();

    const std::string libURL = svc.gatewayURL() + "/files/lib.zip", appURL = svc.gatewayURL() + "/files/app.zip";
    scoop.manifest("main", "lib", R"({"version": "2.0", "url": )" + quoted(libURL) + R"(, "hash": ")" + digest256(libBody) +
                                      R"(", "bin": "lib.exe"})");
    // "depends" as a single value.
    scoop.manifest("main", "app", R"({"version": "1.0", "depends": "lib", "url": )" + quoted(appURL) + R"(, "hash": ")" +
                                      digest256(appBody) + R"(", "bin": [["app.exe", "app"]], "persist": "data"})");
    const std::string libCache = scoop.cache() + "/" + hashedCacheName("lib", "2.0", libURL, ".zip");
    const std::string appCache = scoop.cache() + "/" + hashedCacheName("app", "1.0", appURL, ".zip");
    const std::string layout = R"([["file", "apps/lib/2.0/lib.exe"], ["file", "shims/lib.exe"],)"
                               R"( ["file", "apps/app/1.0/app.exe"], ["file", "shims/app.cmd"], ["dir", "apps/app/1.0/data"]])";
    auto run = test::runCLI({"scoop", "install", "--policy", "required", "--json", "main/app"},
                            env(scoopVariable, {"TARNWICK_ADMIN_PORT=" + std::to_string(svc.adminPort()),
                                                "SSL_CERT_FILE=" + svc.caFile(), "FAKE_SCOOP_ROOT=" + scoop.path(),
                                                "FAKE_SCOOP_LAYOUT=" + layout,
                                                "FAKE_CACHE_PATHS=[" + quoted(libCache) + ", " + quoted(appCache) + "]"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("fake scoop: install main/app --arch 64bit --no-update-scoop\n", 0), 0u) << run.out;
    // Native Scoop's own line comes first; the receipt document follows it.
    const size_t start = run.out.find("{\n");
    ASSERT_NE(start, std::string::npos) << run.out;
    auto receipt = json::parse(run.out.substr(start));
    ASSERT_TRUE(receipt) << run.out;
    std::vector<std::string> planned;
    for (const auto& pkg : receipt->find("packages")->items()) {
      planned.push_back(pkg.find("identity")->asString() + " " + pkg.find("version")->asString());
      ASSERT_EQ(pkg.find("payloads")->size(), 1u);
      const json::Value& payload = pkg.find("payloads")->items()[0];
      EXPECT_EQ(payload.find("selected")->asString(), "admin_proxy");
      EXPECT_TRUE(payload.find("cache_seeded")->asBool());
    }
    EXPECT_EQ(planned, (std::vector<std::string>{"main/lib 2.0", "main/app 1.0"}));

    // The dependency's payload was asked for and fetched first.
    std::vector<std::string> fetched;
    for (const auto& request : svc.requests())
      if (hasPrefix(request.path, "/proxy/")) fetched.push_back(request.path);
    EXPECT_EQ(fetched, (std::vector<std::string>{"/proxy/files/lib.zip", "/proxy/files/app.zip"}));
    // Native Scoop found both payloads in its cache, at the paths of the root's exact text.
    std::vector<json::Value> scoopRuns;
    for (const std::string& line : split(readFile(dir.file("tools.log")), "\n"))
      if (auto doc = json::parse(line)) scoopRuns.push_back(*doc);
    ASSERT_EQ(scoopRuns.size(), 1u);
    EXPECT_EQ(scoopRuns[0].find("cached")->find(libCache)->asString(), libBody);
    EXPECT_EQ(scoopRuns[0].find("cached")->find(appCache)->asString(), appBody);
  }

  static inline TempDir* powerShellDir = nullptr;
  static inline std::string powerShellShim;
  TempDir dir;
  // The folder of the powershell.exe on the child's PATH: the suite's shim
  // unless a case places its own.
  std::string powerShellBin;
};

// One manifest set whose plan shows the walk at once: declared dependencies
// (a blank entry dropped, a bare name taken from main) before the implied
// helpers in their fixed order (7zip, lessmsi, innounp, dark, whatever the
// order of the URLs), a .tar.gz, a .7z and an .msi payload each implying its
// helper, every package once and before the packages that need it, a .zip
// with no "depends" giving an empty list, the three hash forms normalised,
// the main bucket's commit from the receipt and the non-main bucket's from Git.
TEST_F(ScoopPlannerProcess, ExplainShowsTheWholeDependencyWalk) {
  ScoopRoot scoop(dir.file("scoop"));
  const std::string dl = "https://dl.example.test/";
  scoop.manifest("main", "lessmsi", R"({"version": "1.10", "url": ")" + dl + R"(lessmsi-v1.10.zip", "hash": ")" +
                                        digest256("lessmsi") + R"("})");
  scoop.manifest("main", "7zip", R"({"version": "23.01", "url": ")" + dl + R"(7z2301-x64.msi", "hash": ")" +
                                     digest256("7zip") + R"("})");
  scoop.manifest("main", "git", R"({"version": "2.44.0", "url": ")" + dl + R"(PortableGit.tar.gz", "hash": "SHA512:)" +
                                    toUpper(digest512("git")) + R"("})");
  scoop.manifest("main", "innounp", R"({"version": "0.50", "url": ")" + dl + R"(innounp050.zip", "hash": "sha256:)" +
                                        digest256("innounp") + R"("})");
  scoop.manifest("main", "dark", R"({"version": "3.11", "url": ")" + dl + R"(wix311.zip", "hash": ")" +
                                     digest256("dark") + R"("})");
  scoop.manifest("extras", "suite",
                 R"({"version": "5.2", "depends": ["git", ""], "url": [")" + dl + R"(suite-setup.msi", ")" + dl +
                     R"(suite-5.2.7z"], "hash": [")" + digest256("suite.msi") + R"(", ")" + digest256("suite.7z") +
                     R"("], "innosetup": true, "post_install": ["Expand-DarkArchive \"$dir\\setup.msi\" \"$dir\""]})");
  const std::string extrasCommit = scoop.gitBucket("extras");
  ASSERT_EQ(extrasCommit.size(), 40u);

  json::Value plan = explain("extras/suite", "", env(scoop.path()));
  ASSERT_TRUE(plan.isObject());
  EXPECT_EQ(plan.find("cache_root")->asString(), scoop.cache());
  const json::Value* bucket = plan.find("bucket");
  EXPECT_EQ(bucket->find("name")->asString(), "extras");
  EXPECT_EQ(bucket->find("commit")->asString(), extrasCommit);
  EXPECT_EQ(bucket->find("root")->asString(), scoop.bucket("extras"));
  EXPECT_EQ(bucket->find("manifest_path")->asString(), scoop.manifestPath("extras", "suite"));
  EXPECT_EQ(bucket->find("manifest_sha256")->asString(), scoop.manifestDigest("extras", "suite"));

  struct Expected {
    std::string identity, version;
    std::vector<std::string> dependencies;
    bool scripts;
    std::vector<std::string> payloads;  // payloadLine of each
  };
  auto line = [&](const std::string& app, const std::string& version, const std::string& file,
                  const std::string& algorithm, const std::string& hash, const std::string& ext) {
    return dl + file + " | " + algorithm + " | " + hash + " | " + scoop.cache() + "/" +
           hashedCacheName(app, version, dl + file, ext);
  };
  const std::vector<Expected> expected = {
      {"main/lessmsi", "1.10", {}, false, {line("lessmsi", "1.10", "lessmsi-v1.10.zip", "sha256", digest256("lessmsi"), ".zip")}},
      {"main/7zip", "23.01", {"main/lessmsi"}, false, {line("7zip", "23.01", "7z2301-x64.msi", "sha256", digest256("7zip"), ".msi")}},
      {"main/git", "2.44.0", {"main/7zip"}, false, {line("git", "2.44.0", "PortableGit.tar.gz", "sha512", digest512("git"), ".gz")}},
      {"main/innounp", "0.50", {}, false, {line("innounp", "0.50", "innounp050.zip", "sha256", digest256("innounp"), ".zip")}},
      {"main/dark", "3.11", {}, false, {line("dark", "3.11", "wix311.zip", "sha256", digest256("dark"), ".zip")}},
      {"extras/suite", "5.2", {"main/git", "main/7zip", "main/lessmsi", "main/innounp", "main/dark"}, true,
       {line("suite", "5.2", "suite-setup.msi", "sha256", digest256("suite.msi"), ".msi"),
        line("suite", "5.2", "suite-5.2.7z", "sha256", digest256("suite.7z"), ".7z")}},
  };
  const auto& packages = plan.find("packages")->items();
  ASSERT_EQ(packages.size(), expected.size()) << json::encode(plan);
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& want = expected[i];
    const json::Value& pkg = packages[i];
    SCOPED_TRACE(want.identity);
    EXPECT_EQ(pkg.find("identity")->asString(), want.identity);
    EXPECT_EQ(pkg.find("version")->asString(), want.version);
    expectFilesOf(pkg, scoop, hasPrefix(want.identity, "main/") ? kPlannerMainCommit : extrasCommit);
    ASSERT_TRUE(pkg.find("dependencies")->isArray());
    EXPECT_EQ(texts(*pkg.find("dependencies")), want.dependencies);
    EXPECT_EQ(pkg.find("contains_scripts")->asBool(), want.scripts);
    const auto& payloads = pkg.find("payloads")->items();
    ASSERT_EQ(payloads.size(), want.payloads.size());
    for (size_t j = 0; j < payloads.size(); ++j) {
      EXPECT_EQ(payloads[j].find("id")->asString(), want.identity + ":" + std::to_string(j));
      EXPECT_EQ(payloadLine(payloads[j]), want.payloads[j]);
    }
  }
}

// The requested architecture's own "url" and "hash" replace the top-level
// ones; an architecture without its own member keeps the top level. The
// cache name is the legacy one when a file of that name is in the cache,
// else the hashed one, whose extension keeps the query.
TEST_F(ScoopPlannerProcess, ArchitectureMembersAndCacheNames) {
  ScoopRoot scoop(dir.file("scoop"));
  const std::string dl = "https://dl.example.test/";
  scoop.manifest("main", "app",
                 R"({"version": "1.0", "url": ")" + dl + R"(app.zip", "hash": ")" + digest256("top") +
                     R"(", "architecture": {"64bit": {"url": ")" + dl + R"(app-x64.zip?dl=1", "hash": ")" +
                     digest256("x64") + R"("}, "32bit": {"url": ")" + dl + R"(app-x86.zip", "hash": ")" +
                     digest256("x86") + R"("}}})");
  const std::string legacy = scoop.cache() + "/app#1.0#https_dl.example.test_app-x86.zip";
  std::filesystem::create_directories(scoop.cache());
  writeFile(legacy, "an earlier download");
  struct Case {
    std::string architecture, url, hash, cachePath;
  } cases[] = {
      {"64bit", dl + "app-x64.zip?dl=1", digest256("x64"),
       scoop.cache() + "/" + hashedCacheName("app", "1.0", dl + "app-x64.zip?dl=1", ".zip?dl=1")},
      {"32bit", dl + "app-x86.zip", digest256("x86"), legacy},
      {"arm64", dl + "app.zip", digest256("top"), scoop.cache() + "/" + hashedCacheName("app", "1.0", dl + "app.zip", ".zip")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.architecture);
    json::Value plan = explain("main/app", c.architecture, env(scoop.path()));
    ASSERT_TRUE(plan.isObject());
    EXPECT_EQ(plan.find("architecture")->asString(), c.architecture);
    const json::Value pkg = packageOf(plan, "main/app");
    ASSERT_TRUE(pkg.isObject());
    ASSERT_EQ(pkg.find("payloads")->size(), 1u);
    EXPECT_EQ(payloadLine(pkg.find("payloads")->items()[0]), c.url + " | sha256 | " + c.hash + " | " + c.cachePath);
  }
}

// With SCOOP unset, the root is Scoop's own configuration's "root_path"
// (.config/scoop/config.json under the user's profile).
TEST_F(ScoopPlannerProcess, RootFromScoopsOwnConfiguration) {
  ScoopRoot scoop(dir.file("elsewhere/scoop"));
  scoop.manifest("main", "app", R"({"version": "1.0", "url": "https://dl.example.test/app.zip", "hash": ")" +
                                    digest256("app") + R"("})");
  std::filesystem::create_directories(dir.file("home/.config/scoop"));
  writeFile(dir.file("home/.config/scoop/config.json"), R"({"root_path": )" + quoted(scoop.path()) + "}");
  json::Value plan = explain("main/app", "", env(""));
  ASSERT_TRUE(plan.isObject());
  EXPECT_EQ(plan.find("cache_root")->asString(), scoop.cache());
}

// A package and its dependency through the whole payload workflow.
TEST_F(ScoopPlannerProcess, InstallOfAPackageAndItsDependency) {
  ScoopRoot scoop(dir.file("scoop"));
  installAppAndItsDependency(scoop, scoop.path());
}

// A Scoop root below a user name that holds letters outside ASCII, planned
// through a powershell.exe that writes its output in a console code page as
// Windows PowerShell 5.1 does: the plan's paths are the root's exact text,
// and the install goes on.
struct NonAsciiRoot {
  std::string name, codePage, userName;
  // The root named by a Scoop configuration with a byte-order mark (SCOOP
  // unset), its receipt and manifests with one too; else SCOOP names it.
  bool fromMarkedFiles = false;
};

void PrintTo(const NonAsciiRoot& c, std::ostream* os) { *os << c.name; }

class ScoopPlannerNonAsciiRoot : public ScoopPlannerProcess, public ::testing::WithParamInterface<NonAsciiRoot> {};

TEST_P(ScoopPlannerNonAsciiRoot, InstallsThroughTheConsoleCodePage) {
  const NonAsciiRoot& c = GetParam();
  ASSERT_FALSE(test::placePowerShell(dir.file("powershell"), dir.file("powershell/bin"), c.codePage).empty());
  powerShellBin = dir.file("powershell/bin");
  ScoopRoot scoop(dir.file(c.userName + "/scoop"), c.fromMarkedFiles);
  if (c.fromMarkedFiles) {
    std::filesystem::create_directories(dir.file("home/.config/scoop"));
    writeFile(dir.file("home/.config/scoop/config.json"), kByteOrderMark + R"({"root_path": )" + quoted(scoop.path()) + "}");
  }
  installAppAndItsDependency(scoop, c.fromMarkedFiles ? "" : scoop.path());
}

INSTANTIATE_TEST_SUITE_P(Cases, ScoopPlannerNonAsciiRoot,
                         ::testing::Values(NonAsciiRoot{"WesternEuropean", "cp850", "Jürgen"},
                                           NonAsciiRoot{"SimplifiedChineseWithByteOrderMarks", "cp936", "张三", true},
                                           // 𠮷 is U+20BB7: a surrogate pair in UTF-16.
                                           NonAsciiRoot{"JapaneseBeyondTheBasicPlane", "cp932", "𠮷田"}),
                         [](const ::testing::TestParamInfo<NonAsciiRoot>& info) { return info.param.name; });

// A planner failure: what the case changes in a fresh Scoop root (which
// holds the receipt and main/app with one .zip payload), the target, and
// the text the planner throws.
struct PlannerFailure {
  std::string name, target;
  std::function<void(const ScoopRoot&)> setUp;
  std::string message;
  bool explain = false;
};

// The case's name in place of its bytes in ctest's list.
void PrintTo(const PlannerFailure& c, std::ostream* os) { *os << c.name; }

const std::string kPlannerZipPayload =
    R"("url": "https://dl.example.test/app.zip", "hash": ")" + digest256("app") + "\"";

// Every failure the planner throws, by what the planner was reading: the
// provenance receipt, the manifests, the bucket commit.
const std::vector<PlannerFailure> kPlannerFailures = [] {
  const std::string& zip = kPlannerZipPayload;
  return std::vector<PlannerFailure>{
      {"NoProvenanceReceipt", "main/app", [](const ScoopRoot& s) { s.dropReceipt(); },
       "Scoop installation has no Zephlane provenance receipt; accelerated prefetch is disabled", true},
      {"AnotherOwner", "main/app", [](const ScoopRoot& s) { s.receipt(plannerReceipt("someone", kPlannerMainCommit)); },
       "unsupported Scoop core identity; expected " + std::string(pinnedScoopCoreCommit)},
      // The receipt is one object whose three values are texts.
      {"ReceiptInAList", "main/app",
       [](const ScoopRoot& s) { s.receipt("[" + plannerReceipt("zephlane-pellvane", kPlannerMainCommit) + "]"); },
       "unsupported Scoop core identity; expected " + std::string(pinnedScoopCoreCommit)},
      {"OwnerInAList", "main/app",
       [](const ScoopRoot& s) {
         s.receipt(R"({"owner": ["zephlane-pellvane"], "core_commit": ")" + std::string(pinnedScoopCoreCommit) +
                   R"(", "main_commit": ")" + kPlannerMainCommit + "\"}");
       },
       "unsupported Scoop core identity; expected " + std::string(pinnedScoopCoreCommit)},
      {"CoreCommitInAList", "main/app",
       [](const ScoopRoot& s) {
         const std::string core = quoted(pinnedScoopCoreCommit);
         s.receipt(R"({"owner": "zephlane-pellvane", "core_commit": [)" + core + ", " + core + R"(], "main_commit": ")" +
                   kPlannerMainCommit + "\"}");
       },
       "unsupported Scoop core identity; expected " + std::string(pinnedScoopCoreCommit)},
      // Forty decimal digits, read as a number.
      {"MainCommitAsANumber", "main/app",
       [](const ScoopRoot& s) {
         s.receipt(R"({"owner": "zephlane-pellvane", "core_commit": ")" + std::string(pinnedScoopCoreCommit) +
                   R"(", "main_commit": 1234567890123456789012345678901234567890})");
       },
       "Scoop receipt has no pinned main commit"},
      // PowerShell's own error, not a check that reads the missing key as null.
      {"ReceiptWithoutMainCommit", "main/app",
       [](const ScoopRoot& s) {
         s.receipt(R"({"owner": "zephlane-pellvane", "core_commit": ")" + std::string(pinnedScoopCoreCommit) + "\"}");
       },
       "The property 'main_commit' cannot be found on this object"},
      // 40 digits and a line feed are no commit.
      {"MainCommitWithALineFeed", "main/app",
       [](const ScoopRoot& s) { s.receipt(plannerReceipt("zephlane-pellvane", kPlannerMainCommit + "\\n")); },
       "Scoop receipt has no pinned main commit"},
      {"DependencyCycle", "main/a",
       [zip](const ScoopRoot& s) {
         s.manifest("main", "a", R"({"version": "1", "depends": "b", )" + zip + "}");
         s.manifest("main", "b", R"({"version": "1", "depends": "main/a", )" + zip + "}");
       },
       "dependency cycle includes 'main/a'"},
      // The .7z payload implies main/7zip, which needs main/app again.
      {"CycleThroughAHelper", "main/app",
       [zip](const ScoopRoot& s) {
         s.manifest("main", "app",
                    R"({"version": "1", "url": "https://dl.example.test/app.7z", "hash": ")" + digest256("app") + "\"}");
         s.manifest("main", "7zip", R"({"version": "1", "depends": "app", )" + zip + "}");
       },
       "dependency cycle includes 'main/app'"},
      {"ManifestMissing", "main/absent", nullptr, "manifest not found for 'main/absent'"},
      {"BlankVersion", "main/app",
       [zip](const ScoopRoot& s) { s.manifest("main", "app", R"({"version": " ", )" + zip + "}"); },
       "manifest 'main/app' has no version"},
      // A name and a line feed is no identity, though "$" would match before the line feed.
      {"DependencyWithALineFeed", "main/app",
       [zip](const ScoopRoot& s) {
         s.manifest("main", "app", R"({"version": "1", "depends": ["git\n"], )" + zip + "}");
         s.manifest("main", "git", R"({"version": "1", )" + zip + "}");
       },
       "invalid dependency 'git"},
      {"MoreUrlsThanHashes", "main/app",
       [](const ScoopRoot& s) {
         s.manifest("main", "app",
                    R"({"version": "1", "url": ["https://dl.example.test/a.zip", "https://dl.example.test/b.zip"], "hash": ")" +
                        digest256("a") + "\"}");
       },
       "manifest 'main/app' URL/hash cardinality differs"},
      {"PlainHttpPayload", "main/app",
       [](const ScoopRoot& s) {
         s.manifest("main", "app",
                    R"({"version": "1", "url": "http://dl.example.test/app.zip", "hash": ")" + digest256("a") + "\"}");
       },
       "manifest 'main/app' contains a non-HTTPS payload"},
      {"Sha1Hash", "main/app",
       [](const ScoopRoot& s) {
         s.manifest("main", "app", R"({"version": "1", "url": "https://dl.example.test/app.zip", "hash": "sha1:)" +
                                       std::string(40, 'a') + "\"}");
       },
       "manifest uses an unsupported or weak hash"},
      // SHA-1's 40 digits without a prefix.
      {"BareSha1Hash", "main/app",
       [](const ScoopRoot& s) {
         s.manifest("main", "app", R"({"version": "1", "url": "https://dl.example.test/app.zip", "hash": ")" +
                                       std::string(40, 'a') + "\"}");
       },
       "manifest uses an unsupported or weak hash"},
      {"BucketWithoutGit", "plain/app",
       [zip](const ScoopRoot& s) { s.manifest("plain", "app", R"({"version": "1", )" + zip + "}"); },
       "bucket 'plain' has no immutable commit identity; update/add it with Git before accelerated prefetch"},
      {"GitBucketWithoutACommit", "fresh/app",
       [zip](const ScoopRoot& s) {
         s.manifest("fresh", "app", R"({"version": "1", )" + zip + "}");
         s.gitBucket("fresh", false);
       },
       "cannot resolve commit for bucket 'fresh'"},
  };
}();

class ScoopPlannerFailure : public ScoopPlannerProcess {};

// Each failure the planner throws reaches the user as the adapter failure,
// before anything is fetched or native Scoop runs; explain fails the same
// way. One case a test, so that the PowerShell runs go in parallel.
class ScoopPlannerThrows : public ScoopPlannerProcess, public ::testing::WithParamInterface<PlannerFailure> {};

TEST_P(ScoopPlannerThrows, AsTheAdapterFailure) {
  const PlannerFailure& c = GetParam();
  ScoopRoot scoop(dir.file("scoop"));
  scoop.manifest("main", "app", R"({"version": "1.0", )" + kPlannerZipPayload + "}");
  if (c.setUp) c.setUp(scoop);
  std::vector<std::string> args = {"--json"};
  if (c.explain) args.push_back("--explain");
  args.insert(args.end(), {"scoop", "install", c.target});
  auto run = test::runCLI(args, env(scoop.path()));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.out.empty()) << run.out;
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc && doc->find("message")) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "OPERATION_FAILED");
  const std::string message = doc->find("message")->asString();
  EXPECT_EQ(message.rfind("SCOOP_CONTRACT_INVALID: Scoop metadata adapter failed: ", 0), 0u) << message;
  EXPECT_TRUE(contains(unwrapped(message), c.message)) << message;
  EXPECT_FALSE(std::filesystem::exists(scoop.cache()));
  EXPECT_FALSE(std::filesystem::exists(dir.file("tools.log")));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScoopPlannerThrows, ::testing::ValuesIn(kPlannerFailures),
                         [](const ::testing::TestParamInfo<PlannerFailure>& info) { return info.param.name; });

// A payload as a plan case expects it: the URL and the cache file's name in
// the cache root. Every case's payloads carry the SHA-256 hash of "app".
struct PlannedPayload {
  std::string url, cacheName;
};

// A package as a plan case expects it.
struct PlannedPackage {
  std::string identity;
  std::vector<std::string> dependencies;
  bool scripts = false;
  std::vector<PlannedPayload> payloads;
};

// A plan of main/app: what the case changes in a fresh Scoop root (which
// holds the receipt and main/app 1.0 with one .zip payload), and the
// packages of the plan that it shows.
struct PlannerPlan {
  std::string name;
  std::function<void(const ScoopRoot&)> setUp;
  std::vector<PlannedPackage> packages;
  // SCOOP unset and no Scoop configuration: the root is "scoop" in the user's profile.
  bool rootInProfile = false;
};

void PrintTo(const PlannerPlan& c, std::ostream* os) { *os << c.name; }

const std::vector<PlannerPlan> kPlannerPlans = [] {
  const std::string dl = "https://dl.example.test/";
  // Version 1.0 of a manifest with one payload at `url` and the other members given.
  auto manifest = [](const std::string& url, const std::string& members = "") {
    return R"({"version": "1.0", "url": ")" + url + R"(", "hash": ")" + digest256("app") + "\"" +
           (members.empty() ? "" : ", " + members) + "}";
  };
  const std::string zipURL = dl + "app.zip";
  auto zip = [manifest, zipURL](const std::string& members = "") { return manifest(zipURL, members); };
  // APP's payload at `url`, named with the extension `ext` in the cache.
  auto payload = [](const std::string& app, const std::string& url, const std::string& ext) {
    return PlannedPayload{url, hashedCacheName(app, "1.0", url, ext)};
  };
  auto zipPayload = [payload, zipURL](const std::string& app) { return payload(app, zipURL, ".zip"); };
  return std::vector<PlannerPlan>{
      {"DependencyWithABackslash",
       [zip](const ScoopRoot& s) {
         s.manifest("main", "app", zip(R"("depends": "extras\\tool")"));
         s.manifest("extras", "tool", zip());
         s.gitBucket("extras");
       },
       {{"main/app", {"extras/tool"}, false, {zipPayload("app")}}, {"extras/tool", {}, false, {zipPayload("tool")}}}},
      // The fragment renames the download; the URL is planned as written.
      {"SevenZipWithAFragment",
       [manifest, zip, dl](const ScoopRoot& s) {
         s.manifest("main", "app", manifest(dl + "x.7z#/dl.7z"));
         s.manifest("main", "7zip", zip());
       },
       {{"main/app", {"main/7zip"}, false, {payload("app", dl + "x.7z#/dl.7z", ".7z")}}}},
      {"MsiInCapitals",
       [manifest, zip, dl](const ScoopRoot& s) {
         s.manifest("main", "app", manifest(dl + "Setup.MSI"));
         s.manifest("main", "lessmsi", zip());
       },
       {{"main/app", {"main/lessmsi"}, false, {payload("app", dl + "Setup.MSI", ".MSI")}}}},
      // The effective "installer" (the architecture's own) runs Expand-InnoArchive.
      {"InnoArchiveInTheInstallerScript",
       [zip](const ScoopRoot& s) {
         s.manifest("main", "app", zip(R"("architecture": {"64bit": {"installer": {"script": [)"
                                       R"("Expand-InnoArchive \"$dir\\setup.exe\" \"$dir\""]}}})"));
         s.manifest("main", "innounp", zip());
       },
       {{"main/app", {"main/innounp"}, true, {zipPayload("app")}}}},
      // An installer without a script still runs code of the manifest's.
      {"InstallerAloneCarriesScripts",
       [zip](const ScoopRoot& s) { s.manifest("main", "app", zip(R"("installer": {"file": "setup.exe", "args": ["/S"]})")); },
       {{"main/app", {}, true, {zipPayload("app")}}}},
      // main/7zip declared and implied by the .tar.gz: named once.
      {"HelperAlsoDeclared",
       [manifest, zip, dl](const ScoopRoot& s) {
         s.manifest("main", "app", manifest(dl + "app.tar.gz", R"("depends": "7zip")"));
         s.manifest("main", "7zip", zip());
       },
       {{"main/app", {"main/7zip"}, false, {payload("app", dl + "app.tar.gz", ".gz")}}}},
      // "Git" is named once and as main/a's "git" planned it.
      {"DependenciesDifferingInCase",
       [zip](const ScoopRoot& s) {
         s.manifest("main", "app", zip(R"("depends": ["a", "Git", "git"])"));
         s.manifest("main", "a", zip(R"("depends": "git")"));
         s.manifest("main", "git", zip());
       },
       {{"main/app", {"main/a", "main/git"}, false, {zipPayload("app")}}, {"main/a", {"main/git"}, false, {zipPayload("a")}}}},
      {"RootInTheUserProfile", nullptr, {{"main/app", {}, false, {zipPayload("app")}}}, true},
      // The main bucket's working tree is at another commit than the receipt names.
      {"MainCommitFromTheReceiptOverGit", [](const ScoopRoot& s) { s.gitBucket("main"); },
       {{"main/app", {}, false, {zipPayload("app")}}}},
  };
}();

// Each plan case's packages as the planner plans them; one case a test.
class ScoopPlannerPlans : public ScoopPlannerProcess, public ::testing::WithParamInterface<PlannerPlan> {};

TEST_P(ScoopPlannerPlans, ShowTheirPackages) {
  const PlannerPlan& c = GetParam();
  ScoopRoot scoop(dir.file(c.rootInProfile ? "home/scoop" : "scoop"));
  scoop.manifest("main", "app", R"({"version": "1.0", )" + kPlannerZipPayload + "}");
  if (c.setUp) c.setUp(scoop);
  json::Value plan = explain("main/app", "", env(c.rootInProfile ? "" : scoop.path()));
  ASSERT_TRUE(plan.isObject());
  EXPECT_EQ(plan.find("cache_root")->asString(), scoop.cache());
  for (const PlannedPackage& want : c.packages) {
    SCOPED_TRACE(want.identity);
    const json::Value pkg = packageOf(plan, want.identity);
    ASSERT_TRUE(pkg.isObject());
    const std::string bucketName = want.identity.substr(0, want.identity.find('/'));
    expectFilesOf(pkg, scoop, bucketName == "main" ? kPlannerMainCommit : scoop.head(bucketName));
    ASSERT_TRUE(pkg.find("dependencies")->isArray());
    EXPECT_EQ(texts(*pkg.find("dependencies")), want.dependencies);
    EXPECT_EQ(pkg.find("contains_scripts")->asBool(), want.scripts);
    std::vector<std::string> payloads, wanted;
    for (const auto& payload : pkg.find("payloads")->items()) payloads.push_back(payloadLine(payload));
    for (const PlannedPayload& payload : want.payloads)
      wanted.push_back(payload.url + " | sha256 | " + digest256("app") + " | " + scoop.cache() + "/" + payload.cacheName);
    EXPECT_EQ(payloads, wanted);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScoopPlannerPlans, ::testing::ValuesIn(kPlannerPlans),
                         [](const ::testing::TestParamInfo<PlannerPlan>& info) { return info.param.name; });

// A planner that ends with status 0 but prints nothing has given no plan:
// the plan's reader refuses the empty output, and nothing is fetched or
// installed. powershell.exe is the stand-in of fake_scoop_tools.py, printing
// an empty file.
TEST_F(ScoopPlannerFailure, APlannerThatPrintsNothing) {
  ScoopRoot scoop(dir.file("scoop"));
  std::filesystem::create_symlink(std::string(TW_FIXTURES_DIR) + "/fake_scoop_tools.py", dir.file("bin/powershell.exe"));
  writeFile(dir.file("empty-plan.json"), "");
  auto run = test::runCLI({"--json", "scoop", "install", "main/app"},
                          env(scoop.path(), {"FAKE_PLAN=" + dir.file("empty-plan.json")}));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.out.empty()) << run.out;
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc && doc->find("message")) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "OPERATION_FAILED");
  EXPECT_EQ(doc->find("message")->asString().rfind("SCOOP_CONTRACT_INVALID: invalid JSON contract: ", 0), 0u) << run.err;
  // The stand-in ran once, as the planner is run; native Scoop never did.
  std::vector<json::Value> runs;
  for (const std::string& line : split(readFile(dir.file("tools.log")), "\n"))
    if (auto record = json::parse(line)) runs.push_back(*record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].find("program")->asString(), "powershell.exe");
  EXPECT_EQ(runs[0].find("problems")->size(), 0u) << json::encode(runs[0]);
  EXPECT_FALSE(std::filesystem::exists(scoop.cache()));
}

// Before PowerShell starts: the script has nowhere to go.
TEST_F(ScoopPlannerFailure, TheScriptFileCannotBeCreated) {
  ScoopRoot scoop(dir.file("scoop"));
  auto run = test::runCLI({"--json", "scoop", "install", "main/app"},
                          env(scoop.path(), {"TMPDIR=" + dir.file("absent")}));
  EXPECT_EQ(run.exitCode, 1);
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc && doc->find("message")) << run.err;
  EXPECT_EQ(doc->find("message")->asString().rfind("SCOOP_CONTRACT_INVALID: create metadata adapter: open " +
                                                       dir.file("absent/tw-cli-scoop-adapter-"),
                                                   0),
            0u)
      << run.err;
}

}  // namespace
}  // namespace tw
