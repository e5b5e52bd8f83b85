// The export check, the delivery into the user's directory and the copy of
// one file, on real files in a private directory.
#include "app/winget/winget_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/read_file.h"

namespace tw {
namespace {

// Each test gets a fresh private directory, and the table tests call SetUp again per case, which
// replaces `dir` with a new directory so every case starts from an empty tree.
class WingetExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fs::makeTempDir("", "tw-export-test-");
    ASSERT_TRUE(made) << made.error().text();
    dir = std::move(*made);
  }

  // path("") yields the directory itself with a trailing slash, which is how the copy test lists
  // the whole directory.
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  // Writes `data` at `name`, creating its parents.
  void put(const std::string& name, const std::string& data) {
    // The fs helpers return an Error that is truthy on failure, so ASSERT_FALSE here means the
    // call succeeded.
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(path(name)), 0700));
    ASSERT_FALSE(fs::writeFile(path(name), data, 0600));
  }

  // Only ID, Version and the content digest are filled: the export check matches files to plans by
  // SHA256 of their bytes, not by name.
  static wingetInstallerSelection plan(const std::string& data) {
    wingetInstallerSelection s;
    s.ID = "A.B";
    s.Version = "1.0";
    s.SHA256 = sha256Hex(data);
    return s;
  }

  // Any read failure becomes the "<absent>" marker so absence can be checked with EXPECT_EQ; a
  // file that really held that text would look the same.
  std::string read(const std::string& name) const {
    auto text = test::readFile(path(name));
    return text ? *text : "<absent>";
  }

  fs::TempDir dir;
};

// y.txt matches no plan yet is still returned: the check needs every plan's digest among the
// files, not every file to match a plan. The result follows walk order (a/y.txt, a/z.msi, b.exe),
// not the order of the plans (zed, bee).
TEST_F(WingetExport, FilesInWalkOrderOnceEveryDigestIsThere) {
  put("prepared/b.exe", "bee");
  put("prepared/a/z.msi", "zed");
  put("prepared/a/y.txt", "extra");
  auto files = wingetExportFiles(Context::background(), path("prepared"), {plan("zed"), plan("bee")});
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(*files, (std::vector<std::string>{path("prepared/a/y.txt"), path("prepared/a/z.msi"),
                                              path("prepared/b.exe")}));
}

TEST_F(WingetExport, ExportRefusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<wingetInstallerSelection> plans;
    std::string message;
  };
  // Messages are matched as substrings; the missing folder case does nothing, so "prepared" never
  // exists and the system's own error text comes back.
  const Case cases[] = {
      {"missing folder", [] {}, {plan("bee")}, "no such file or directory"},
      {"a link",
       [&] {
         put("prepared/b.exe", "bee");
         ASSERT_EQ(::symlink(path("prepared/b.exe").c_str(), path("prepared/c.exe").c_str()), 0);
       },
       {plan("bee")}, "native export contains a linked object"},
      {"a linked folder",
       [&] {
         put("elsewhere/b.exe", "bee");
         // Here "prepared" itself is the link, so the export root is checked too, not only what
         // lies below it.
         ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("prepared").c_str()), 0);
       },
       {plan("bee")}, "native export contains a linked object"},
      {"a pipe",
       [&] {
         put("prepared/b.exe", "bee");
         ASSERT_EQ(::mkfifo(path("prepared/pipe").c_str(), 0600), 0);
       },
       {plan("bee")}, "native export contains a non-regular object"},
      {"a digest missing", [&] { put("prepared/b.exe", "other"); }, {plan("bee")},
       "native export lacks a selected original with matching SHA256"},
      {"no plans", [&] { put("prepared/b.exe", "bee"); }, {}, "native download returned no complete artifacts"},
      {"fewer files than plans", [&] { put("prepared/b.exe", "bee"); }, {plan("bee"), plan("bee")},
       "native download returned no complete artifacts"},
  };
  // SetUp runs before arrange, and the lambdas capture `this` by reference, so path() inside them
  // already points at the new directory. An ASSERT inside a lambda returns only from that lambda.
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    auto files = wingetExportFiles(Context::background(), path("prepared"), c.plans);
    ASSERT_FALSE(files) << c.name;
    EXPECT_TRUE(contains(files.error().text(), c.message)) << c.name << ": " << files.error().text();
  }
}

// Neither "out" nor "out/new" exists beforehand; each file lands at its path relative to the
// export root, so a/z.msi keeps its subfolder.
TEST_F(WingetExport, DeliveryCreatesTheDestinationAndKeepsTheLayout) {
  put("prepared/a/z.msi", "zed");
  put("prepared/b.exe", "bee");
  Error err = deliverWingetFiles(Context::background(), {path("prepared/a/z.msi"), path("prepared/b.exe")},
                                 path("prepared"), path("out/new"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(read("out/new/a/z.msi"), "zed");
  EXPECT_EQ(read("out/new/b.exe"), "bee");
  struct stat st;
  ASSERT_EQ(::stat(path("out/new").c_str(), &st), 0);
  // The created destination is owner-only, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// In the first case a/z.msi comes before the conflicting b.exe, so an absent out/a/z.msi proves
// every check ran before the first copy; real/z.msi covers writes through the linked folder.
TEST_F(WingetExport, DeliveryRefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> files;  // below the export folder unless absolute
    std::string message;
  };
  const Case cases[] = {
      {"an existing file", [&] { put("out/b.exe", "mine"); }, {"a/z.msi", "b.exe"},
       "preserve an existing exported file"},
      {"an existing dangling link",
       [&] {
         ASSERT_FALSE(fs::mkdirAll(path("out"), 0700));
         ASSERT_EQ(::symlink(path("nowhere").c_str(), path("out/b.exe").c_str()), 0);
       },
       {"a/z.msi", "b.exe"}, "preserve a linked cache component"},
      {"a linked destination",
       [&] {
         ASSERT_FALSE(fs::mkdirAll(path("real"), 0700));
         ASSERT_EQ(::symlink(path("real").c_str(), path("out").c_str()), 0);
       },
       {"b.exe"}, "preserve a linked or non-directory export destination"},
      {"a linked folder inside the destination",
       [&] {
         ASSERT_FALSE(fs::mkdirAll(path("out"), 0700));
         ASSERT_FALSE(fs::mkdirAll(path("real"), 0700));
         ASSERT_EQ(::symlink(path("real").c_str(), path("out/a").c_str()), 0);
       },
       {"b.exe", "a/z.msi"}, "preserve a linked cache component"},
      {"a file outside the export", [&] { put("stray.exe", "s"); }, {"b.exe", "../stray.exe"},
       "native export escaped its workspace"},
  };
  // For the outside case, "../stray.exe" becomes prepared/../stray.exe, which leaves the export
  // root once resolved.
  for (const Case& c : cases) {
    SetUp();
    put("prepared/a/z.msi", "zed");
    put("prepared/b.exe", "bee");
    c.arrange();
    std::vector<std::string> files;
    for (const std::string& f : c.files) files.push_back(path("prepared/" + f));
    Error err = deliverWingetFiles(Context::background(), files, path("prepared"), path("out"));
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(contains(err.text(), c.message)) << c.name << ": " << err.text();
    // Every refusal must leave both possible landing places empty.
    EXPECT_EQ(read("out/a/z.msi"), "<absent>") << c.name;
    EXPECT_EQ(read("real/z.msi"), "<absent>") << c.name;
  }
}

// The steps share one directory and run in order; the final listing depends on every earlier
// failure having cleaned up.
TEST_F(WingetExport, CopyNeverReplacesAndRemovesOnlyWhatItMade) {
  put("src", "bytes");
  ASSERT_FALSE(copyWingetExport(Context::background(), path("src"), path("dst")));
  EXPECT_EQ(read("dst"), "bytes");

  put("taken", "mine");
  // An existing destination is not overwritten: the failure comes from an open, and the owner's
  // bytes stay.
  Error err = copyWingetExport(Context::background(), path("src"), path("taken"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(hasPrefix(err.text(), "native export copy failed: open ")) << err.text();
  EXPECT_EQ(read("taken"), "mine");

  // A dangling link as destination: the copy fails, nothing is created at the link's target, and
  // the link itself remains (lstat still succeeds).
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_TRUE(copyWingetExport(Context::background(), path("src"), path("link")));
  EXPECT_FALSE(fs::exists(path("target")));
  struct stat st;
  EXPECT_EQ(::lstat(path("link").c_str(), &st), 0);

  // A missing source fails without leaving a destination.
  EXPECT_TRUE(copyWingetExport(Context::background(), path("absent"), path("dst2")));
  EXPECT_FALSE(fs::exists(path("dst2")));

  // A directory reads as a failed copy; the file made for it goes again.
  ASSERT_FALSE(fs::mkdirAll(path("folder"), 0700));
  EXPECT_TRUE(copyWingetExport(Context::background(), path("folder"), path("dst3")));
  EXPECT_FALSE(fs::exists(path("dst3")));

  // The name is built with std::string(1, '\0') because a literal would end at the NUL; the system
  // rejects such a path with "invalid argument".
  err = copyWingetExport(Context::background(), path("src"), path("bad") + std::string(1, '\0') + "name");
  ASSERT_TRUE(err);
  EXPECT_TRUE(contains(err.text(), "invalid argument")) << err.text();

  // A cancelled command ends the copy with its context's error, unwrapped,
  // and the partial file goes.
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  // The result must equal contextCanceled() exactly, without the "native export copy failed"
  // prefix the other failures carry.
  EXPECT_EQ(copyWingetExport(ctx, path("src"), path("dst4")), contextCanceled());
  EXPECT_FALSE(fs::exists(path("dst4")));

  // The copy is made under a temporary name beside its destination, which
  // every way out removes; the copy keeps the source's permission bits.
  auto entries = fs::readDir(path(""));
  ASSERT_TRUE(entries);
  // A name starting with '.' would be a leftover temporary copy from one of the failed steps
  // above.
  for (const auto& entry : *entries) EXPECT_NE(entry.name.front(), '.') << entry.name;
  ASSERT_EQ(::chmod(path("src").c_str(), 0751), 0);
  ASSERT_FALSE(copyWingetExport(Context::background(), path("src"), path("dst5")));
  ASSERT_EQ(::stat(path("dst5").c_str(), &st), 0);
  // The mask 07777 also covers setuid, setgid and sticky bits, so the copy must carry exactly
  // 0751.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

}  // namespace
}  // namespace tw
