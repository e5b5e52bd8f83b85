// Prepared WinGet options, the workspace rules and the shared checks.
#include "app/winget/winget_preparation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "app/winget/winget_powershell.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::ScopedEnv;
using words = std::vector<std::string>;

const words pinned = {"--id", "A.B", "--exact", "--version", "1.0", "--architecture", "x64"};

words with(std::initializer_list<std::string> front, const words& middle, std::initializer_list<std::string> back) {
  words out(front);
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), back);
  return out;
}

TEST(WingetPreparation, DownloadSelectionAndOriginal) {
  words args = with({"download"}, pinned, {"--download-directory", "D"});
  auto options = parseWingetPreparation(args);
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->action, "download");
  EXPECT_EQ(options->id, "A.B");
  EXPECT_EQ(options->version, "1.0");
  EXPECT_EQ(options->architecture, "x64");
  EXPECT_EQ(options->destination, "D");
  EXPECT_EQ(options->selection, with({}, pinned, {"--source", "winget"}));
  EXPECT_EQ(options->original, with({}, args, {"--source", "winget"}));
}

TEST(WingetPreparation, InstallOptionsReachOnlyTheOriginal) {
  // A user's --source stays in its place; install-only options and flags
  // stay out of the selection; a value may begin with one "-".
  words args = with({"install", "--source", "winget"}, pinned,
                    {"--log", "-x.log", "--silent", "--scope", "user", "--accept-package-agreements"});
  auto options = parseWingetPreparation(args);
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->destination, "");
  EXPECT_EQ(options->selection,
            with({"--source", "winget"}, pinned, {"--scope", "user", "--accept-package-agreements"}));
  EXPECT_EQ(options->original, args);
}

TEST(WingetPreparation, Refusals) {
  const std::string unsupported =
      "unsupported WinGet preparation argument; use explicit long-form selectors and preserve native integrity policy";
  const std::string identity = "WinGet preparation requires --id ID --exact --version VERSION";
  const std::string arch = "WinGet preparation requires --architecture x64, x86 or arm64";
  const std::string missing = "missing WinGet preparation option value";
  const std::string id200 = "A" + std::string(199, 'b');
  struct row {
    words args;
    std::string message;  // empty: accepted
  };
  const row rows[] = {
      {with({"install"}, pinned, {"--exact"}), "duplicate WinGet preparation option"},
      {{"install", "--id", "--exact"}, missing},
      {{"install", "--id", ""}, missing},
      {{"install", "--exact", "--id"}, missing},
      {with({"install"}, pinned, {"--source", "msstore"}), "preparation supports only the registered official winget source"},
      {with({"install"}, pinned, {"--source", "WinGet"}), "preparation supports only the registered official winget source"},
      {with({"install"}, pinned, {"--Exact"}), unsupported},
      {with({"install"}, pinned, {"-e"}), unsupported},
      {with({"install"}, pinned, {"--scope=user"}), unsupported},
      {with({"install"}, pinned, {"Extra"}), unsupported},
      // Per-word checks come before the identity check.
      {{"install", "--id", "A", "--id=B"}, unsupported},
      {{"install", "--id", "A", "--version", "1", "--architecture", "x64"}, identity},
      {{"install", "--id", id200, "--exact", "--version", "1", "--architecture", "x64"}, ""},
      {{"install", "--id", id200 + "c", "--exact", "--version", "1", "--architecture", "x64"}, identity},
      {{"install", "--id", "A", "--exact", "--version", std::string(128, '1'), "--architecture", "x64"}, ""},
      {{"install", "--id", "A", "--exact", "--version", std::string(129, '1'), "--architecture", "x64"}, identity},
      {{"install", "--id", "A", "--exact", "--version", "-1", "--architecture", "x64"}, identity},
      {{"install", "--id", "A", "--exact", "--version", ".1", "--architecture", "x64"}, identity},
      {{"install", "--id", "A/B", "--exact", "--version", "1", "--architecture", "x64"}, identity},
      {{"install", "--id", "A", "--exact", "--version", "1", "--architecture", "X64"}, arch},
      {{"install", "--id", "A", "--exact", "--version", "1"}, arch},
      {{"install", "--id", "A", "--exact", "--version", "1", "--architecture", "arm64"}, ""},
      {with({"download"}, pinned, {}), "prepared download requires an explicit --download-directory"},
      {with({"install"}, pinned, {"--download-directory", "D"}), "--download-directory is only supported for prepared download"},
      {with({"download"}, pinned, {"--download-directory", "D", "--silent", "--log", "l"}), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto options = parseWingetPreparation(r.args);
    if (r.message.empty()) {
      EXPECT_TRUE(options) << options.error().text();
    } else {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().text(), r.message);
    }
  }
}

TEST(WingetPatterns, HashAndManifestLine) {
  EXPECT_TRUE(re2::RE2::FullMatch(std::string(32, 'a') + std::string(32, 'F'), wingetHashValue()));
  EXPECT_FALSE(re2::RE2::FullMatch(std::string(63, 'a'), wingetHashValue()));
  EXPECT_FALSE(re2::RE2::FullMatch(std::string(64, 'g'), wingetHashValue()));
  std::string version;
  EXPECT_TRUE(re2::RE2::PartialMatch("x Manifest fields: Name [Tool [x]], Version [1.2.3] y", wingetManifestVersion(),
                                     &version));
  EXPECT_EQ(version, "1.2.3");
}

class WingetWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fs::makeTempDir("", "tw-winget-parent-");
    ASSERT_TRUE(made);
    parent_ = std::move(*made);
  }

  // Runs an operation in a workspace and reports the root it saw.
  std::string run(Error result) {
    std::string seen;
    Error got = runInWingetWorkspace(wingetWorkspacePrefix, [&](const std::string& root) {
      seen = root;
      struct stat st;
      EXPECT_EQ(::stat(root.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_FALSE(fs::writeFile(root + "/native-00.stdout", "out", 0600));
      return result;
    });
    EXPECT_EQ(got.text(), result.text());
    return seen;
  }

  fs::TempDir parent_;
};

TEST_F(WingetWorkspaceTest, RemovedOnSuccessKeptOnFailureOrWhenAsked) {
  ScopedEnv dir("TARNWICK_WINGET_WORK_DIR", parent_.path() + "/./");
  struct row {
    const char* keep;  // nullptr: unset
    bool fail;
    bool kept;
  };
  const row rows[] = {{nullptr, false, false}, {"true", false, false}, {"01", false, false},
                      {"1", false, true},      {nullptr, true, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.keep ? r.keep : "(unset)") + (r.fail ? " failing" : ""));
    ScopedEnv keep("TARNWICK_WINGET_KEEP_WORK", r.keep ? std::optional<std::string>(r.keep) : std::nullopt);
    std::string root = run(r.fail ? newError("native download failed") : Error());
    EXPECT_EQ(fs::dirName(root), parent_.path());
    EXPECT_EQ(fs::baseName(root).rfind("tw-cli-winget-", 0), 0u) << root;
    EXPECT_EQ(fs::exists(root + "/native-00.stdout"), r.kept);
  }
}

TEST_F(WingetWorkspaceTest, RelativeParentIsMadeAbsoluteAndCreationFailureRunsNothing) {
  auto cwd = fs::workingDirectory();
  ASSERT_TRUE(cwd);
  ASSERT_EQ(::chdir(parent_.path().c_str()), 0);
  {
    ScopedEnv dir("TARNWICK_WINGET_WORK_DIR", ".");
    ScopedEnv keep("TARNWICK_WINGET_KEEP_WORK", "1");
    std::string root = run(Error());
    EXPECT_EQ(fs::dirName(root), parent_.path());
  }
  ASSERT_EQ(::chdir(cwd->c_str()), 0);

  ScopedEnv missing("TARNWICK_WINGET_WORK_DIR", parent_.path() + "/missing/deeper");
  bool ran = false;
  Error err = runInWingetWorkspace(wingetWorkspacePrefix, [&](const std::string&) {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(ran);
  EXPECT_EQ(wingetWorkspaceEnvironment("/w"), (std::map<std::string, std::string>{{"TEMP", "/w"}, {"TMP", "/w"}}));
}

TEST_F(WingetWorkspaceTest, PathChecks) {
  const std::string root = parent_.path();
  struct insideRow {
    std::string root, path;
    bool inside;
  };
  const insideRow insideRows[] = {
      {"/w", "/w/a", true},     {"/w/", "/w/a/../b", true}, {"/w", "/w", false},   {"/w", "/w/a/../..", false},
      {"/w", "/wx/a", false},   {"/w", "/x", false},        {"/w", "w/a", false},  {"w", "w/a", true},
      {".", "a", true},         {".", "..", false},         {"..", "../a", true},  {"..", "../../a", false},
  };
  for (const insideRow& r : insideRows) {
    EXPECT_EQ(wingetInside(r.root, r.path), r.inside) << r.root << " " << r.path;
  }

  // Components that do not exist yet pass.
  EXPECT_FALSE(wingetNoLinks(root, root + "/WinGet/cache/x/y"));
  EXPECT_EQ(wingetNoLinks(root, root + "/../elsewhere").text(), "native cache path escaped the command workspace");
  EXPECT_EQ(wingetNoLinks(root, root).text(), "native cache path escaped the command workspace");

  ASSERT_EQ(::mkdir((root + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (root + "/linked").c_str()), 0);
  EXPECT_EQ(wingetNoLinks(root, root + "/linked/file").text(), "preserve a linked cache component");
  EXPECT_EQ(wingetNoLinks(root, root + "/linked").text(), "preserve a linked cache component");
  EXPECT_FALSE(wingetNoLinks(root, root + "/real/file"));
  // A file where a directory is expected is reported as the system sees it.
  ASSERT_FALSE(fs::writeFile(root + "/real/file", "x", 0600));
  EXPECT_TRUE(wingetNoLinks(root, root + "/real/file/below"));
  // The root itself may be reached through a link.
  EXPECT_FALSE(wingetNoLinks(root + "/linked", root + "/linked/file"));
}

TEST_F(WingetWorkspaceTest, FileHash) {
  std::string data(200000, 'q');
  ASSERT_FALSE(fs::writeFile(parent_.path() + "/f", data, 0600));
  auto digest = wingetFileHash(parent_.path() + "/f");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256Hex(data));
  auto absent = wingetFileHash(parent_.path() + "/absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "open " + parent_.path() + "/absent: no such file or directory");
}

TEST(WingetChecks, AccelerationLabel) {
  EXPECT_EQ(*wingetAccelerationValidation("origin"), "direct-selected-no-acceleration-claim");
  EXPECT_EQ(*wingetAccelerationValidation("admin_proxy"), "tarnwick-route-selected");
  EXPECT_EQ(*wingetAccelerationValidation("admin_proxy:verified-cache"), "tarnwick-route-selected");
  for (const char* unknown : {"Origin", "", "race"}) {
    auto label = wingetAccelerationValidation(unknown);
    ASSERT_FALSE(label) << unknown;
    EXPECT_EQ(label.error().text(), "automatic downloader returned an unknown selected route");
  }
}

TEST(WingetChecks, SourceExportTrust) {
  const std::string official =
      R"({"Name":"winget","Type":"Microsoft.PreIndexed.Package","Arg":"https://cdn.winget.microsoft.com/cache",)"
      R"("Data":"Microsoft.Winget.Source_8wekyb3d8bbwe","Identifier":"Microsoft.Winget.Source_8wekyb3d8bbwe",)"
      R"("TrustLevel":["Trusted"],"Explicit":false})";
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = official;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct row {
    std::string name, data;
    bool trusted;
  };
  const row rows[] = {
      {"official", official, true},
      {"byte-order mark", "\xEF\xBB\xBF" + official + "\r\n", true},
      {"two trailing slashes", replaced("/cache\"", "/cache//\""), true},
      {"member names in another case", replaced("\"TrustLevel\"", "\"trustlevel\""), true},
      {"another level first", replaced("[\"Trusted\"]", "[\"None\",\"Trusted\"]"), true},
      {"identifier differs", replaced("\"Identifier\":\"Microsoft", "\"Identifier\":\"microsoft"), false},
      {"name in another case", replaced("\"Name\":\"winget\"", "\"Name\":\"WinGet\""), false},
      {"not trusted", replaced("[\"Trusted\"]", "[\"None\"]"), false},
      {"another address", replaced("cdn.winget.microsoft.com", "cdn.example.com"), false},
      {"address without the path", replaced("/cache\"", "\""), false},
      {"another type", replaced("PreIndexed", "Rest"), false},
      {"trailing data", official + "{}", false},
      {"trust level as text", replaced("[\"Trusted\"]", "\"Trusted\""), false},
      {"a list", "[" + official + "]", false},
      {"empty", "", false},
  };
  for (const row& r : rows) EXPECT_EQ(wingetSourceTrusted(r.data), r.trusted) << r.name;
  EXPECT_EQ(wingetOfficialSourceURL(), "https://cdn.winget.microsoft.com/cache");
}

TEST(WingetChecks, EncodedPowerShell) {
  // "-EncodedCommand" takes UTF-16LE in Base64: "a" is 61 00.
  EXPECT_EQ(wingetEncodedPowerShell(""), "");
  EXPECT_EQ(wingetEncodedPowerShell("a"), "YQA=");
  EXPECT_EQ(wingetEncodedPowerShell("Get-Date"), "RwBlAHQALQBEAGEAdABlAA==");
  // "é" is E9 00, "中" is 2D 4E, "😀" the pair 3D D8 00 DE; an invalid byte U+FFFD.
  EXPECT_EQ(wingetEncodedPowerShell("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF"), "6QAtTj3YAN79/w==");
}

}  // namespace
}  // namespace tw
