#include "platform/select_list.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

// The terminal for the life of the guard: raw input (no line editing, no
// echo, and Ctrl-C arrives as a byte instead of a signal) and the cursor
// hidden. Both are put back on every way out: when the guard goes, and
// before a signal ends the process while it lives.
class TerminalSession {
 public:
  TerminalSession(int fd, Writer& out) : fd_(fd), out_(out) {}
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

 private:
  void apply() {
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
  }
  void undo() {
    if (raw_) ::tcsetattr(fd_, TCSANOW, &saved_);
    (void)out_.write("\033[?25h");
  }

  int fd_;
  Writer& out_;
  termios saved_{};
  bool raw_ = false;
  signals::ScopedChange change_{fd_, [this] { apply(); }, [this] { undo(); }};
};

enum class Key { Up, Down, PageUp, PageDown, Enter, Backspace, ToggleSearch, Interrupt, EndOfInput, Text, Ignored };

// Turns the bytes of a raw terminal into keys. Every wait for a byte also
// ends when `ctx` does, with the context's error.
class KeyReader {
 public:
  KeyReader(const Context& ctx, int fd) : ctx_(ctx), fd_(fd), wake_(ctx.onCancel([this] { waker_.wake(); })) {}

  // The next key; for Key::Text, *text holds the character (one UTF-8 sequence).
  Expected<Key> next(std::string* text) {
    auto b = byte(-1);
    if (!b) return b.error();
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
      auto cont = byte(50);
      if (!cont) return cont.error();
      if (*cont < 0) break;
      text->push_back(static_cast<char>(*cont));
    }
    return utf8Valid(*text) ? Key::Text : Key::Ignored;
  }

 private:
  // An escape sequence: CSI or SS3 with arrows; anything else is ignored.
  Expected<Key> escape() {
    auto intro = byte(50);
    if (!intro) return intro.error();
    if (*intro != '[' && *intro != 'O') return Key::Ignored;
    for (;;) {
      auto b = byte(50);
      if (!b) return b.error();
      if (*b < 0) return Key::Ignored;
      if (*b >= 0x40 && *b <= 0x7e) {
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

  // One byte; -1 at the end of input or, with a wait limit in
  // milliseconds, when nothing arrives in time.
  Expected<int> byte(int waitMs) {
    if (pos_ == len_) {
      auto until = waitMs >= 0 ? std::optional(Clock::now() + std::chrono::milliseconds(waitMs)) : std::nullopt;
      for (;;) {
        auto ready = fs::waitReadable(ctx_, fd_, waker_, until);
        if (!ready) return ready.error();
        if (!*ready) return -1;
        if (!signals::awaitForeground(ctx_, fd_)) return ctx_.err();
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return fs::syscallError("read", errno);
        }
        if (n == 0) return -1;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        break;
      }
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  const Context& ctx_;
  int fd_;
  Waker waker_;
  Context::CancelHook wake_;
  char buf_[64];
  size_t pos_ = 0, len_ = 0;
};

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
  int pageSize() const { return std::max(1, list_.Size); }
  // The entry under the cursor, or -1 when the search hides every entry.
  int chosen() const { return visible_.empty() ? -1 : visible_[static_cast<size_t>(cursor_)]; }

  // The drawing, each line at most `cells` cells wide: the search line
  // keeps the end of the text, where the typing goes, and the others
  // their start.
  std::vector<std::string> lines(size_t cells) const {
    auto fit = [cells](const std::string& line) { return std::string(leadingCells(line, cells)); };
    std::vector<std::string> out = {fit("? " + list_.Label), fit(helpLine)};
    if (searchMode_) {
      const std::string prompt = "Search: ";
      const size_t promptCells = textCells(prompt);
      out.push_back(cells <= promptCells ? fit(prompt) : prompt + std::string(trailingCells(search_, cells - promptCells)));
    }
    if (visible_.empty()) out.push_back(fit("  No results"));
    int end = std::min(static_cast<int>(visible_.size()), top_ + pageSize());
    for (int i = top_; i < end; ++i)
      out.push_back(fit((i == cursor_ ? "\u25b8 " : "  ") + list_.Items[static_cast<size_t>(visible_[static_cast<size_t>(i)])]));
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
  void scroll() {
    if (cursor_ < top_) top_ = cursor_;
    if (cursor_ >= top_ + pageSize()) top_ = cursor_ - pageSize() + 1;
  }

  const SelectList& list_;
  bool searchMode_;
  std::string search_;
  std::vector<int> visible_;
  int cursor_ = 0;
  int top_ = 0;
};

// The cells a line of the drawing may take on the terminal `fd`, asked
// anew for every drawing (the terminal may have been resized). Each line
// must stay on one row, or the next drawing, which goes up one row a line,
// leaves the rows a line wrapped to behind; one column is kept free, as a
// terminal that wraps when the last one is written would wrap the line,
// and one that waits would have the erase after the line clear its last
// character. A terminal that tells no size gets whole lines.
size_t drawingCells(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::string::npos;
  return static_cast<size_t>(size.ws_col) - 1;
}

// Redraws the list in place: the previous drawing is erased first. Every
// line it draws takes one row.
class Screen {
 public:
  explicit Screen(Writer& out) : out_(out) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void draw(const std::vector<std::string>& lines) {
    std::string text = erase();
    for (const auto& line : lines) text += line + "\033[K\n";
    drawn_ = lines.size();
    (void)out_.write(text);
  }
  void finish(const std::string& line) {
    (void)out_.write(erase() + line + "\n");
    drawn_ = 0;
  }

 private:
  std::string erase() const {
    if (drawn_ == 0) return "\r";
    return format("\r\033[%dA\033[J", static_cast<int>(drawn_));
  }

  Writer& out_;
  size_t drawn_ = 0;
};

Expected<int> selectOnTerminal(const Context& ctx, const SelectList& list, int fd, Writer& out) {
  TerminalSession terminal(fd, out);
  KeyReader keys(ctx, fd);
  SelectState state(list);
  Screen screen(out);
  for (;;) {
    screen.draw(state.lines(drawingCells(fd)));
    std::string text;
    auto key = keys.next(&text);
    if (!key) {
      screen.finish("\u2717 " + list.Label);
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
          screen.finish("\u2714 " + list.Label + ": " + list.Items[static_cast<size_t>(chosen)]);
          return chosen;
        }
        break;
      case Key::Interrupt:
        screen.finish("\u2717 " + list.Label);
        return selectInterrupted();
      case Key::EndOfInput:
        screen.finish("\u2717 " + list.Label);
        return selectEndOfInput();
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
  std::string text = "? " + list.Label + "\n";
  for (const auto& item : list.Items) text += "  " + item + "\n";
  text += "Search: ";
  (void)out.write(text);
  auto line = readLine(ctx, fd);
  if (!line) {
    (void)out.write("\n");
    return line.error();
  }
  (void)out.write(*line + "\n");
  SelectState state(list);
  state.setSearch(*line);
  int chosen = state.chosen();
  if (chosen < 0) return errorf("no entry matches %q", *line);
  (void)out.write("\u2714 " + list.Label + ": " + list.Items[static_cast<size_t>(chosen)] + "\n");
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
