// Message formatting: the verbs the system's message texts use.
//
//   %s %v   plain text of a value (an Error gives its text, a bool true/false)
//   %q      a text in double quotes, escaped as quote() below does
//   %d      a decimal integer;  %x lower-case hex of an integer or text
//   %t      true or false
//   %f %g   floating point (precision as in printf: %.1f)
//   %w      the text of an Error; errorf keeps the first %w operand as cause
//   %%      a percent sign
// Width and the '-' and '0' flags work as in printf for every verb.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace tw {

class FmtArg {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error,
                             std::vector<std::string>>;

  FmtArg(const char* s) : v_(std::string(s ? s : "")) {}
  FmtArg(std::string s) : v_(std::move(s)) {}
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(int i) : v_(static_cast<std::int64_t>(i)) {}
  FmtArg(long i) : v_(static_cast<std::int64_t>(i)) {}
  FmtArg(long long i) : v_(static_cast<std::int64_t>(i)) {}
  FmtArg(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  FmtArg(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
  FmtArg(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(Error e) : v_(std::move(e)) {}
  FmtArg(std::vector<std::string> list) : v_(std::move(list)) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string formatArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... Args>
std::string format(std::string_view fmt, Args&&... args) {
  return formatArgs(fmt, std::vector<FmtArg>{FmtArg(std::forward<Args>(args))...});
}

// An error with the text of format(...) and the first %w operand as cause.
Error errorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... Args>
Error errorf(std::string_view fmt, Args&&... args) {
  return errorfArgs(fmt, std::vector<FmtArg>{FmtArg(std::forward<Args>(args))...});
}

// `text` in double quotes: \a \b \f \n \r \t \v, \\ and \" escaped by letter;
// other non-printable characters as \xNN (below U+0080), \uNNNN or
// \UNNNNNNNN; each byte of invalid UTF-8 as \xNN; printable non-ASCII
// characters (Chinese among them) kept as they are.
std::string quote(std::string_view text);

// `line` as one line on a terminal: every character quote() escapes is
// escaped the same way (a line feed as \n, a carriage return as \r, the
// escape character as \x1b, a bell as \a, invalid UTF-8 as \xNN), so that
// neither a control sequence nor a line of its own reaches the terminal
// from a text in it; tabs, backslashes and double quotes stay as they are,
// and so do printable characters. No quotes are added. For every line that
// carries text from outside the program: the printer adds the line end.
std::string terminalLine(std::string_view line);
// Appends terminalLine(line) and a line feed to `out`.
void appendTerminalLine(std::string& out, std::string_view line);

}  // namespace tw
