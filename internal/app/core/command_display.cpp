/*
 * Renders argument lists as shell-readable text for next-action hints, and quotes a word only when
 * it holds a character from the special set.
 */
#include "app/core/command_display.h"

#include <string_view>

namespace tw {

std::string shellQuote(const std::string& value) {
  if (value.empty()) return "''";
  static constexpr std::string_view special = " \t\r\n\"'\\$`;|&<>(){}[]*?!#~";
  if (value.find_first_of(special) == std::string::npos) return value;
  std::string out = "'";
  for (char c : value) {
    // Example: it's becomes 'it'\''s': the quote closes, an escaped quote follows, and the quote
    // reopens.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string commandDisplay(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += shellQuote(args[i]);
  }
  return out;
}

}  // namespace tw
