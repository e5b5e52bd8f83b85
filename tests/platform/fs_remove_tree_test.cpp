// Tree removal: what goes, what stays outside the tree, and what a second
// remover leaves of a name that no longer stands for its folder.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace tw {
namespace {

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fs::makeTempDir("", "tw-remove-test-");
    ASSERT_TRUE(made) << made.error().text();
    dir_ = std::move(*made);
    // The victim's folder lies outside every tree the tests remove.
    victim_ = dir() + "/victim";
    ASSERT_FALSE(fs::mkdirAll(victim_));
    for (const char* name : {"a", "b", "c", "d"}) ASSERT_FALSE(fs::writeFile(victim_ + "/" + name, "precious"));
  }
  const std::string& dir() const { return dir_.path(); }
  const std::string& victim() const { return victim_; }
  int victimFiles() const {
    auto entries = fs::readDir(victim_);
    return entries ? static_cast<int>(entries->size()) : -1;
  }

 private:
  fs::TempDir dir_;
  std::string victim_;
};

TEST_F(RemoveTreeTest, RemovesTheTreeAndOnlyTheLinksInIt) {
  const std::string tree = dir() + "/tree";
  ASSERT_FALSE(fs::mkdirAll(tree + "/x/y/z"));
  ASSERT_FALSE(fs::writeFile(tree + "/x/y/z/f", "1"));
  ASSERT_FALSE(fs::writeFile(tree + "/top", "2"));
  ASSERT_EQ(::symlink(victim().c_str(), (tree + "/x/to-victim").c_str()), 0);
  ASSERT_EQ(::symlink((victim() + "/a").c_str(), (tree + "/to-file").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree + "/x/fifo").c_str(), 0600), 0);
  // A folder without permissions of its own is still emptied by its owner.
  ASSERT_FALSE(fs::mkdirAll(tree + "/locked/inner"));
  ASSERT_EQ(::chmod((tree + "/locked").c_str(), 0700), 0);

  Error err = fs::removeAll(tree);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(victimFiles(), 4);

  // A link given as the tree is removed itself; its target stays.
  ASSERT_EQ(::symlink(victim().c_str(), (dir() + "/link").c_str()), 0);
  EXPECT_FALSE(fs::removeAll(dir() + "/link"));
  EXPECT_EQ(victimFiles(), 4);
  struct stat st;
  EXPECT_NE(::lstat((dir() + "/link").c_str(), &st), 0);

  // Nothing there, or no parent, is no error; "." and the root are refused.
  EXPECT_FALSE(fs::removeAll(dir() + "/absent"));
  EXPECT_FALSE(fs::removeAll(dir() + "/absent/deeper"));
  EXPECT_EQ(fs::removeAll(dir() + "/.").text(), "remove " + dir() + "/.: invalid argument");
  EXPECT_EQ(fs::removeAll("/").text(), "remove /: invalid argument");
  EXPECT_TRUE(fs::exists(dir()));
}

// Another user's side of the race: as soon as the first entry inside the
// tree is deleted, every folder of the tree that is still there, the one
// being emptied included, is swapped for a link to a folder of the
// victim's that holds files of the same names. A walk by path names goes on
// through the links; the walk by descriptors removes them as links.
TEST_F(RemoveTreeTest, AFolderSwappedForALinkDuringTheWalkIsNeverFollowed) {
  constexpr int kFiles = 200;
  const std::string mirror = dir() + "/victim-mirror";
  ASSERT_FALSE(fs::mkdirAll(mirror));
  for (int f = 0; f < kFiles; ++f) ASSERT_FALSE(fs::writeFile(mirror + "/f" + std::to_string(f), "precious"));
  auto mirrorFiles = [&] {
    auto entries = fs::readDir(mirror);
    return entries ? static_cast<int>(entries->size()) : -1;
  };
  for (int run = 0; run < 5; ++run) {
    const std::string tree = dir() + "/tree";
    const std::string hold = dir() + "/hold";
    ASSERT_FALSE(fs::mkdirAll(hold));
    constexpr int kFolders = 4;
    UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    for (int i = 0; i < kFolders; ++i) {
      const std::string folder = tree + "/d" + std::to_string(i);
      ASSERT_FALSE(fs::mkdirAll(folder));
      for (int f = 0; f < kFiles; ++f) ASSERT_FALSE(fs::writeFile(folder + "/f" + std::to_string(f), "x"));
      ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_DELETE), 0);
    }
    std::atomic<int> swapped{0};
    std::thread attacker([&] {
      char buf[4096];
      if (::read(watch.get(), buf, sizeof buf) <= 0) return;
      for (int i = 0; i < kFolders; ++i) {
        const std::string folder = tree + "/d" + std::to_string(i);
        const std::string kept = hold + "/d" + std::to_string(i);
        if (::rename(folder.c_str(), kept.c_str()) == 0 && ::symlink(mirror.c_str(), folder.c_str()) == 0) ++swapped;
      }
    });
    Error err = fs::removeAll(tree);
    attacker.join();
    EXPECT_GT(swapped, 0) << "run " << run;
    EXPECT_EQ(mirrorFiles(), kFiles) << "run " << run << ", " << swapped << " folders swapped";
    if (!err) {
      EXPECT_FALSE(fs::exists(tree));
    }
    ASSERT_FALSE(fs::removeAll(tree));
    ASSERT_FALSE(fs::removeAll(hold));
    ASSERT_EQ(mirrorFiles(), kFiles);
  }
}

TEST_F(RemoveTreeTest, ASecondRemoverLeavesANameThatStandsForAnotherFolder) {
  auto made = fs::makeTempDir(dir(), "tw-owned-");
  ASSERT_TRUE(made) << made.error().text();
  const std::string path = made->path();
  const fs::FileIdentity identity = made->identity();
  ASSERT_FALSE(fs::writeFile(path + "/mine", "x"));

  // Someone else removes the folder first, and a tree made beforehand is
  // renamed to the freed name.
  const std::string theirs = dir() + "/theirs-tree";
  ASSERT_FALSE(fs::mkdirAll(theirs));
  ASSERT_EQ(::symlink(victim().c_str(), (theirs + "/inner").c_str()), 0);
  ASSERT_FALSE(fs::writeFile(theirs + "/theirs", "y"));
  ASSERT_FALSE(fs::removeAll(path));
  ASSERT_EQ(::rename(theirs.c_str(), path.c_str()), 0);
  EXPECT_FALSE(made->remove());
  EXPECT_TRUE(fs::exists(path + "/theirs"));
  EXPECT_TRUE(made->path().empty());

  // A link or a file at the name is left as well; the folder itself goes.
  ASSERT_FALSE(fs::removeAll(path));
  ASSERT_EQ(::symlink(victim().c_str(), path.c_str()), 0);
  EXPECT_FALSE(fs::removeAllIfSame(path, identity));
  EXPECT_EQ(victimFiles(), 4);
  ASSERT_FALSE(fs::removeAll(path));

  auto again = fs::makeTempDir(dir(), "tw-owned-");
  ASSERT_TRUE(again);
  const std::string second = again->path();
  ASSERT_FALSE(fs::mkdirAll(second + "/sub"));
  EXPECT_FALSE(fs::removeAllIfSame(second, again->identity()));
  EXPECT_FALSE(fs::exists(second));
  { fs::TempDir gone = std::move(*again); }  // its destructor finds nothing to do
  EXPECT_EQ(victimFiles(), 4);

  // A folder made afresh at the freed name may be given the freed inode
  // number (ext4 hands it out again at once): it is still another folder.
  for (int i = 0; i < 3; ++i) {
    auto made = fs::makeTempDir(dir(), "tw-owned-");
    ASSERT_TRUE(made);
    const std::string name = made->path();
    const fs::FileIdentity first = made->identity();
    ASSERT_FALSE(fs::removeAll(made->release()));
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    ASSERT_FALSE(fs::writeFile(name + "/new", "z"));
    EXPECT_FALSE(fs::removeAllIfSame(name, first));
    EXPECT_TRUE(fs::exists(name + "/new"));
    auto same = fs::isSameDirectory(name, first);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    ASSERT_FALSE(fs::removeAll(name));
  }
}

}  // namespace
}  // namespace tw
