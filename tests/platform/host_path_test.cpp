#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"

namespace tw {
namespace {

TEST(HostPath, AbsoluteAndContainment) {
  EXPECT_TRUE(hostpath::isAbsolute("/a"));
  EXPECT_FALSE(hostpath::isAbsolute("a/b"));
  EXPECT_FALSE(hostpath::isAbsolute(""));
  EXPECT_FALSE(hostpath::isAbsolute("C:\\a"));

  struct Case {
    const char* root;
    const char* candidate;
    bool within;
    bool withinOrSame;
  } cases[] = {
      {"/cache", "/cache/a.zip", true, true},
      {"/cache/", "/cache//sub/../a.zip", true, true},
      {"/cache", "/cache", false, true},
      {"/cache", "/cache/.", false, true},
      {"/cache", "/cachex/a", false, false},
      {"/cache", "/cache/../etc/passwd", false, false},
      {"/cache", "/Cache/a", false, false},
      {"/", "/a", true, true},
      {"/cache", "cache/a", false, false},
      {"cache", "/cache/a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostpath::within(c.root, c.candidate), c.within) << c.root << " " << c.candidate;
    EXPECT_EQ(hostpath::withinOrSame(c.root, c.candidate), c.withinOrSame) << c.root << " " << c.candidate;
  }
  EXPECT_EQ(hostpath::join("/a/b/", "../c"), "/a/c");

  using elements = std::vector<std::string>;
  EXPECT_EQ(hostpath::elementsBelow("/w/", "/w//WinGet/./a/b"), (elements{"WinGet", "a", "b"}));
  EXPECT_EQ(hostpath::elementsBelow("/", "/a/b"), (elements{"a", "b"}));
  EXPECT_EQ(hostpath::elementsBelow("/w", "/w"), elements{});
  EXPECT_EQ(hostpath::elementsBelow("/w", "/wx/a"), elements{});
  EXPECT_EQ(hostpath::elementsBelow("/w", "/w/../a"), elements{});
}

TEST(HostPath, PlainAbsoluteFormAndSiblings) {
  for (const char* good : {"/a", "/scoop/cache/x.zip", "/a/b\\c"}) EXPECT_TRUE(hostpath::validAbsolute(good)) << good;
  for (const char* bad : {"/", "", "a/b", "/a/", "//a", "/a//b", "/a/./b", "/a/..", "C:\\a"})
    EXPECT_FALSE(hostpath::validAbsolute(bad)) << bad;
  EXPECT_FALSE(hostpath::validAbsolute(std::string("/a\0b", 4)));
  EXPECT_FALSE(hostpath::validAbsolute("/a\nb"));

  EXPECT_EQ(hostpath::sibling("/scoop/buckets/main", "extras"), "/scoop/buckets/extras");
  EXPECT_EQ(hostpath::sibling("/main", "extras"), "");
  EXPECT_EQ(hostpath::parent("/scoop/cache/"), "/scoop");
  EXPECT_EQ(hostpath::parent("/scoop"), "/");
}

// The owner rule below a shared directory, over the folder and the file the
// installation makes (DIR/Tarnwick/service.json below the test's directory).
class TrustedBelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fs::makeTempDir("", "tw-trust-test-");
    ASSERT_TRUE(made) << made.error().text();
    base_ = std::move(*made);
  }
  std::string base() const { return base_.path(); }
  std::string folder() const { return base() + "/Tarnwick"; }
  std::string file() const { return folder() + "/service.json"; }
  // The folder and the file as the installation makes them.
  void installed() const {
    ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
    ASSERT_FALSE(fs::writeFile(file(), "{}\n", 0644));
  }
  std::string check() const {
    auto trusted = hostpath::checkTrustedBelow(base(), file());
    if (!trusted) {
      EXPECT_TRUE(isError(trusted.error(), hostpath::errUntrusted())) << trusted.error().text();
      return trusted.error().text();
    }
    return *trusted ? "trusted" : "missing";
  }
  void reset() const {
    ASSERT_FALSE(fs::removeAll(folder()));
  }

 private:
  fs::TempDir base_;
};

TEST_F(TrustedBelowTest, FoldersAndFileWritableByNoOneElseAndNoLinks) {
  const std::string other = base() + "/elsewhere";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_FALSE(fs::writeFile(other + "/service.json", "{}\n", 0644));
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"as the installation makes them", [&] { installed(); }, "trusted"},
      {"a folder kept private", [&] { installed(); ::chmod(folder().c_str(), 0700); ::chmod(file().c_str(), 0600); },
       "trusted"},
      {"nothing there yet", [] {}, "missing"},
      {"the folder without the file", [&] { ::mkdir(folder().c_str(), 0755); }, "missing"},
      {"a folder writable by others", [&] { installed(); ::chmod(folder().c_str(), 0777); },
       format("%q is writable by group or others (mode 0777)", folder())},
      {"a folder writable by its group, sticky", [&] { installed(); ::chmod(folder().c_str(), 01775); },
       format("%q is writable by group or others (mode 1775)", folder())},
      {"a file writable by others", [&] { installed(); ::chmod(file().c_str(), 0646); },
       format("%q is writable by group or others (mode 0646)", file())},
      {"the folder a link to a trusted one", [&] { ::symlink(other.c_str(), folder().c_str()); },
       format("%q is a symbolic link", folder())},
      {"the file a link",
       [&] {
         ::mkdir(folder().c_str(), 0755);
         ::symlink((other + "/service.json").c_str(), file().c_str());
       },
       format("%q is a symbolic link", file())},
      {"a file where the folder belongs", [&] { (void)fs::writeFile(folder(), "", 0644); },
       format("%q is not a directory", folder())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.make();
    EXPECT_EQ(check(), c.want);
  }
  EXPECT_FALSE(hostpath::checkTrustedBelow(base(), base()));
}

// Ownership: tests run as root in CI, where chown can give a file away.
TEST_F(TrustedBelowTest, OwnedByRootOrTheCurrentUserOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    const char* name;
    std::function<std::string()> make;  // gives the path handed to uid 65534
  } cases[] = {
      {"the file", [&] { return file(); }},
      {"the folder", [&] { return folder(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    installed();
    const std::string given = c.make();
    ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check(), format("%q is owned by uid 65534, not by root or the current user (uid 0)", given));
  }
}

// The folders the installation makes get exactly 0755 whatever the umask;
// one already there must pass the rule, and nothing is made below a refused
// one.
TEST_F(TrustedBelowTest, MadeFoldersAreExactlyOpenForReadingOnly) {
  const std::string inner = folder() + "/bin";
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(mask);
    reset();
    const mode_t saved = ::umask(mask);
    Error err = hostpath::makeTrustedDirs(base(), inner);
    ::umask(saved);
    ASSERT_FALSE(err) << err.text();
    for (const std::string& made : {folder(), inner}) {
      struct stat st;
      ASSERT_EQ(::lstat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
    }
    EXPECT_FALSE(hostpath::makeTrustedDirs(base(), inner));  // all there: nothing to do
  }

  reset();
  ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  Error refused = hostpath::makeTrustedDirs(base(), inner);
  EXPECT_TRUE(isError(refused, hostpath::errUntrusted())) << refused.text();
  EXPECT_EQ(refused.text(), format("%q is writable by group or others (mode 0777)", folder()));
  EXPECT_FALSE(fs::exists(inner));
}

}  // namespace
}  // namespace tw
