// The width of text on a terminal, in cells: two for East Asian wide and
// full-width characters (Chinese among them), none for combining marks,
// format characters and controls, one for every other rune and for each
// byte that is no valid UTF-8 (a terminal shows it as one replacement
// character).
#pragma once

#include <cstddef>
#include <string_view>

namespace tw {

int runeCells(char32_t rune);
size_t textCells(std::string_view text);

// The longest start of `text` that fits in `cells` cells. A rune is never
// split, and the marks that follow the last rune kept stay with it.
std::string_view leadingCells(std::string_view text, size_t cells);
// The longest end of `text` that fits in `cells` cells; it begins with a
// rune that takes a cell, never with a mark cut from its base.
std::string_view trailingCells(std::string_view text, size_t cells);

}  // namespace tw
