/*
 * Checks promptForInputOn with answers read from a pipe. Each call writes "label (默认: default): ",
 * reads one line, trims it and returns the default when the line is blank. End of input is an
 * error naming the label, and a last line without a line feed still counts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/service/prompt.h"
#include "platform/io.h"

namespace tw {
namespace {

// Feeds `input` to the prompt through a pipe, as when standard input is not
// a terminal.
struct PromptPipe {
  // fds[0] is the read end given to the prompt; fds[1] is closed once the input is written, so
  // reads past the input meet end of file.
  int fds[2];
  explicit PromptPipe(const std::string& input) {
    EXPECT_EQ(::pipe(fds), 0);
    // The whole input is written before any read, which relies on these short inputs fitting in
    // the pipe buffer.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  }
  ~PromptPipe() { ::close(fds[0]); }
};

TEST(PromptForInputTest, AnswersDefaultsAndEndOfInput) {
  // One answer padded with spaces, then a blank line; a third prompt then meets end of input.
  PromptPipe pipe("  8443 \n   \n");
  BufferWriter out;
  auto first = promptForInputOn(pipe.fds[0], out, "监听端口", ":5443");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "8443");
  auto blank = promptForInputOn(pipe.fds[0], out, "缓存路径", " /tmp/x ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, " /tmp/x ");  // the default comes back untrimmed
  EXPECT_EQ(out.str(), "监听端口 (默认: :5443): 缓存路径 (默认:  /tmp/x ): ");

  auto ended = promptForInputOn(pipe.fds[0], out, "管理面板端口", ":5003");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text(), "读取 管理面板端口 失败: EOF");
}

TEST(PromptForInputTest, LastLineWithoutLineFeedCounts) {
  PromptPipe pipe("y");
  BufferWriter out;
  auto got = promptForInputOn(pipe.fds[0], out, "确认安装该版本? (y/n)", "y");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "y");
}

}  // namespace
}  // namespace tw
