#include "platform/select_list.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/display_width.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/strings.h"
#include "platform/utf8.h"
#include "platform/waker.h"

namespace tw {

Error selectInterrupted() {
  static const Error e = newError("^C");
  return e;
}

Error selectEndOfInput() {
  static const Error e = newError("^D");
  return e;
}

namespace {

const char* const helpLine = "Use the arrow keys to navigate: \u2193 \u2191 \u2192 \u2190  and / toggles search";

// News from the terminal's side that the list must draw anew: the process
// was stopped and continued, and the terminal set up again. Raised on the
// signal watcher's thread, taken on the list's.
class Resumption {
 public:
  void raise() {
    pending_.store(true);
    waker_.wake();
  }
  bool take() { return pending_.exchange(false); }
  bool pending() const { return pending_.load(); }
  Waker& waker() { return waker_; }

 private:
  std::atomic<bool> pending_{false};
  Waker waker_;
};

// Whether `fd` is the controlling terminal of a job other than this
// process's, which changing its modes would stop (SIGTTOU).
bool terminalInOtherHands(int fd) {
  pid_t foreground = ::tcgetpgrp(fd);
  return foreground > 0 && foreground != ::getpgrp();
}

// The terminal for the life of the guard: raw input (no line editing, no
// echo, and Ctrl-C arrives as a byte instead of a signal) and the cursor
// hidden. Both are put back on every way out: when the guard goes, and
// before a signal ends the process while it lives. A stop from outside puts
// them back too; once the process is continued in the foreground they are
// set again and `resumed` is raised.
class TerminalSession {
 public:
  TerminalSession(int fd, Writer& out, Resumption& resumed) : fd_(fd), out_(out), resumed_(resumed) {
    started_.store(true);
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

 private:
  void apply() {
    if (applied_ || terminalInOtherHands(fd_)) return;
    if (::tcgetattr(fd_, &saved_) == 0) {
      termios raw = saved_;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
      raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      // TCSANOW keeps what was typed ahead.
      raw_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    (void)out_.write("\033[?25l");
    applied_ = true;
    if (started_.load()) resumed_.raise();
  }
  void undo() {
    if (!applied_) return;
    if (raw_) ::tcsetattr(fd_, TCSANOW, &saved_);
    raw_ = false;
    (void)out_.write("\033[?25h");
    applied_ = false;
  }

  int fd_;
  Writer& out_;
  Resumption& resumed_;
  termios saved_{};
  bool raw_ = false;
  bool applied_ = false;  // apply and undo run under the facility's lock
  std::atomic<bool> started_{false};
  signals::ScopedChange change_{fd_, [this] { apply(); }, [this] { undo(); }};
};

enum class Key { Up, Down, PageUp, PageDown, Enter, Backspace, ToggleSearch, Interrupt, EndOfInput, Text, Redraw, Idle, Ignored };

// Turns the bytes of a raw terminal into keys. A byte that cannot continue
// what came before (a stray UTF-8 lead byte, a lone Escape) is left for the
// next key, so it is never lost to one. Every wait for a byte also ends
// when `ctx` does, with the context's error, and the wait for a key ends
// when the terminal was set up again after a stop (Key::Redraw), and at
// every `idleMs` without a key (Key::Idle: time to look at the terminal's
// size).
class KeyReader {
 public:
  KeyReader(const Context& ctx, int fd, Resumption& resumed)
      : ctx_(ctx),
        nonBlocking_(fs::openTerminalNonBlocking(fd, O_RDONLY)),
        fd_(nonBlocking_.valid() ? nonBlocking_.get() : fd),
        resumed_(resumed),
        wake_(ctx.onCancel([this] { resumed_.waker().wake(); })) {}

  // The next key; for Key::Text, *text holds the character (one UTF-8 sequence).
  Expected<Key> next(std::string* text) {
    auto b = take(waitForKey);
    if (!b) return b.error();
    if (*b == woken) return Key::Redraw;
    if (*b == idle) return Key::Idle;
    if (*b < 0) return Key::EndOfInput;
    unsigned char c = static_cast<unsigned char>(*b);
    switch (c) {
      case 0x03: return Key::Interrupt;
      case 0x04: return Key::EndOfInput;
      case '\r':
      case '\n': return Key::Enter;
      case 0x7f:
      case 0x08: return Key::Backspace;
      case 0x10: return Key::Up;    // Ctrl-P
      case 0x0e: return Key::Down;  // Ctrl-N
      case '/': return Key::ToggleSearch;
      case 0x1b: return escape();
      default: break;
    }
    if (c < 0x20) return Key::Ignored;
    text->assign(1, static_cast<char>(c));
    size_t more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    for (size_t i = 0; i < more; ++i) {
      auto cont = takeIf(continuationWait, [](int b) { return (b & 0xc0) == 0x80; });
      if (!cont) return cont.error();
      if (*cont < 0) return Key::Ignored;
      text->push_back(static_cast<char>(*cont));
    }
    return utf8Valid(*text) ? Key::Text : Key::Ignored;
  }

 private:
  static constexpr int waitForKey = -1;
  static constexpr int continuationWait = 50;  // ms, for the rest of a key already begun
  static constexpr int woken = -2;
  static constexpr int idle = -3;
  static constexpr int idleMs = 200;

  // An escape sequence: CSI or SS3 with arrows; anything else is ignored.
  // Only the bytes a sequence can hold are taken: a control character ends
  // it unread.
  Expected<Key> escape() {
    auto intro = takeIf(continuationWait, [](int b) { return b == '[' || b == 'O'; });
    if (!intro) return intro.error();
    if (*intro < 0) return Key::Ignored;
    for (;;) {
      auto b = takeIf(continuationWait, [](int b) { return b >= 0x20 && b <= 0x7e; });
      if (!b) return b.error();
      if (*b < 0) return Key::Ignored;
      if (*b >= 0x40) {
        switch (*b) {
          case 'A': return Key::Up;
          case 'B': return Key::Down;
          case 'C': return Key::PageDown;
          case 'D': return Key::PageUp;
          default: return Key::Ignored;
        }
      }
    }
  }

  // The next byte when `fits` takes it; else it stays for the next key and
  // the answer is -1, as at the end of input or when nothing arrives in
  // `waitMs` milliseconds.
  template <typename Fits>
  Expected<int> takeIf(int waitMs, Fits fits) {
    auto b = peek(waitMs);
    if (!b || *b < 0) return b;
    if (!fits(*b)) return -1;
    ++pos_;
    return b;
  }
  Expected<int> take(int waitMs) {
    return takeIf(waitMs, [](int) { return true; });
  }

  // The next byte without taking it; -1 at the end of input or, with a
  // wait limit in milliseconds, when nothing arrives in time; `woken` when
  // the wait for a key ends for a redraw, `idle` when no key came for
  // `idleMs`. A description that never blocks
  // is read before any wait. In a background job the process first stops
  // until it is brought to the foreground, as every program that waits for
  // the terminal's keys does (awaitForeground: a signal sent meanwhile ends
  // the wait once the process is continued).
  Expected<int> peek(int waitMs) {
    bool readable = nonBlocking_.valid();
    while (pos_ == len_) {
      if (waitMs == waitForKey && resumed_.pending()) return woken;
      if (readable) {
        if (!signals::awaitForeground(ctx_, fd_)) return ctx_.err();
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n > 0) {
          pos_ = 0;
          len_ = static_cast<size_t>(n);
          break;
        }
        if (n == 0) return -1;
        if (errno != EINTR && errno != EAGAIN) return fs::syscallError("read", errno);
        readable = errno == EINTR;
        continue;
      }
      const auto until = Clock::now() + std::chrono::milliseconds(waitMs == waitForKey ? idleMs : waitMs);
      Expected<bool> ready = waitMs == waitForKey ? fs::waitReadableOrWoken(ctx_, fd_, resumed_.waker(), until)
                                                  : fs::waitReadable(ctx_, fd_, resumed_.waker(), until);
      if (!ready) return ready.error();
      if (!*ready && waitMs != waitForKey) return -1;
      if (!*ready && !resumed_.pending() && Clock::now() >= until) return idle;
      readable = *ready;  // not when woken: pending() tells why
    }
    return static_cast<unsigned char>(buf_[pos_]);
  }

  const Context& ctx_;
  // Bytes are read through a description of its own that never blocks: the
  // input a wait saw may be gone by the read (another job of the terminal
  // took it), and the wait must go on, for a redraw or the context.
  UniqueFd nonBlocking_;
  int fd_;
  Resumption& resumed_;
  Context::CancelHook wake_;
  char buf_[64];
  size_t pos_ = 0, len_ = 0;
};

// A text as the list shows it: each character that is no printable one (a
// tab, a control character, an escape sequence's start, invalid UTF-8) as
// its escape, so that nothing but the list's own sequences reaches the
// terminal and each shown character's cells are known.
std::string shownText(std::string_view text) { return replaceAll(terminalLine(text), "\t", "\\t"); }

class SelectState {
 public:
  explicit SelectState(const SelectList& list) : list_(list), searchMode_(list.StartInSearchMode) {
    refilter();
    int start = std::clamp(list.CursorPos, 0, std::max(0, static_cast<int>(list.Items.size()) - 1));
    auto it = std::find(visible_.begin(), visible_.end(), start);
    cursor_ = it == visible_.end() ? 0 : static_cast<int>(it - visible_.begin());
    scroll();
  }

  void setSearch(std::string text) {
    search_ = std::move(text);
    refilter();
    cursor_ = 0;
    top_ = 0;
  }
  const std::string& search() const { return search_; }
  bool searchMode() const { return searchMode_; }
  void toggleSearch() {
    searchMode_ = !searchMode_;
    setSearch("");
  }
  void move(int delta) {
    if (visible_.empty()) return;
    cursor_ = std::clamp(cursor_ + delta, 0, static_cast<int>(visible_.size()) - 1);
    scroll();
  }
  // The entries shown at once, and so the step of a page.
  int pageSize() const { return window_; }
  // The entry under the cursor, or -1 when the search hides every entry.
  int chosen() const { return visible_.empty() ? -1 : visible_[static_cast<size_t>(cursor_)]; }

  // Fits the drawing in `rows` lines (std::string::npos: as many as it
  // takes). The label and the search line come first, then the entry under
  // the cursor, then the help line, then the other entries of the window,
  // which scrolls with the cursor.
  void fit(size_t rows) {
    rows_ = rows;
    const size_t fixed = searchMode_ ? 2 : 1;
    showHelp_ = rows >= fixed + 2;
    const size_t used = fixed + (showHelp_ ? 1 : 0);
    const size_t room = rows > used ? rows - used : 1;
    window_ = static_cast<int>(std::clamp<size_t>(room, 1, static_cast<size_t>(std::max(1, list_.Size))));
    scroll();
  }

  // The drawing, each line at most `cells` cells wide: the search line
  // keeps the end of the text, where the typing goes, and the others
  // their start.
  std::vector<std::string> lines(size_t cells) const {
    auto cut = [cells](const std::string& line) { return std::string(leadingCells(line, cells)); };
    std::vector<std::string> out = {cut("? " + shownText(list_.Label))};
    if (showHelp_) out.push_back(cut(helpLine));
    if (searchMode_) {
      const std::string prompt = "Search: ";
      const size_t promptCells = textCells(prompt);
      out.push_back(cells <= promptCells ? cut(prompt)
                                         : prompt + std::string(trailingCells(shownText(search_), cells - promptCells)));
    }
    if (visible_.empty()) out.push_back(cut("  No results"));
    int end = std::min(static_cast<int>(visible_.size()), top_ + window_);
    for (int i = top_; i < end; ++i)
      out.push_back(cut((i == cursor_ ? "\u25b8 " : "  ") +
                        shownText(list_.Items[static_cast<size_t>(visible_[static_cast<size_t>(i)])])));
    if (out.size() > rows_) out.resize(rows_);
    return out;
  }

 private:
  bool keeps(int index) const {
    if (search_.empty()) return true;
    if (list_.Searcher) return list_.Searcher(search_, index);
    return contains(toLower(list_.Items[static_cast<size_t>(index)]), toLower(search_));
  }
  void refilter() {
    visible_.clear();
    for (int i = 0; i < static_cast<int>(list_.Items.size()); ++i)
      if (keeps(i)) visible_.push_back(i);
  }
  // Keeps the cursor in the window, and the window as full as the entries allow.
  void scroll() {
    if (cursor_ < top_) top_ = cursor_;
    if (cursor_ >= top_ + window_) top_ = cursor_ - window_ + 1;
    top_ = std::max(0, std::min(top_, static_cast<int>(visible_.size()) - window_));
  }

  const SelectList& list_;
  bool searchMode_;
  std::string search_;
  std::vector<int> visible_;
  int cursor_ = 0;
  int top_ = 0;
  int window_ = std::max(1, list_.Size);
  bool showHelp_ = true;
  size_t rows_ = std::string::npos;
};

// The room a drawing has on the terminal it is drawn on (the output's, which
// need not be the keyboard's), asked anew for every drawing (the terminal
// may have been resized): cells a line, and lines. Each line must stay on
// one row, or the next drawing, which goes up one row a line, leaves the
// rows a line wrapped to behind; one column is kept free, as a terminal that
// wraps when the last one is written would wrap the line, and one that
// waits would have the erase after the line clear its last character. The
// line feed after the last line takes a row too: a drawing as tall as the
// terminal would scroll its first line away, where no erase reaches it. An
// output that tells no size gets whole lines, all of them.
struct DrawingArea {
  size_t cells = std::string::npos;
  size_t rows = std::string::npos;
  bool operator==(const DrawingArea&) const = default;
};

DrawingArea drawingArea(const Writer& out) {
  winsize size{};
  DrawingArea area;
  if (out.fd() < 0 || ::ioctl(out.fd(), TIOCGWINSZ, &size) != 0) return area;
  if (size.ws_col > 0) area.cells = static_cast<size_t>(size.ws_col) - 1;
  if (size.ws_row > 0) area.rows = static_cast<size_t>(size.ws_row) - 1;
  return area;
}

// Redraws the list in place, over the previous drawing: each line clears
// the rest of its row, and what the previous drawing had below the new one
// is cleared after it. Every line it draws takes one row of the terminal it
// is drawn for; a terminal narrowed since has rewrapped the longer ones
// over more rows (as terminals that reflow their lines do), and the next
// drawing starts that much higher. The clearing never starts at the top of
// the screen, where some terminals (tmux) keep a copy of what a
// whole-screen clear removes in their scroll-back.
class Screen {
 public:
  explicit Screen(Writer& out) : out_(out) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void draw(const std::vector<std::string>& lines, const DrawingArea& area) {
    std::string text = home(area);
    for (const auto& line : lines) text += line + "\033[K\n";
    drawn_ = lines;
    drawnFor_ = area;
    (void)out_.write(text + "\033[J");
  }
  // The line that stays once the list is done, cut to the terminal's width
  // as every drawn line is.
  void finish(const std::string& line, const DrawingArea& area) {
    (void)out_.write(home(area) + std::string(leadingCells(line, area.cells)) + "\033[K\n\033[J");
    drawn_.clear();
  }
  // The last drawing is no longer where the cursor can reach it (the shell
  // wrote below it while the process was stopped): the next one starts anew.
  void forget() { drawn_.clear(); }
  // The room the last drawing was made for.
  const DrawingArea& drawnFor() const { return drawnFor_; }

 private:
  // To the start of the previous drawing's first row, on a terminal with
  // the room `area` has now.
  std::string home(const DrawingArea& area) const {
    size_t rows = 0;
    for (const auto& line : drawn_) rows += rowsTaken(line, area);
    if (rows == 0) return "\r";
    return format("\r\033[%dA", static_cast<int>(rows));
  }
  // The rows a line drawn on one row takes once the terminal is
  // `area.cells + 1` columns wide: a wide character that does not fit at a
  // row's end starts the next one.
  static size_t rowsTaken(std::string_view line, const DrawingArea& area) {
    if (area.cells == std::string::npos) return 1;
    const size_t columns = area.cells + 1;
    size_t rows = 1;
    for (std::string_view rest = line; textCells(rest) > columns; ++rows) {
      std::string_view row = leadingCells(rest, columns);
      if (row.empty()) break;  // a character wider than the terminal
      rest.remove_prefix(row.size());
    }
    return rows;
  }

  Writer& out_;
  std::vector<std::string> drawn_;
  DrawingArea drawnFor_;
};

Expected<int> selectOnTerminal(const Context& ctx, const SelectList& list, int fd, Writer& out) {
  Resumption resumed;
  TerminalSession terminal(fd, out, resumed);
  KeyReader keys(ctx, fd, resumed);
  SelectState state(list);
  Screen screen(out);
  const std::string label = shownText(list.Label);
  bool changed = true;
  for (;;) {
    if (resumed.take()) {
      screen.forget();
      changed = true;
    }
    // Drawn anew after every key, and when the terminal was resized.
    const DrawingArea area = drawingArea(out);
    if (changed || area != screen.drawnFor()) {
      state.fit(area.rows);
      screen.draw(state.lines(area.cells), area);
    }
    changed = true;
    std::string text;
    auto key = keys.next(&text);
    auto finish = [&](const std::string& line) { screen.finish(line, drawingArea(out)); };
    if (!key) {
      finish("\u2717 " + label);
      return key.error();
    }
    switch (*key) {
      case Key::Up: state.move(-1); break;
      case Key::Down: state.move(1); break;
      case Key::PageUp: state.move(-state.pageSize()); break;
      case Key::PageDown: state.move(state.pageSize()); break;
      case Key::ToggleSearch: state.toggleSearch(); break;
      case Key::Backspace:
        if (state.searchMode() && !state.search().empty()) {
          std::string s = state.search();
          size_t cut = s.size() - 1;
          while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
          s.resize(cut);
          state.setSearch(s);
        }
        break;
      case Key::Text:
        if (state.searchMode()) state.setSearch(state.search() + text);
        break;
      case Key::Enter:
        if (int chosen = state.chosen(); chosen >= 0) {
          finish("\u2714 " + label + ": " + shownText(list.Items[static_cast<size_t>(chosen)]));
          return chosen;
        }
        break;
      case Key::Interrupt:
        finish("\u2717 " + label);
        return selectInterrupted();
      case Key::EndOfInput:
        finish("\u2717 " + label);
        return selectEndOfInput();
      case Key::Idle: changed = false; break;
      case Key::Redraw:
      case Key::Ignored: break;
    }
  }
}

// One line; the end of input before any byte is selectEndOfInput().
Expected<std::string> readLine(const Context& ctx, int fd) {
  auto line = fs::readLineUnbuffered(ctx, fd);
  if (!line) return line.error();
  if (!*line) return selectEndOfInput();
  std::string text = std::move(**line);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

Expected<int> selectFromLine(const Context& ctx, const SelectList& list, int fd, Writer& out) {
  std::string text = "? " + shownText(list.Label) + "\n";
  for (const auto& item : list.Items) text += "  " + shownText(item) + "\n";
  text += "Search: ";
  (void)out.write(text);
  auto line = readLine(ctx, fd);
  if (!line) {
    (void)out.write("\n");
    return line.error();
  }
  (void)out.write(shownText(*line) + "\n");
  SelectState state(list);
  state.setSearch(*line);
  int chosen = state.chosen();
  if (chosen < 0) return errorf("no entry matches %q", *line);
  (void)out.write("\u2714 " + shownText(list.Label) + ": " + shownText(list.Items[static_cast<size_t>(chosen)]) + "\n");
  return chosen;
}

}  // namespace

Expected<int> runSelectList(const Context& ctx, const SelectList& list, int inputFd, Writer& out) {
  if (list.Items.empty()) return newError("select list has no entries");
  Expected<int> chosen = ::isatty(inputFd) ? selectOnTerminal(ctx, list, inputFd, out)
                                           : selectFromLine(ctx, list, inputFd, out);
  if (!chosen && ctx.done()) return signals::waitEndedError(ctx);
  return chosen;
}

}  // namespace tw
