/*
 * Measures and cuts text by terminal cells. Each rune is decoded from UTF-8 and given 0, 1 or 2
 * cells by lookup in sorted range tables. placedRunes lists every rune's byte offset and width,
 * which the three text functions share: textCells sums the widths, leadingCells stops before the
 * first rune that would overflow, and trailingCells grows back from the end.
 */
#include "platform/display_width.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/utf8.h"

namespace tw {
namespace {

struct CellRange {
  char32_t lo, hi;
};

#include "platform/unicode_width_table.inc"

template <size_t N>
bool inCellRanges(const CellRange (&ranges)[N], char32_t r) {
  // The first range whose lo exceeds r; only the range before it can hold r, so the tables must be
  // sorted by lo and not overlap.
  auto after = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                                [](char32_t rune, const CellRange& range) { return rune < range.lo; });
  return after != std::begin(ranges) && r <= std::prev(after)->hi;
}

// The runes of `text` in order: where each begins and the cells it takes.
struct PlacedRune {
  size_t offset;
  int cells;
};

std::vector<PlacedRune> placedRunes(std::string_view text) {
  std::vector<PlacedRune> out;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t size;
    bool valid = utf8Decode(text.substr(i), r, size);
    out.push_back({i, valid ? runeCells(r) : 1});
    i += size;
  }
  return out;
}

}  // namespace

int runeCells(char32_t r) {
  // C0 and C1 control codes take no cell.
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (inCellRanges(kZeroCellRanges, r)) return 0;
  return inCellRanges(kTwoCellRanges, r) ? 2 : 1;
}

size_t textCells(std::string_view text) {
  size_t cells = 0;
  for (const PlacedRune& rune : placedRunes(text)) cells += static_cast<size_t>(rune.cells);
  return cells;
}

std::string_view leadingCells(std::string_view text, size_t cells) {
  size_t used = 0;
  for (const PlacedRune& rune : placedRunes(text)) {
    used += static_cast<size_t>(rune.cells);
    // Zero-cell marks after the last kept rune leave used unchanged, so they stay; with cells 3,
    // "a中b" gives a 1, 中 3, b 4 > 3, so "a中".
    if (used > cells) return text.substr(0, rune.offset);
  }
  return text;
}

std::string_view trailingCells(std::string_view text, size_t cells) {
  const std::vector<PlacedRune> runes = placedRunes(text);
  size_t start = runes.size(), used = 0;
  while (start > 0 && used + static_cast<size_t>(runes[start - 1].cells) <= cells) {
    --start;
    used += static_cast<size_t>(runes[start].cells);
  }
  while (start < runes.size() && runes[start].cells == 0) ++start;
  return start == runes.size() ? std::string_view() : text.substr(runes[start].offset);
}

}  // namespace tw
