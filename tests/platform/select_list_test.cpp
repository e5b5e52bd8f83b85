// The select list: a line from a pipe as the search, and the keys of a real
// terminal (a pseudo-terminal in raw mode).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/display_width.h"
#include "platform/format.h"
#include "platform/select_list.h"
#include "platform/signals.h"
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
    auto got = runSelectList(Context::background(), menu(), in.fds[0], out);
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
  auto got = runSelectList(Context::background(), list, in.fds[0], out);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(in.rest(), "next answer\n");

  Pipe empty("");
  auto eof = runSelectList(Context::background(), menu(), empty.fds[0], out);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(isError(eof.error(), selectEndOfInput()));
}

// A pseudo-terminal: the list reads the terminal side, the test types on
// the other.
// It starts raw, or with the modes a new terminal has (line editing, echo).
class Terminal {
 public:
  explicit Terminal(bool raw = true) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (!raw) return;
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
  // Gives the terminal a size (a new one tells none).
  void resize(unsigned short columns, unsigned short rows = 24) const {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
  }
  void type(const std::string& keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Collects what the list writes, as a writer on the terminal `fd` would
// take it: the list asks that terminal for its size.
class DrawnOn : public Writer {
 public:
  explicit DrawnOn(int fd = -1) : fd_(fd) {}
  Error write(std::string_view data) override { return buffer_.write(data); }
  int fd() const override { return fd_; }
  std::string str() const { return buffer_.str(); }

 private:
  int fd_;
  BufferWriter buffer_;
};

// The size of the terminals for one run of the list: the keyboard's, and
// the one drawn on (none: the keyboard's). Columns 0: it tells no size.
struct Screens {
  unsigned short columns = 0, rows = 24;
  unsigned short drawnColumns = 0, drawnRows = 0;
};

Expected<int> selectWithKeys(const SelectList& list, const std::string& keys, std::string& out, Screens screens = {}) {
  Terminal term, drawnOn;
  if (!term.ok() || !drawnOn.ok()) return newError("no pseudo-terminal");
  if (screens.columns > 0) term.resize(screens.columns, screens.rows);
  if (screens.drawnColumns > 0) drawnOn.resize(screens.drawnColumns, screens.drawnRows);
  DrawnOn writer(screens.drawnColumns > 0 ? drawnOn.terminal() : term.terminal());
  auto result = std::async(std::launch::async, [&] { return runSelectList(Context::background(), list, term.terminal(), writer); });
  term.type(keys);
  if (result.wait_for(5s) != std::future_status::ready) {
    term.type("\x03");  // do not leave the reader hanging
    (void)result.get();
    out = writer.str();
    return newError("select list did not finish");
  }
  out = writer.str();
  return result.get();
}

Expected<int> selectWithKeys(const SelectList& list, const std::string& keys, BufferWriter& out) {
  std::string written;
  auto got = selectWithKeys(list, keys, written);
  (void)out.write(written);
  return got;
}

SelectList chineseMenu() {
  SelectList list;
  list.Label = "请选择操作";
  list.Items = {"1) 安装/更新 Tarnwick", "2) 卸载 Tarnwick", "3) 退出"};
  list.Size = 3;
  list.StartInSearchMode = true;
  return list;
}

SelectList tallMenu() {
  SelectList list = menu();
  list.Items.push_back("5) elderberry");
  list.Size = 5;
  return list;
}

SelectList controlsMenu() {
  SelectList list = menu();
  list.Items[0] = "1) a\tb\x1b[31mc\x07\u0085";
  return list;
}

// The rows of one drawing, without the terminal's control sequences.
std::vector<std::string> rowsOf(const std::string& drawing) {
  std::vector<std::string> rows;
  for (const std::string& piece : split(drawing, "\n")) {
    std::string row;
    for (size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == '\033' && i + 1 < piece.size() && piece[i + 1] == '[') {
        for (i += 2; i < piece.size() && !(piece[i] >= 0x40 && piece[i] <= 0x7e); ++i) {
        }
        continue;
      }
      row += piece[i];
    }
    rows.push_back(row);
  }
  if (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Every drawing in `out`, each one's rows: a drawing begins with a carriage
// return (no line holds one). The line that records the choice once the
// list is done is not redrawn, and is left out.
std::vector<std::vector<std::string>> drawings(const std::string& out) {
  std::vector<std::vector<std::string>> all;
  std::vector<std::string> pieces = split(out, "\r");
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::vector<std::string> rows = rowsOf(pieces[i]);
    if (rows.empty() || hasPrefix(rows[0], "\u2714 ") || hasPrefix(rows[0], "\u2717 ")) continue;
    all.push_back(std::move(rows));
  }
  return all;
}

// The rows of the line that records the choice (or its failure).
std::vector<std::string> closingRows(const std::string& out) {
  std::vector<std::string> rows;
  std::vector<std::string> pieces = split(out, "\r");
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::vector<std::string> drawn = rowsOf(pieces[i]);
    if (!drawn.empty() && (hasPrefix(drawn[0], "\u2714 ") || hasPrefix(drawn[0], "\u2717 ")))
      rows.insert(rows.end(), drawn.begin(), drawn.end());
  }
  return rows;
}

std::vector<std::string> drawnRows(const std::string& out) {
  std::vector<std::string> rows;
  for (const auto& drawing : drawings(out)) rows.insert(rows.end(), drawing.begin(), drawing.end());
  return rows;
}

TEST(SelectListTerminal, KeysMoveSearchAndChoose) {
  const std::string longSearch = "banana split" + std::string(40, ' ') + "zzz";
  struct Case {
    const char* name;
    std::string keys;
    int want;  // -1: Ctrl-C ends the list
    // The terminals' sizes. With a size, every row drawn must leave the
    // last column free, every drawing must leave the last row free and
    // hold the label and, in search mode, the search line; one of the
    // rows must read `shows`.
    Screens screens = {};
    SelectList list = menu();
    std::string shows = "";
    std::string closes = "";  // the line that stays once the list is done, when given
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
      // A byte that cannot continue a key is the start of the next one.
      {"a stray lead byte leaves the arrow after it", "\xf0\x1b[B\r", 1},
      {"a stray lead byte leaves enter", "\xe4\xb8\r", 0},
      {"a stray lead byte leaves ctrl-c", "\xc3\x03", -1},
      {"a lone escape leaves the arrow after it", "\x1b\x1b[B\r", 1},
      {"a lone escape leaves enter", "\x1b\r", 0},
      {"an escape sequence cut short leaves ctrl-c", "\x1b[1;\x03", -1},
      {"an escape sequence cut short leaves enter", "\x1bO\r", 0},
      {"a narrow terminal gets the start of each line", "\x1b[B\x1b[B\r", 2, {8}, menu(), "\u25b8 3) ch"},
      {"a line as wide as the terminal loses its last cell", "ch\r", 2, {11}, menu(), "\u25b8 3) cherr"},
      {"a line that fills every cell but the last stays whole", "\r", 0, {13}, chineseMenu(), "? 请选择操作"},
      {"a Chinese character that would take the last free cell is left out", "\x1b[B\r", 1, {9}, chineseMenu(),
       "\u25b8 2) 卸"},
      {"a long search shows its end", "banana split\r", 3, {20}, menu(), "Search: anana split"},
      {"a search wider than the terminal shows its end", longSearch + std::string(longSearch.size(), '\x7f') + "\r", 0,
       {30}, menu(), "Search: " + std::string(18, ' ') + "zzz"},
      {"a terminal too narrow for the search prompt", "\r", 0, {5}, menu(), "Sear"},
      {"no results at 10 columns", "zzz\x7f\x7f\x7f\r", 0, {10}, menu(), "  No resu"},
      {"lines are cut to the terminal drawn on, not the keyboard's", "\x1b[B\r", 1, {200, 24, 8, 24}, menu(),
       "\u25b8 2) Ba"},
      {"tabs and control characters are shown escaped, and counted so", "\r", 0, {20}, controlsMenu(),
       "\u25b8 1) a\\tb\\x1b[31mc\\"},
      {"a search with a control character shows it escaped", "\xc2\x85\x7f\r", 0, {30}, menu(), "Search: \\u0085"},
      // Eight rows: seven for the drawing, with the help line and a window
      // of four entries that scrolls with the cursor.
      {"a window of entries scrolls in a short terminal", "\x1b[B\x1b[B\x1b[B\x1b[B\r", 4, {30, 8}, tallMenu(),
       "\u25b8 5) elderberry"},
      {"the help line goes before the label or the search line", "\x1b[B\r", 1, {30, 4}, tallMenu(),
       "\u25b8 2) Banana"},
      {"a terminal of three rows shows the label and the search line", "\r", 0, {30, 3}, tallMenu(), "Search: "},
      {"the keyboard's rows do not count", "\x1b[B\x1b[B\x1b[B\x1b[B\r", 4, {30, 3, 30, 8}, tallMenu(),
       "\u25b8 5) elderberry"},
      {"the line of the choice is cut as the others", "\x1b[B\r", 1, {12}, menu(), "\u25b8 2) Banana",
       "\u2714 pick: 2) "},
      {"the line of an interrupt is cut as the others", "\x03", -1, {12}, chineseMenu(), "\u25b8 1) 安装/",
       "\u2717 请选择操"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto got = selectWithKeys(c.list, c.keys, out, c.screens);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(isError(got.error(), selectInterrupted())) << c.name << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
    if (c.screens.columns == 0) continue;
    const unsigned short columns = c.screens.drawnColumns > 0 ? c.screens.drawnColumns : c.screens.columns;
    const unsigned short rows = c.screens.drawnColumns > 0 ? c.screens.drawnRows : c.screens.rows;
    for (const auto& drawing : drawings(out)) {
      EXPECT_LT(drawing.size(), rows) << c.name << ":\n" << join(drawing, "\n");
      EXPECT_TRUE(hasPrefix(drawing[0], "? ")) << c.name << ":\n" << join(drawing, "\n");
      const bool searchShown =
          std::any_of(drawing.begin(), drawing.end(), [](const std::string& row) { return hasPrefix(row, "Search: "); });
      EXPECT_TRUE(searchShown || rows <= 2 || columns <= 9) << c.name << ":\n" << join(drawing, "\n");
      for (const std::string& row : drawing) EXPECT_LT(textCells(row), columns) << c.name << ": " << row;
    }
    const std::vector<std::string> all = drawnRows(out);
    EXPECT_NE(std::find(all.begin(), all.end(), c.shows), all.end()) << c.name << ":\n" << join(all, "\n");
    const std::vector<std::string> closing = closingRows(out);
    EXPECT_EQ(closing.size(), 1u) << c.name << ":\n" << join(closing, "\n");
    for (const std::string& row : closing) EXPECT_LT(textCells(row), columns) << c.name << ": " << row;
    if (!c.closes.empty()) {
      EXPECT_EQ(closing, std::vector<std::string>{c.closes}) << c.name;
    }
    for (char control : {'\t', '\x07'}) EXPECT_EQ(out.find(control), std::string::npos) << c.name;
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
  EXPECT_TRUE(hasSuffix(chosen.str(), "\u2714 pick: 2) Banana\033[K\n\033[J\033[?25h")) << chosen.str();
}

// The modes of a terminal that the list changes and must put back.
std::string modesOf(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return "no terminal";
  std::string cc(reinterpret_cast<const char*>(t.c_cc), sizeof t.c_cc);
  return format("%x %x %x %x %q", static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag),
                static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag), cc);
}

// Waits until the list has put the terminal in raw mode.
bool becomesRaw(int fd) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    termios t{};
    if (::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Every way out of the list on a terminal in its usual modes (line editing,
// echo) puts those modes back and shows the cursor again last: a key, the
// end of input, the context's end and a signal that cancels the command.
TEST(SelectListTerminal, EveryWayOutRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::string keys;  // typed once the list is raw; none: the context ends
    bool signal;       // the end comes from a termination signal
    std::string want;  // the error's text; empty: the first entry is chosen
  };
  const Case cases[] = {
      {"enter", "\r", false, ""},
      {"ctrl-c", "\x03", false, "^C"},
      {"ctrl-d", "\x04", false, "^D"},
      {"the context is cancelled", "", false, "context canceled"},
      {"a termination cancels the command", "", true, "terminated"},
  };
  for (const auto& c : cases) {
    Terminal term(false);
    ASSERT_TRUE(term.ok());
    const std::string before = modesOf(term.terminal());
    auto [ctx, cancel] = Context::background().withCancel();
    signals::CommandScope scope(ctx, cancel);
    BufferWriter out;
    auto result = std::async(std::launch::async, [&] { return runSelectList(ctx, menu(), term.terminal(), out); });
    ASSERT_TRUE(becomesRaw(term.terminal())) << c.name;
    if (!c.keys.empty()) term.type(c.keys);
    else if (c.signal) signals::detail::deliver(signals::Kind::Terminate);
    else cancel();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.name;
    auto got = result.get();
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, 0) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
    EXPECT_EQ(c.signal, signals::isSignalError(got ? Error() : got.error())) << c.name;
    EXPECT_EQ(modesOf(term.terminal()), before) << c.name;
    EXPECT_TRUE(hasPrefix(out.str(), "\033[?25l")) << c.name;
    EXPECT_TRUE(hasSuffix(out.str(), "\033[?25h")) << c.name << ": " << out.str();
  }
}

// With a pipe that stays open and idle as its input, the line form waits
// under the context too.
TEST(SelectListLine, AnIdlePipeEndsWithTheContext) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [ctx, cancel] = Context::background().withCancel();
  signals::CommandScope scope(ctx, cancel);
  BufferWriter out;
  auto result = std::async(std::launch::async, [&] { return runSelectList(ctx, menu(), fds[0], out); });
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  signals::detail::deliver(signals::Kind::HangUp);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "hangup");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Writes to standard error what it is given, and first whether the
// terminal's modes are back by the time the cursor is shown again.
class ReportingWriter : public Writer {
 public:
  ReportingWriter(int terminal, std::string modes) : terminal_(terminal), modes_(std::move(modes)) {}
  Error write(std::string_view data) override {
    if (data == "\033[?25h") {
      std::string line = modesOf(terminal_) == modes_ ? "modes restored\n" : "modes still changed\n";
      (void)!::write(2, line.data(), line.size());
    }
    (void)!::write(2, data.data(), data.size());
    return Error();
  }

 private:
  int terminal_;
  std::string modes_;
};

// A signal that ends the process at once (no command runs to cancel), in
// the middle of the list: the terminal's modes and its cursor are put back
// before the end.
void signalEndsTheProcessWhileTheListWaits(int terminal, const std::string& modes) {
  // As in a process that has just started: no signal ended a command that
  // ran before (an earlier test's command may have been cancelled by one,
  // and its frame would still be on its way out with that signal's status).
  {
    auto [ctx, cancel] = Context::background().withCancel();
    signals::CommandScope fresh(ctx, cancel);
  }
  ReportingWriter out(terminal, modes);
  std::thread([&] { (void)runSelectList(Context::background(), menu(), terminal, out); }).detach();
  if (!becomesRaw(terminal)) return;
  signals::detail::deliver(signals::Kind::Terminate);
}

TEST(SelectListTerminalDeathTest, ASignalThatEndsTheProcessRestoresTheTerminalFirst) {
  // Forked without a new image, the child shares this terminal.
  GTEST_FLAG_SET(death_test_style, "fast");
  Terminal term(false);
  ASSERT_TRUE(term.ok());
  const std::string before = modesOf(term.terminal());
  EXPECT_EXIT(signalEndsTheProcessWhileTheListWaits(term.terminal(), before), ::testing::KilledBySignal(SIGTERM),
              "modes restored\n\x1b\\[\\?25h");
  EXPECT_EQ(modesOf(term.terminal()), before);
}

}  // namespace
}  // namespace tw
