// The file checks the WinGet workflows share, on real files in a private
// directory.
#include "app/winget/winget_file_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/sha256.h"

namespace tw {
namespace {

class WingetFileChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fs::makeTempDir("", "tw-winget-parent-");
    ASSERT_TRUE(made);
    parent_ = std::move(*made);
  }

  fs::TempDir parent_;
};

TEST_F(WingetFileChecksTest, PathChecks) {
  const std::string root = parent_.path();
  struct insideRow {
    std::string root, path;
    bool inside;
  };
  const insideRow insideRows[] = {
      {"/w", "/w/a", true},   {"/w/", "/w/a/../b", true}, {"/w", "/w", false},  {"/w", "/w/a/../..", false},
      {"/w", "/wx/a", false}, {"/w", "/x", false},        {"/w", "w/a", false}, {"w", "w/a", true},
      {".", "a", true},       {".", "..", false},         {"..", "../a", true}, {"..", "../../a", false},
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

TEST_F(WingetFileChecksTest, FileHash) {
  std::string data(200000, 'q');
  ASSERT_FALSE(fs::writeFile(parent_.path() + "/f", data, 0600));
  auto digest = wingetFileHash(Context::background(), parent_.path() + "/f");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256Hex(data));
  auto absent = wingetFileHash(Context::background(), parent_.path() + "/absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "open " + parent_.path() + "/absent: no such file or directory");

  // A cancelled command ends the hash with its context's error, as it is.
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto cancelled = wingetFileHash(ctx, parent_.path() + "/f");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), contextCanceled());
  EXPECT_TRUE(wingetContextEnded(ctx, cancelled.error()));
  EXPECT_FALSE(wingetContextEnded(Context::background(), cancelled.error()));
}

}  // namespace
}  // namespace tw
