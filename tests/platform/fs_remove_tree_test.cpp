// Tree removal: what goes, what stays outside the tree, and what a second
// remover leaves of a name that no longer stands for its folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/scope_exit.h"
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

// The walk meets a folder (unlink refuses the name) and only then opens
// it: whatever stands at the name when it opens it is what it deals with.
// A folder swapped in between for a link to a folder outside the tree is
// removed as the link; the folder it names stays whole.
TEST_F(RemoveTreeTest, AFolderSwappedAfterTheWalkMetItAndBeforeItOpensItIsNotFollowed) {
  enum class Stand { LinkToFolder, LinkToFile, File, Nothing };
  struct Case {
    const char* name;
    std::string folder;  // in the tree; "" the tree itself
    Stand stand;         // what stands at its name once the walk has met it
  };
  const Case cases[] = {
      {"a folder deep in the tree, for a link to an outside folder", "/x/y", Stand::LinkToFolder},
      {"a folder at the top of the tree, for a link to an outside folder", "/x", Stand::LinkToFolder},
      {"the tree itself, for a link to an outside folder", "", Stand::LinkToFolder},
      {"a folder, for a link to an outside file", "/x/y", Stand::LinkToFile},
      {"a folder, for a file", "/x/y", Stand::File},
      {"a folder that goes", "/x/y", Stand::Nothing},
  };
  for (const auto& c : cases) {
    const std::string tree = dir() + "/tree";
    const std::string moved = dir() + "/moved";
    ASSERT_FALSE(fs::mkdirAll(tree + "/x/y/z"));
    for (const char* file : {"/x/f", "/x/y/f", "/x/y/z/f"}) ASSERT_FALSE(fs::writeFile(tree + file, "x"));
    const std::string target = tree + c.folder;
    int swaps = 0;
    Error err = fs::detail::removeAllPausing(tree, [&](const std::string& path) {
      if (path != target || swaps++ > 0) return;
      ASSERT_EQ(::rename(target.c_str(), moved.c_str()), 0) << c.name;
      switch (c.stand) {
        case Stand::LinkToFolder: ASSERT_EQ(::symlink(victim().c_str(), target.c_str()), 0); break;
        case Stand::LinkToFile: ASSERT_EQ(::symlink((victim() + "/a").c_str(), target.c_str()), 0); break;
        case Stand::File: ASSERT_FALSE(fs::writeFile(target, "swapped")); break;
        case Stand::Nothing: break;
      }
    });
    EXPECT_EQ(swaps, 1) << c.name;
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(victimFiles(), 4) << c.name;
    auto kept = fs::readRegularFile(victim() + "/a", 64);
    EXPECT_TRUE(kept && *kept == "precious") << c.name;
    struct stat st;
    EXPECT_NE(::lstat(tree.c_str(), &st), 0) << c.name << ": the tree is still there";
    ASSERT_FALSE(fs::removeAll(moved));
    ASSERT_FALSE(fs::removeAll(tree));
  }
}

// A path whose last element is "." or "..", or the root, is refused before
// anything is removed. The walk runs with a pause that stops the test at
// the first folder it would open, so that a refusal that fails cannot
// empty anything (the relative paths name folders of this test: it works
// in one of them).
TEST_F(RemoveTreeTest, DotDotDotAndTheRootAreRefusedWithNothingRemoved) {
  const std::string world = dir() + "/world";
  ASSERT_FALSE(fs::mkdirAll(world + "/cwd/x/inner"));
  for (const char* file : {"/file", "/cwd/file", "/cwd/x/file", "/cwd/x/inner/file"})
    ASSERT_FALSE(fs::writeFile(world + file, "kept"));
  UniqueFd before(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(before.valid());
  ASSERT_EQ(::chdir((world + "/cwd").c_str()), 0);
  ScopeExit back([&] { (void)!::fchdir(before.get()); });
  auto files = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(world)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  for (const std::string path : {"x/..", "..", "x/.", ".", "/", "x/../", "x/./", "./", "x/..//", "//"}) {
    std::string reached;
    Error err;
    try {
      err = fs::detail::removeAllPausing(path, [&](const std::string& at) { throw std::runtime_error(at); });
    } catch (const std::runtime_error& e) {
      reached = e.what();
    }
    EXPECT_EQ(reached, "") << path << ": the walk was about to open a folder";
    EXPECT_EQ(err.text(), "remove " + path + ": invalid argument") << path;
    EXPECT_EQ(files(), 4) << path;
  }
}

// The names in the folder `path` in the order the file system lists them
// (the walk's order).
std::vector<std::string> listedOrder(const std::string& path) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(path.c_str());
  if (stream == nullptr) return names;
  while (struct dirent* d = ::readdir(stream))
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  ::closedir(stream);
  return names;
}

// The unprivileged user that removes trees when the tests run as root.
constexpr uid_t kRemover = 65534;

// Runs `removal` as a remover whom permissions bind: this process when it
// is not root; as root, with its effective user switched to an
// unprivileged one for the call, once `tree` is that user's and the test's
// folder `dir` is open to all.
Error removeUnprivileged(const std::string& dir, const std::string& tree, const std::function<Error()>& removal) {
  if (::geteuid() != 0) return removal();
  if (::chmod(dir.c_str(), 0755) != 0) return newError("chmod: " + std::string(std::strerror(errno)));
  if (::lchown(tree.c_str(), kRemover, kRemover) != 0) return newError("lchown: " + std::string(std::strerror(errno)));
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree))
    if (::lchown(e.path().c_str(), kRemover, kRemover) != 0) return newError("lchown " + e.path().string());
  if (::seteuid(kRemover) != 0) return newError("seteuid: " + std::string(std::strerror(errno)));
  ScopeExit root([] { (void)!::seteuid(0); });
  return removal();
}

// An entry that cannot be removed (a folder whose folder "inner" its
// remover may not delete) leaves the walk going: every other entry goes,
// and the first failure in the walk's order is returned. The two entries
// made unremovable are the first two the file system lists, so that every
// other entry comes after the first failure.
TEST_F(RemoveTreeTest, AnEntryThatCannotBeRemovedLeavesItsSiblingsToGo) {
  const std::string tree = dir() + "/tree";
  for (int i = 0; i < 12; ++i) {
    const std::string folder = tree + "/d" + std::to_string(i);
    ASSERT_FALSE(fs::mkdirAll(folder + "/inner"));
    ASSERT_FALSE(fs::writeFile(folder + "/inner/file", "x"));
  }
  const std::vector<std::string> order = listedOrder(tree);
  ASSERT_EQ(order.size(), 12u);
  const std::vector<std::string> locked(order.begin(), order.begin() + 2);
  for (const std::string& name : locked) ASSERT_EQ(::chmod((tree + "/" + name).c_str(), 0555), 0);

  Error err = removeUnprivileged(dir(), tree, [&] { return fs::removeAll(tree); });
  for (const std::string& name : locked) ASSERT_EQ(::chmod((tree + "/" + name).c_str(), 0755), 0);
  EXPECT_EQ(err.text(), "unlinkat " + tree + "/" + locked[0] + "/inner: permission denied");
  std::vector<std::string> left = listedOrder(tree);
  std::sort(left.begin(), left.end());
  std::vector<std::string> stay = locked;
  std::sort(stay.begin(), stay.end());
  EXPECT_EQ(left, stay) << "every other entry goes";
  for (const std::string& name : locked) EXPECT_EQ(listedOrder(tree + "/" + name + "/inner").size(), 0u) << name;
  ASSERT_FALSE(fs::removeAll(tree));
}

// Unmounts a file system mounted by a test when it goes.
class TestMount {
 public:
  // A tmpfs on `path` (made here); ok() tells whether it is mounted.
  explicit TestMount(const std::string& path) : path_(path) {
    if (fs::mkdirAll(path)) return;
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~TestMount() {
    if (mounted_) (void)::umount2(path_.c_str(), MNT_DETACH);
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// A folder that cannot be removed once it has been emptied fails the
// removal, which names it; it is never reported removed.
TEST_F(RemoveTreeTest, AFolderThatCannotBeRemovedOnceEmptiedFailsTheRemoval) {
  enum class Hold { ParentNotWritable, MountPoint };
  struct Case {
    const char* name;
    std::string folder;  // in the tree; "" the tree itself
    Hold hold;
    std::string error;  // after "unlinkat PATH: "
  };
  const Case cases[] = {
      {"a folder whose parent the remover may not write", "/x/y", Hold::ParentNotWritable, "permission denied"},
      {"a mount point in the tree", "/x/y", Hold::MountPoint, "device or resource busy"},
      {"the tree itself a mount point", "", Hold::MountPoint, "device or resource busy"},
  };
  for (const auto& c : cases) {
    const std::string tree = dir() + "/tree";
    const std::string held = tree + c.folder;
    std::optional<TestMount> mount;
    if (c.hold == Hold::MountPoint) {
      mount.emplace(held);
      if (!mount->ok()) {
        std::cout << "skipped \"" << c.name << "\": cannot mount a tmpfs here: " << mount->why() << "\n";
        continue;
      }
    }
    ASSERT_FALSE(fs::mkdirAll(held + "/z"));
    ASSERT_FALSE(fs::writeFile(held + "/z/f", "x"));
    const std::string parent = fs::dirName(held);
    if (c.hold == Hold::ParentNotWritable) {
      ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
    }

    Error err = c.hold == Hold::ParentNotWritable ? removeUnprivileged(dir(), tree, [&] { return fs::removeAll(tree); })
                                                  : fs::removeAll(tree);
    EXPECT_EQ(err.text(), "unlinkat " + held + ": " + c.error) << c.name;
    EXPECT_TRUE(fs::exists(held)) << c.name;
    EXPECT_FALSE(fs::exists(held + "/z")) << c.name << ": the folder is emptied";
    ::chmod(parent.c_str(), 0755);
    mount.reset();
    ASSERT_FALSE(fs::removeAll(tree)) << c.name;
  }
}

}  // namespace
}  // namespace tw
