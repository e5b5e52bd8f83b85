// The select list's key reader and drawing on a pseudo-terminal. The input:
// two bytes for the terminal's columns and rows, then the keys typed, then
// the entries, each after a NUL byte. Every drawing must keep to the
// terminal's width and leave no control character of the texts raw.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz_input.h"
#include "platform/display_width.h"
#include "platform/io.h"
#include "platform/select_list.h"
#include "platform/strings.h"

namespace {

// The pseudo-terminal the list reads its keys from and draws on (its size
// is asked there; what is drawn is collected, not written to it).
class FuzzTerminal final : public tw::Writer {
 public:
  FuzzTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~FuzzTerminal() override {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  void resize(unsigned short columns, unsigned short rows) const {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    (void)::ioctl(master_, TIOCSWINSZ, &size);
  }
  bool type(std::string_view keys) const { return ::write(master_, keys.data(), keys.size()) == ssize_t(keys.size()); }
  tw::Error write(std::string_view data) override {
    drawn_.append(data);
    return tw::Error();
  }
  int fd() const override { return slave_; }
  const std::string& drawn() const { return drawn_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string drawn_;
};

// No control character but the line ends and the list's own sequences.
void checkDrawing(const std::string& drawn, size_t columns) {
  for (const std::string& piece : tw::split(drawn, "\n")) {
    std::string row;
    for (size_t i = 0; i < piece.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(piece[i]);
      if (c == '\033') {
        if (i + 1 >= piece.size() || piece[i + 1] != '[') std::abort();
        for (i += 2; i < piece.size() && !(piece[i] >= 0x40 && piece[i] <= 0x7e); ++i) {
        }
        continue;
      }
      if (c == '\r') {
        row.clear();
        continue;
      }
      if (c < 0x20 || c == 0x7f) std::abort();
      row += piece[i];
    }
    if (tw::textCells(row) >= columns) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw;
  if (size < 2) return 0;
  const unsigned short columns = static_cast<unsigned short>(2 + data[0] % 120);
  const unsigned short rows = static_cast<unsigned short>(1 + data[1] % 30);
  std::vector<std::string> words = fuzz::words(fuzz::text(data + 2, size - 2));
  std::string keys = words[0].substr(0, 2048) + "\x04";  // Ctrl-D ends what no Enter ends
  SelectList list;
  list.Label = "pick";
  list.Items.assign(words.begin() + 1, words.end());
  if (list.Items.empty()) list.Items.push_back("only");
  if (list.Items.size() > 64) list.Items.resize(64);
  list.Size = 5;
  list.StartInSearchMode = true;
  FuzzTerminal terminal;
  if (!terminal.ok()) return 0;
  termios raw{};
  ::tcgetattr(terminal.fd(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(terminal.fd(), TCSANOW, &raw);
  terminal.resize(columns, rows);
  if (!terminal.type(keys)) return 0;
  (void)runSelectList(Context::background(), list, terminal.fd(), terminal);
  checkDrawing(terminal.drawn(), columns);
  return 0;
}
