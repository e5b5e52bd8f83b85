// Temporary files and owned descriptors: what stays on disk on each way out.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/context.h"
#include "platform/fs.h"
#include "platform/scope_exit.h"
#include "platform/unique_fd.h"
#include "support/read_file.h"

// A swap a test makes on its own thread right before that thread's next
// open of `path`: between the look at a path and its open. The open that
// follows is libc's own.
struct openingSwap {
  std::string path;
  std::function<void()> run;
};
thread_local openingSwap* swapBeforeOpen = nullptr;

extern "C" int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list more;
    va_start(more, flags);
    mode = va_arg(more, mode_t);
    va_end(more);
  }
  if (openingSwap* swap = swapBeforeOpen; swap != nullptr && swap->path == path) {
    swapBeforeOpen = nullptr;
    swap->run();
  }
  using openatFunction = int (*)(int, const char*, int, ...);
  static const auto libcOpenat = reinterpret_cast<openatFunction>(::dlsym(RTLD_NEXT, "openat"));
  return libcOpenat(dir, path, flags, mode);
}

namespace tw {
namespace {

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fs::makeTempDir("", "tw-fs-test-");
    ASSERT_TRUE(made) << made.error().text();
    dir_ = std::move(*made);
  }
  const std::string& dir() const { return dir_.path(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    auto entries = fs::readDir(dir());
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

 private:
  fs::TempDir dir_;
};

TEST_F(TempFileTest, RemovedUnlessReleased) {
  std::string kept;
  {
    auto dropped = fs::createTempFile(dir(), "a-", ".json");
    ASSERT_TRUE(dropped) << dropped.error().text();
    ASSERT_FALSE(dropped->write("{}"));
    struct stat st;
    ASSERT_EQ(::stat(dropped->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::baseName(dropped->path()).substr(0, 2), "a-");
    EXPECT_EQ(dropped->path().substr(dropped->path().size() - 5), ".json");

    auto released = fs::createTempFile(dir(), "b-");
    ASSERT_TRUE(released);
    ASSERT_FALSE(released->write("kept"));
    kept = released->release();
    EXPECT_TRUE(released->path().empty());

    // A moved file is removed once, by its new owner.
    fs::TempFile moved = std::move(*dropped);
    EXPECT_TRUE(dropped->path().empty());
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(names(), std::vector<std::string>{fs::baseName(kept)});
  EXPECT_EQ(*test::readFile(kept), "kept");
}

TEST_F(TempFileTest, FailuresNameThePatternAndLeaveNothing) {
  auto missing = fs::createTempFile(dir() + "/absent", "p-", ".s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("open " + dir() + "/absent/p-*.s: ", 0), 0u) << missing.error().text();
  EXPECT_TRUE(isError(missing.error(), fs::errNotExist()));

  // The rename over a directory fails; the temporary sibling goes with it.
  ASSERT_EQ(::mkdir((dir() + "/target").c_str(), 0755), 0);
  ASSERT_FALSE(fs::mkdirAll(dir() + "/target/inner"));
  EXPECT_TRUE(fs::writeFileAtomic(dir() + "/target", "data"));
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// A held folder keeps what is read and replaced through it in that folder:
// the folder renamed and a link to another put in its place sends nothing
// there, and a name in it that is a link is neither read nor followed.
TEST_F(TempFileTest, AHeldFolderKeepsItsFilesWhateverBecomesOfItsPath) {
  const std::string held = dir() + "/held", moved = dir() + "/moved", other = dir() + "/other";
  ASSERT_EQ(::mkdir(held.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_FALSE(fs::writeFile(held + "/f", "old"));
  ASSERT_FALSE(fs::writeFile(other + "/f", "other's"));
  auto folder = fs::Folder::open(held);
  ASSERT_TRUE(folder) << folder.error().text();
  ASSERT_EQ(::rename(held.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), held.c_str()), 0);

  EXPECT_EQ(*fs::readRegularFile(*folder, "f", 64), "old");
  ASSERT_FALSE(fs::writeFileAtomic(*folder, "f", "new", {.mode = 0640, .owner = std::nullopt}));
  EXPECT_EQ(*test::readFile(moved + "/f"), "new");
  EXPECT_EQ(*test::readFile(other + "/f"), "other's");
  struct stat st;
  ASSERT_EQ(::stat((moved + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(::symlink((other + "/f").c_str(), (moved + "/link").c_str()), 0);
  auto link = fs::readRegularFile(*folder, "link", 64);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), held + "/link: not a regular file");
  // Replacing a link replaces the link alone.
  ASSERT_FALSE(fs::writeFileAtomic(*folder, "link", "mine"));
  ASSERT_EQ(::lstat((moved + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*test::readFile(other + "/f"), "other's");
  EXPECT_EQ(names(), (std::vector<std::string>{"held", "moved", "other"}));
}

// The owner asked for is given to the new file before it takes the name,
// with the mode's set-group bit kept; without root no owner can be given
// away, and the write fails leaving the old file whole.
TEST_F(TempFileTest, AReplacementTakesTheOwnerAskedFor) {
  const std::string path = dir() + "/f";
  ASSERT_FALSE(fs::writeFile(path, "old"));
  Error err = fs::writeFileAtomic(path, "new", {.mode = 02750, .owner = fs::FileOwner{65534, 65534}});
  if (::geteuid() != 0) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("chown " + dir() + "/.f.tmp-", 0), 0u) << err.text();
    EXPECT_EQ(*test::readFile(path), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
    return;
  }
  ASSERT_FALSE(err) << err.text();
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(*test::readFile(path), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

// A temporary sibling has a name whenever its file does: the name taken
// from the file is cut short as far as the limit needs, never inside a
// character.
TEST_F(TempFileTest, SiblingsOfLongNamesFit) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name, before, after, want;
  } cases[] = {
      {"out.bin", "", ".abcdefgh.syn", "out.bin.abcdefgh.syn"},
      {std::string(242, 'a'), "", ".abcdefgh.syn", std::string(242, 'a') + ".abcdefgh.syn"},
      {std::string(243, 'a'), "", ".abcdefgh.syn", std::string(242, 'a') + ".abcdefgh.syn"},
      {std::string(255, 'a'), ".", ".tmp-XXXXXX", "." + std::string(243, 'a') + ".tmp-XXXXXX"},
      {std::string(241, 'a') + euro + "bbb", "", ".abcdefgh.syn", std::string(241, 'a') + ".abcdefgh.syn"},
      {std::string(240, 'a') + euro + "bbb", "", ".abcdefgh.syn", std::string(240, 'a') + ".abcdefgh.syn"},
      {std::string(239, 'a') + euro + "bbb", "", ".abcdefgh.syn", std::string(239, 'a') + euro + ".abcdefgh.syn"},
  };
  for (const Case& c : cases) {
    auto got = fs::siblingPath(dir() + "/" + c.name, c.before, c.after);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, dir() + "/" + c.want) << c.name.size();
  }
  EXPECT_EQ(*fs::siblingPath("out.bin", ".", "-x"), ".out.bin-x");

  // A name that does not fit itself has no sibling.
  const std::string tooLong = dir() + "/" + std::string(256, 'a');
  EXPECT_EQ(fs::siblingPath(tooLong, "", ".syn").error().text(), "open " + tooLong + ": file name too long");
  EXPECT_EQ(fs::writeFileAtomic(tooLong, "x").text(), "open " + tooLong + ": file name too long");

  // Written through a sibling of the longest name there is.
  const std::string longest = dir() + "/" + std::string(255, 'b');
  ASSERT_FALSE(fs::writeFileAtomic(longest, "data"));
  EXPECT_EQ(*fs::readRegularFile(longest, 64), "data");
  EXPECT_EQ(names(), std::vector<std::string>{std::string(255, 'b')});
  auto sibling = fs::createTempSibling(longest, ".", ".tmp-");
  ASSERT_TRUE(sibling) << sibling.error().text();
  EXPECT_EQ(fs::baseName(sibling->path()).substr(0, 244), "." + std::string(243, 'b'));
  EXPECT_EQ(fs::baseName(sibling->path()).size(), 255u);

  // A failure names the file, not the sibling.
  auto missing = fs::createTempSibling(dir() + "/absent/receipt.json", ".", "-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir() + "/absent/receipt.json: no such file or directory");
}

TEST_F(TempFileTest, WalkVisitsInOrderWithoutFollowingLinks) {
  ASSERT_FALSE(fs::mkdirAll(dir() + "/b/inner"));
  ASSERT_FALSE(fs::writeFile(dir() + "/b/inner/f", "x"));
  ASSERT_FALSE(fs::writeFile(dir() + "/a", "xy"));
  ASSERT_EQ(::symlink((dir() + "/b").c_str(), (dir() + "/c").c_str()), 0);
  std::vector<std::string> seen;
  Error err = fs::walkTree(dir(), [&](const fs::WalkEntry& e) {
    std::string kind = e.isLink ? "link" : e.isDir ? "dir" : e.isRegular ? "file" + std::to_string(e.size) : "?";
    seen.push_back(e.path.substr(dir().size()) + " " + kind);
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(seen, (std::vector<std::string>{" dir", "/a file2", "/b dir", "/b/inner dir", "/b/inner/f file1",
                                            "/c link"}));

  // The visitor's error ends the walk; so does a root that is not there.
  int visits = 0;
  err = fs::walkTree(dir(), [&](const fs::WalkEntry& e) { return ++visits == 2 ? newError("stop " + e.path) : Error(); });
  EXPECT_EQ(err.text(), "stop " + dir() + "/a");
  err = fs::walkTree(dir() + "/missing", [](const fs::WalkEntry&) { return Error(); });
  EXPECT_TRUE(isError(err, fs::errNotExist()));
}

// Only a regular file within the bound is read. A FIFO without a writer, a
// device and links to them are refused without waiting; should the read
// block, the FIFO is opened for writing after a time limit, so the test
// fails instead of hanging.
TEST_F(TempFileTest, RegularFileReadRefusesWhatIsNotAFile) {
  const std::string fifo = dir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), (dir() + "/to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir() + "/to-zero").c_str()), 0);
  ASSERT_FALSE(fs::mkdirAll(dir() + "/sub"));
  for (const char* name : {"fifo", "to-fifo", "to-zero", "sub"}) {
    auto pending = std::async(std::launch::async, [&] { return fs::readRegularFile(dir() + "/" + name, 16); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << name << ": the read waited";
    }
    auto read = pending.get();
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error().text(), dir() + "/" + name + ": not a regular file") << name;
    EXPECT_TRUE(isError(read.error(), fs::errNotRegular())) << name;
  }
  EXPECT_FALSE(fs::readRegularFile("/dev/null", 16).ok());

  auto missing = fs::readRegularFile(dir() + "/missing", 16);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isError(missing.error(), fs::errNotExist())) << missing.error().text();
  EXPECT_EQ(missing.error().text(), "open " + dir() + "/missing: no such file or directory");

  ASSERT_FALSE(fs::writeFile(dir() + "/sixteen", std::string(16, 'x')));
  auto exact = fs::readRegularFile(dir() + "/sixteen", 16);
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(*exact, std::string(16, 'x'));
  auto large = fs::readRegularFile(dir() + "/sixteen", 15);
  ASSERT_FALSE(large.ok());
  EXPECT_TRUE(isError(large.error(), fs::errTooLarge()));
  EXPECT_EQ(large.error().text(), dir() + "/sixteen: file exceeds 15 bytes");

  // The streaming readers' open: a link that ends the path is refused where
  // asked, and followed otherwise.
  ASSERT_EQ(::symlink((dir() + "/sixteen").c_str(), (dir() + "/to-sixteen").c_str()), 0);
  auto refused = fs::openRegularFile(dir() + "/to-sixteen", fs::FinalLink::Refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), dir() + "/to-sixteen: not a regular file");
  EXPECT_TRUE(fs::openRegularFile(dir() + "/to-sixteen").ok());
  EXPECT_FALSE(fs::openRegularFile(fifo).ok());
}

// A path swapped between a FIFO and a regular file while it is read, at
// each point of the read: each read gives the file's bytes or refuses the
// FIFO, whatever the path named at the look before the open and at the open
// itself; a FIFO opened without a writer never reads as an empty file. The
// swap is made on the reading thread between the look and the open.
TEST_F(TempFileTest, RegularFileReadOfAPathSwappedWithAFifo) {
  const std::string target = dir() + "/swapped", next = dir() + "/next";
  const std::string bytes = "the file's bytes\n";
  enum class Node { file, fifo };
  auto make = [&](Node node, const std::string& path) {
    if (node == Node::fifo) return ::mkfifo(path.c_str(), 0600) == 0;
    return !fs::writeFile(path, bytes);
  };
  struct Case {
    const char* name;
    Node atLook, atOpen;
    bool reads;   // the bytes are read; else the FIFO is refused
    bool opened;  // the path is opened at all
  } cases[] = {
      {"a file at the look and at the open", Node::file, Node::file, true, true},
      {"a file at the look, a FIFO at the open", Node::file, Node::fifo, false, true},
      {"a FIFO at the look, a file at the open", Node::fifo, Node::file, false, false},
      {"a FIFO at the look and at the open", Node::fifo, Node::fifo, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(target.c_str());
    ASSERT_TRUE(make(c.atLook, target));
    bool swapped = false;
    openingSwap swap{target, [&] {
                       swapped = make(c.atOpen, next) && ::rename(next.c_str(), target.c_str()) == 0;
                     }};
    swapBeforeOpen = &swap;
    auto got = fs::readRegularFile(target, 1024);
    swapBeforeOpen = nullptr;
    EXPECT_EQ(swapped, c.opened);
    if (c.reads) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, bytes);
    } else {
      ASSERT_FALSE(got) << "read " << *got;
      EXPECT_TRUE(isError(got.error(), fs::errNotRegular())) << got.error().text();
      EXPECT_EQ(got.error().text(), target + ": not a regular file");
    }
  }
}

// A file the user names may be a FIFO: its writer's bytes are read, and
// waiting for a writer that never comes ends with the context. Anything
// else that is no regular file is still refused, and the bound holds for a
// FIFO too.
TEST_F(TempFileTest, UserFileMayBeAFifoWaitedOnUnderTheContext) {
  const std::string fifo = dir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir() + "/to-zero").c_str()), 0);
  ASSERT_FALSE(fs::writeFile(dir() + "/file", "VERSION=1\n"));
  using namespace std::chrono_literals;

  struct Case {
    const char* name;
    std::string path;
    std::string written;  // by a writer of the FIFO; "" for none
    std::function<Context()> context;
    std::string got;      // what was read, when it succeeds
    std::string error;    // the failure's text, "" for none
  } cases[] = {
      {"a regular file", dir() + "/file", "", [] { return Context::background(); }, "VERSION=1\n", ""},
      {"a FIFO and its writer", fifo, "VERSION=2\n", [] { return Context::background(); }, "VERSION=2\n", ""},
      {"a FIFO beyond the bound", fifo, std::string(17, 'x'), [] { return Context::background(); }, "",
       fifo + ": file exceeds 16 bytes"},
      {"a FIFO that no one writes, past a deadline", fifo, "", [] { return Context::background().withTimeout(100ms); },
       "", "context deadline exceeded"},
      {"a link to a device", dir() + "/to-zero", "", [] { return Context::background(); }, "",
       dir() + "/to-zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread writer;
    if (!c.written.empty()) {
      // Opened once the reader has the FIFO open, for at most five seconds,
      // so a reader that refused it fails the case instead of hanging it.
      writer = std::thread([&] {
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
          UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          if (fd.valid()) {
            (void)!::write(fd.get(), c.written.data(), c.written.size());
            return;
          }
          std::this_thread::sleep_for(10ms);
        }
      });
    }
    std::string got;
    Error err = fs::readUserFile(c.context(), c.path, 16, [&](std::string_view chunk) {
      got.append(chunk);
      return Error();
    });
    if (writer.joinable()) writer.join();
    EXPECT_EQ(err ? err.text() : "", c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got, c.got);
    }
  }

  // A cancel from another thread ends the wait at once; a consumer's error
  // comes back as it is.
  auto [ctx, cancel] = Context::background().withCancel();
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([&, stop = cancel] {
    std::this_thread::sleep_for(100ms);
    stop();
  });
  Error cancelled = fs::readUserFile(ctx, fifo, 16, [](std::string_view) { return Error(); });
  canceller.join();
  EXPECT_TRUE(isError(cancelled, contextCanceled())) << cancelled.text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const Error stop = newError("stop");
  EXPECT_TRUE(fs::readUserFile(Context::background(), dir() + "/file", 16, [&](std::string_view) { return stop; }) ==
              stop);
}

TEST(UniqueFd, CloseReportsOnceAndOwnsNothingAfter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd reader(fds[0]);
  {
    UniqueFd writer(fds[1]);
  }
  char byte;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // the writer was closed with its owner
  EXPECT_EQ(reader.close(), 0);
  EXPECT_FALSE(reader.valid());
  EXPECT_EQ(reader.close(), 0);

  UniqueFd stale(fds[0]);  // already closed above
  EXPECT_EQ(stale.close(), EBADF);
}

TEST(ScopeExit, RunsOnLeavingUnlessDismissed) {
  int runs = 0;
  {
    ScopeExit counted([&] { ++runs; });
    ScopeExit dismissed([&] { runs += 10; });
    dismissed.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tw
