// The quoting of displayed command lines.
#pragma once

#include <string>
#include <vector>

namespace tw {

// One word quoted for a POSIX-style shell only where needed: '' for an empty
// word, unchanged without special characters, else in single quotes with each
// inner quote written '\''.
std::string shellQuote(const std::string& value);

// Every word through shellQuote, joined by single blanks.
std::string commandDisplay(const std::vector<std::string>& args);

}  // namespace tw
