/*
 * Tests the service helpers: resolving the install mode from the options, turning a bare port into
 * a listen address, reading a prompt answer from a file descriptor, and classifying errors by
 * their text or by a process exit code in their chain. Most checks are table-driven and name the
 * input in the failure message. The prompt tests feed a pipe to promptForInputOn, so the prompt
 * sees input that is not a terminal and reaches end of input once the pipe is drained.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/errors.h"
#include "app/service/service_helpers.h"
#include "platform/format.h"
#include "platform/io.h"
#include "platform/process.h"

namespace tw {
namespace {

// An empty mode becomes auto, and ForceDocker turns an empty or auto mode into docker. Matching is
// exact, with no case folding or trimming, so "Docker" and "auto " are rejected.
TEST(ServiceInstallModeTest, ModesAndConflicts) {
  struct Case {
    std::string mode;
    bool forceDocker;
    std::string want;  // the mode, or the error text
    bool ok;
  } cases[] = {
      {"", false, "auto", true},
      {"native", false, "native", true},
      {"docker", false, "docker", true},
      {"", true, "docker", true},
      {"auto", true, "docker", true},
      {"docker", true, "docker", true},
      {"native", true, "--force-docker conflicts with service install mode \"native\"", false},
      {"Docker", false, "invalid service install mode \"Docker\"; want auto, native, or docker", false},
      {"auto ", false, "invalid service install mode \"auto \"; want auto, native, or docker", false},
  };
  for (const auto& c : cases) {
    InstallOptions opts;
    opts.Mode = c.mode;
    opts.ForceDocker = c.forceDocker;
    auto got = effectiveServiceInstallMode(opts);
    // ASSERT stops the test on a wrong outcome, so the next line never dereferences a failed
    // result.
    ASSERT_EQ(got.ok(), c.ok) << c.mode;
    // One field holds either the resolved mode or the error text, chosen by ok.
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.mode;
  }
}

// Only a bare port gains the colon ("5443" becomes ":5443"). Surrounding spaces are trimmed ("
// 8443 " becomes ":8443"), and an empty address stays empty rather than becoming ":".
TEST(NormalizeAddrTest, BarePortsGetAColon) {
  std::pair<std::string, std::string> cases[] = {
      {"5443", ":5443"},         {":5443", ":5443"},         {"127.0.0.1:5443", "127.0.0.1:5443"},
      {"[::1]:5443", "[::1]:5443"}, {"  8443 ", ":8443"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAddr(in), want) << in;
}

// Feeds `input` to the prompt through a pipe, as when standard input is not
// a terminal.
struct PromptPipe {
  // fds[0] is the read end handed to the prompt, and fds[1] is the write end.
  int fds[2];
  explicit PromptPipe(const std::string& input) {
    EXPECT_EQ(::pipe(fds), 0);
    // All input is written before anything reads it, so it must fit in the pipe buffer. Closing
    // the write end lets the reader see end of file once the bytes are consumed.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  }
  ~PromptPipe() { ::close(fds[0]); }
};

TEST(PromptForInputTest, AnswersDefaultsAndEndOfInput) {
  // Three prompts read this: an answer padded with spaces, a line of only spaces, and then end of
  // input.
  PromptPipe pipe("  8443 \n   \n");
  BufferWriter out;
  // The answer comes back trimmed and is not normalized: there is no colon added, unlike
  // normalizeAddr.
  auto first = promptForInputOn(pipe.fds[0], out, "监听端口", ":5443");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "8443");
  // A line that is blank after trimming selects the default.
  auto blank = promptForInputOn(pipe.fds[0], out, "缓存路径", " /tmp/x ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, " /tmp/x ");  // the default comes back untrimmed
  // Each prompt writes the label, " (默认: ", the untrimmed default and "): ", with no line break.
  EXPECT_EQ(out.str(), "监听端口 (默认: :5443): 缓存路径 (默认:  /tmp/x ): ");

  // End of input with nothing read is an error naming the label; the default is not returned.
  auto ended = promptForInputOn(pipe.fds[0], out, "管理面板端口", ":5003");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text(), "读取 管理面板端口 失败: EOF");
}

TEST(PromptForInputTest, LastLineWithoutLineFeedCounts) {
  // A final answer cut off by end of file, without its line feed, is still accepted.
  PromptPipe pipe("y");
  BufferWriter out;
  auto got = promptForInputOn(pipe.fds[0], out, "确认安装该版本? (y/n)", "y");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "y");
}

TEST(ClassifiersTest, PermissionPhrasesAndExitCodes) {
  // An empty Error is never a permission error.
  EXPECT_FALSE(isPermissionError(Error()));
  // The phrases match in any letter case and through wrapping, but only as exact phrases, so
  // "access was denied" and a doubled space do not count.
  EXPECT_TRUE(isPermissionError(newError("open /x: Permission denied")));
  EXPECT_TRUE(isPermissionError(newError("OpenService: ACCESS DENIED")));
  EXPECT_TRUE(isPermissionError(wrapError("chmod", newError("operation not permitted"))));
  EXPECT_FALSE(isPermissionError(newError("access was denied")));
  EXPECT_FALSE(isPermissionError(newError("permission  denied")));
  // The service manager's own errors never count, whatever their text says.
  EXPECT_FALSE(isPermissionError(errorf("permission denied: %w", errServiceNotInstalled())));
  EXPECT_FALSE(isPermissionError(errorf("access denied: %w", errNoServiceSystemDetected())));

  // The code comes from the first ExitError argument, found through a wrap as well. An error with
  // no ExitError in its chain gives -1.
  EXPECT_EQ(commandErrorExitCode(Error(std::make_shared<proc::ExitError>(3, 0))), 3);
  EXPECT_EQ(commandErrorExitCode(wrapError("docker", Error(std::make_shared<proc::ExitError>(1, 0)))), 1);
  EXPECT_EQ(commandErrorExitCode(newError("exec: \"x\": executable file not found in $PATH")), -1);
}

}  // namespace
}  // namespace tw
