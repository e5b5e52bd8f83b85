// The installer menus with their answers on standard input (a pipe, so the
// select list reads one search line per menu).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "app/frame/cli.h"
#include "app/service/installer_menu.h"
#include "app/service/management_operations.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::ScopedValue;

// Standard input from a pipe holding `text` for the guard's lifetime.
class StdinFrom {
 public:
  // The pipe is filled and its writing end closed before anything reads, so `text` must fit in the
  // pipe's buffer; after the last line, a read sees end of file, which is how a menu runs out of
  // answers.
  explicit StdinFrom(const std::string& text) : saved_(::dup(STDIN_FILENO)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  // Puts the saved descriptor back on standard input. Guards nested in one scope are destroyed in
  // reverse order, so the original input is the one left at the end.
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  // A duplicate of the standard input that was in place when the guard was made.
  int saved_;
};

// The main menu's entries as they are shown, with their numbers, so the search rule can be checked
// without running a menu.
const std::vector<std::string> mainLines = {"1) 安装/更新 Tarnwick", "2) 卸载 Tarnwick", "3) 将 tarnwick 设置为默认镜像源",
                                            "4) 启动/停止 Tarnwick", "5) 退出"};

// Returns the 1-based numbers of the entries that `menuSearchMatches` keeps for `text`. For
// example, "卸载" keeps only {2}.
std::vector<int> kept(const std::string& text) {
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(mainLines.size()); ++i)
    if (menuSearchMatches(mainLines, text, i)) out.push_back(i + 1);
  return out;
}

// A blank or all-space search keeps every entry. A number, trimmed and with an optional plus sign,
// keeps only that entry, and an out-of-range one keeps none. Other text matches without regard to
// case, so "TarnWick" keeps 1 to 4 but not 5. A match may include the "2)" prefix.
TEST(InstallerMenu, SearchRule) {
  EXPECT_EQ(numberedMenuLines({"a", "b"}), (std::vector<std::string>{"1) a", "2) b"}));
  EXPECT_EQ(kept(""), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(kept("  "), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(kept("3"), (std::vector<int>{3}));
  EXPECT_EQ(kept(" +3 "), (std::vector<int>{3}));
  EXPECT_EQ(kept("6"), (std::vector<int>{}));
  EXPECT_EQ(kept("0"), (std::vector<int>{}));
  EXPECT_EQ(kept("TarnWick"), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(kept("卸载"), (std::vector<int>{2}));
  EXPECT_EQ(kept("2)"), (std::vector<int>{2}));
}

// Swaps in recorders for install and uninstall for each test. Install succeeds, and uninstall
// fails with "uninstall failed", so a test can see whether the menu passes that result on.
class MenuTest : public ::testing::Test {
 protected:
  std::vector<InstallOptions> installs;
  std::vector<UninstallOptions> uninstalls;
  ScopedValue<std::function<Error(const Context&, const InstallOptions&)>> install{
      installTarnwick, [this](const Context&, const InstallOptions& o) {
        installs.push_back(o);
        return Error();
      }};
  ScopedValue<std::function<Error(const Context&, const UninstallOptions&)>> uninstall{
      uninstallTarnwick, [this](const Context&, const UninstallOptions& o) {
        uninstalls.push_back(o);
        return newError("uninstall failed");
      }};
};

// Counts matches that do not overlap, since each search resumes after the previous match. For
// example, "aaaa" holds "aa" twice.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The answer "1" picks the first entry. The only option the menu sets is the version URL; the
// others keep their defaults.
TEST_F(MenuTest, TheFirstEntryInstallsFromTheVersionFile) {
  StdinFrom in("1\n");
  test::CapturedOutput out;
  ASSERT_FALSE(RunInstallerMenu("https://example.test/version.txt"));
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].VersionURL, "https://example.test/version.txt");
  EXPECT_EQ(installs[0].Mode, "");
  EXPECT_FALSE(installs[0].Yes || installs[0].Elevated || installs[0].ForceDocker);
  EXPECT_TRUE(installs[0].Listen.empty() && installs[0].Admin.empty() && installs[0].CachePath.empty());
  EXPECT_TRUE(hasPrefix(out.outBuf.str(), "Tarnwick 安装器\n? 请选择操作 (可输入序号或使用方向键)\n  1) 安装/更新 Tarnwick\n"))
      << out.outBuf.str();
}

// The search "卸载" selects the uninstall entry, and its error becomes the menu's result without
// returning to the menu.
TEST_F(MenuTest, UninstallEndsTheMenuWithItsResult) {
  StdinFrom in("卸载\n");
  test::CapturedOutput out;
  Error err = RunInstallerMenu("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "uninstall failed");
  ASSERT_EQ(uninstalls.size(), 1u);
  EXPECT_FALSE(uninstalls[0].Yes || uninstalls[0].Elevated || uninstalls[0].PurgeData);
}

// The answer 4 opens the start/stop submenu, "返回" goes back, and 5 exits. The title is printed
// once, while the main prompt appears again after the return.
TEST_F(MenuTest, TheSubmenuReturnsToTheMainMenu) {
  StdinFrom in("4\n返回\n5\n");
  test::CapturedOutput out;
  ASSERT_FALSE(RunInstallerMenu(""));
  const std::string text = out.outBuf.str();
  EXPECT_EQ(count(text, "Tarnwick 安装器\n"), 1);
  EXPECT_EQ(count(text, "? 请选择操作 (可输入序号或使用方向键)\n"), 2);
  EXPECT_EQ(count(text, "? 启动/停止 Tarnwick (可输入序号或使用方向键)\n  1) 启动 Tarnwick 服务\n  2) 停止 Tarnwick 服务\n  3) 返回\n"), 1);
  EXPECT_TRUE(hasSuffix(text, "已退出安装器\n")) << text;
  EXPECT_TRUE(installs.empty() && uninstalls.empty());
}

// After "4" the submenu finds end of file, and the read failure is reported as "^D". A search that
// matches nothing is also a failure rather than a repeated prompt.
TEST_F(MenuTest, ASelectFailureEndsTheMenu) {
  StdinFrom in("4\n");
  test::CapturedOutput out;
  Error err = RunInstallerMenu("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "读取选择失败: ^D");

  StdinFrom none("nothing here\n");
  err = RunInstallerMenu("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "读取选择失败: no entry matches \"nothing here\"");
}

}  // namespace
}  // namespace tw
