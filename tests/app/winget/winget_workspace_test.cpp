// The private workspace of a WinGet operation: where it is made and when it
// stays.
#include "app/winget/winget_workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::ScopedEnv;

// SetUp gives every test a fresh parent folder, and each workspace root checked below must land
// directly inside it.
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
    // The operation checks that its root exists with mode 0700 and leaves a marker file there.
    // Whether native-00.stdout still exists afterwards tells whether the workspace was kept.
    Error got = runInWingetWorkspace(wingetWorkspacePrefix, "winget download", [&](const std::string& root) {
      seen = root;
      struct stat st;
      EXPECT_EQ(::stat(root.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_FALSE(fs::writeFile(root + "/native-00.stdout", "out", 0600));
      return result;
    });
    // runInWingetWorkspace hands back the operation's own Error with the same text.
    EXPECT_EQ(got.text(), result.text());
    return seen;
  }

  fs::TempDir parent_;
};

TEST_F(WingetWorkspaceTest, RemovedOnSuccessKeptOnFailureOrWhenAsked) {
  // The trailing "/./" must be normalised away, because each root's dirName is compared with the
  // plain parent path.
  ScopedEnv dir("TARNWICK_WINGET_WORK_DIR", parent_.path() + "/./");
  struct row {
    const char* keep;  // nullptr: unset
    bool fail;
    bool kept;
  };
  // Only the exact value "1" keeps a workspace that succeeded, and "true" and "01" do not. A
  // failing operation keeps its workspace even with the variable unset.
  const row rows[] = {
      {nullptr, false, false}, {"true", false, false}, {"01", false, false}, {"1", false, true}, {nullptr, true, true}};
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
  // The working directory becomes the parent so that "." names it. A root whose dirName is the
  // absolute parent shows that the relative value was resolved.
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
  // The parent is not created on demand: with missing/deeper absent, the call fails and the
  // operation never runs.
  Error err = runInWingetWorkspace(wingetWorkspacePrefix, "winget download", [&](const std::string&) {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(ran);
  // TEMP and TMP both point at the workspace root, and no other variable is set.
  EXPECT_EQ(wingetWorkspaceEnvironment("/w"), (std::map<std::string, std::string>{{"TEMP", "/w"}, {"TMP", "/w"}}));
}

}  // namespace
}  // namespace tw
