// The select list: a line from a pipe as the search, and the keys of a real
// terminal (a pseudo-terminal in raw mode).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/select_list.h"
#include "platform/strings.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

SelectList menu() {
  SelectList list;
  list.Label = "pick";
  list.Items = {"1) apple", "2) Banana", "3) cherry", "4) banana split"};
  list.Size = 4;
  list.StartInSearchMode = true;
  return list;
}

// A pipe whose read end stands in for standard input.
struct Pipe {
  int fds[2] = {-1, -1};
  explicit Pipe(const std::string& input) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  }
  ~Pipe() { ::close(fds[0]); }
  std::string rest() const {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(SelectListLine, TheLineIsTheSearchAndTheFirstVisibleEntryIsChosen) {
  struct Case {
    std::string input;
    int want;
  };
  const Case cases[] = {
      {"\n", 0}, {"banana\n", 1}, {"BANANA S\r\n", 3}, {"cherry", 2}, {"nothing\n", -1},
  };
  for (const auto& c : cases) {
    Pipe in(c.input);
    BufferWriter out;
    auto got = runSelectList(menu(), in.fds[0], out);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().text(), "no entry matches \"nothing\"");
    } else {
      ASSERT_TRUE(got) << c.input << got.error().text();
      EXPECT_EQ(*got, c.want) << c.input;
      EXPECT_TRUE(contains(out.str(), "? pick\n  1) apple\n")) << out.str();
    }
  }
}

TEST(SelectListLine, ReadsOnlyItsLineAndFailsAtTheEndOfInput) {
  Pipe in("2\nnext answer\n");
  BufferWriter out;
  SelectList list = menu();
  list.Searcher = [](const std::string& text, int index) { return text == std::to_string(index + 1); };
  auto got = runSelectList(list, in.fds[0], out);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(in.rest(), "next answer\n");

  Pipe empty("");
  auto eof = runSelectList(menu(), empty.fds[0], out);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(isError(eof.error(), selectEndOfInput()));
}

// A pseudo-terminal: the list reads the terminal side, the test types on
// the other.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    termios t;
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int terminal() const { return slave_; }
  void type(const std::string& keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

Expected<int> selectWithKeys(const SelectList& list, const std::string& keys, BufferWriter& out) {
  Terminal term;
  if (!term.ok()) return newError("no pseudo-terminal");
  auto result = std::async(std::launch::async, [&] { return runSelectList(list, term.terminal(), out); });
  term.type(keys);
  if (result.wait_for(5s) != std::future_status::ready) {
    term.type("\x03");  // do not leave the reader hanging
    return newError("select list did not finish");
  }
  return result.get();
}

TEST(SelectListTerminal, KeysMoveSearchAndChoose) {
  struct Case {
    const char* name;
    std::string keys;
    int want;
  };
  const Case cases[] = {
      {"enter takes the start position", "\r", 0},
      {"arrows move and stop at the ends", "\x1b[B\x1b[B\x1b[A\x1bOB\x1b[B\x1b[B\x1b[B\r", 3},
      {"typing filters, enter takes the first match", "banana\r", 1},
      {"down moves within the matches", "banana\x1b[B\r", 3},
      {"backspace widens the search again", "cherry\x7f\x7f\x7f\x7f\x7f\x7f\x1b[B\r", 1},
      {"enter with no match waits for more keys", "zzz\r\x7f\x7f\x7f\r", 0},
      {"slash leaves search mode and clears it", "cherry/banana\r", 0},
      {"a page down goes to the end", "\x1b[C\r", 3},
  };
  for (const auto& c : cases) {
    BufferWriter out;
    auto got = selectWithKeys(menu(), c.keys, out);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SelectListTerminal, DrawsTheVisibleEntriesAndReportsInterrupts) {
  BufferWriter out;
  SelectList list = menu();
  list.CursorPos = 2;
  auto got = selectWithKeys(list, "\x03", out);
  ASSERT_FALSE(got);
  EXPECT_TRUE(isError(got.error(), selectInterrupted()));
  EXPECT_EQ(got.error().text(), "^C");
  EXPECT_TRUE(contains(out.str(), "\u25b8 3) cherry")) << out.str();
  EXPECT_TRUE(contains(out.str(), "Search: ")) << out.str();

  BufferWriter typed;
  auto eof = selectWithKeys(menu(), "ban\x04", typed);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(isError(eof.error(), selectEndOfInput()));
  // The last drawing before Ctrl-D shows only the matches.
  std::string last = typed.str().substr(typed.str().rfind("Search: ban"));
  EXPECT_TRUE(contains(last, "2) Banana")) << last;
  EXPECT_FALSE(contains(last, "apple")) << last;

  BufferWriter chosen;
  auto ok = selectWithKeys(menu(), "\x1b[B\r", chosen);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(hasSuffix(chosen.str(), "\u2714 pick: 2) Banana\n\033[?25h")) << chosen.str();
}

}  // namespace
}  // namespace tw
