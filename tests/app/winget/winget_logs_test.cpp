// The WinGet logs that belong to one prepared operation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/winget/winget_logs.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The workspace name "tw-cli-winget-Ab12cd" is what a log must contain to count as this
// operation's; LOCALAPPDATA is unset for every test unless a test sets it.
class WingetOwnedLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("tw-cli-winget-Ab12cd");
    ASSERT_FALSE(fs::mkdirAll(root_));
  }

  void put(const std::string& path, const std::string& text) {
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(path)));
    ASSERT_FALSE(fs::writeFile(path, text));
  }

  // A file of `size` bytes that names the workspace at its start.
  void sized(const std::string& path, off_t size) {
    // The name is written first and truncate then pads with zero bytes up to `size`, so a file of
    // any size still names the workspace.
    put(path, "log of " + name());
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }

  // Sets both access and modification time to `when` with nanosecond precision;
  // AT_SYMLINK_NOFOLLOW would touch a link itself rather than its target.
  void touch(const std::string& path, std::chrono::system_clock::time_point when) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::string name() const { return fs::baseName(root_); }

  // `since` defaults to now, yet logs written just before still appear in the workspace tests, so
  // the bound only restricts the client diagnostics folder.
  Expected<std::string> read(std::chrono::system_clock::time_point since = std::chrono::system_clock::now()) {
    return wingetOwnedLogs(root_, since);
  }

  TempDir dir_;
  std::string root_;
  ScopedEnv local_{"LOCALAPPDATA", std::nullopt};
};

TEST_F(WingetOwnedLogs, WorkspaceLogsInByteOrder) {
  put(root_ + "/a.LOG", "\xEF\xBB\xBF" "A " + name());
  put(root_ + "/WinGet/DiagOutputDir/b.log", "B " + name());
  put(root_ + "/dir.log/inner.log", "inner " + name());
  put(root_ + "/c.txt", "text " + name());
  put(root_ + "/z.log", "not this operation");
  put(dir_.file("outside/x.log"), "linked " + name());
  ASSERT_EQ(::symlink(dir_.file("outside").c_str(), (root_ + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("outside/x.log").c_str(), (root_ + "/link.log").c_str()), 0);

  auto logs = read();
  ASSERT_TRUE(logs) << logs.error().text();
  // The order follows relative paths byte by byte: "WinGet/..." ('W' is 0x57) comes before "a.LOG"
  // (0x61), which comes before "dir.log/...". The .LOG extension matches in any letter case, a.LOG
  // loses its leading byte-order mark, and each log gets a line feed. c.txt, z.log (which lacks
  // the name), the linked folder and link.log are left out, and dir.log is walked as a folder.
  EXPECT_EQ(*logs, "B " + name() + "\nA " + name() + "\ninner " + name() + "\n");

  ::unlink((root_ + "/a.LOG").c_str());
  ::unlink((root_ + "/WinGet/DiagOutputDir/b.log").c_str());
  ::unlink((root_ + "/dir.log/inner.log").c_str());
  logs = read();
  ASSERT_TRUE(logs) << logs.error().text();
  // With only non-matching files and links left, the result is an empty string, not an error.
  EXPECT_EQ(*logs, "");
}

TEST_F(WingetOwnedLogs, FileAndJoinedBounds) {
  sized(root_ + "/a.log", wingetLogFileLimit);
  sized(root_ + "/b.log", wingetLogFileLimit + 1);
  auto logs = read();
  ASSERT_TRUE(logs) << logs.error().text();
  // A file of exactly wingetLogFileLimit bytes is kept and one a byte larger is skipped without
  // error.
  EXPECT_EQ(logs->size(), wingetLogFileLimit + 1);  // a.log and its line feed; b.log skipped

  // Two logs with their line feeds fill the joined bound exactly; one more
  // byte of log is too much.
  sized(root_ + "/a.log", wingetJoinedLogLimit / 2 - 1);
  sized(root_ + "/b.log", wingetJoinedLogLimit / 2 - 1);
  logs = read();
  ASSERT_TRUE(logs) << logs.error().text();
  EXPECT_EQ(logs->size(), wingetJoinedLogLimit);
  sized(root_ + "/b.log", wingetJoinedLogLimit / 2);
  logs = read();
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().text(), "native diagnostics exceeded the command log limit");
}

// Only the one package folder under LOCALAPPDATA is read; the look-alike folder name is ignored.
TEST_F(WingetOwnedLogs, ClientDiagnosticsFolder) {
  const auto since = std::chrono::system_clock::now() - std::chrono::minutes(1);
  const std::string local = dir_.file("Local");
  const std::string diag = local + "/Packages/Microsoft.DesktopAppInstaller_8wekyb3d8bbwe/LocalState/DiagOutputDir";
  put(diag + "/new.log", "new " + name());
  put(diag + "/edge.LOG", "edge " + name());
  // 500 ms before `since` is still taken, while old.log 2 s before is not, so the cut-off has some
  // slack below `since`.
  touch(diag + "/edge.LOG", since - std::chrono::milliseconds(500));
  put(diag + "/old.log", "old " + name());
  touch(diag + "/old.log", since - std::chrono::seconds(2));
  put(diag + "/other.log", "another operation");
  put(local + "/Packages/Microsoft.DesktopAppInstallerX/LocalState/DiagOutputDir/w.log", "wrong package " + name());
  put(root_ + "/own.log", "own " + name());

  {
    ScopedEnv set("LOCALAPPDATA", local);
    auto logs = read(since);
    ASSERT_TRUE(logs) << logs.error().text();
    EXPECT_EQ(*logs, "edge " + name() + "\nnew " + name() + "\nown " + name() + "\n");
  }
  // Set but empty, LOCALAPPDATA yields no client folder and only the workspace's own log is read.
  ScopedEnv empty("LOCALAPPDATA", "");
  auto logs = read(since);
  ASSERT_TRUE(logs) << logs.error().text();
  EXPECT_EQ(*logs, "own " + name() + "\n");
}

}  // namespace
}  // namespace tw
