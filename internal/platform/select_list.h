// A select list on the terminal: the user picks one entry of a list with the
// arrow keys, or narrows the list by typing a search text first.
//
// On a terminal the input is put in raw mode and the cursor hidden for the
// call (both restored on every way out, a signal that ends the process
// included). Keys: up/down move the cursor, left/right move a page,
// Enter picks the entry under the cursor, "/" switches search mode on and
// off (off clears the text), Backspace deletes the last typed character,
// Ctrl-C fails with selectInterrupted() and Ctrl-D or the end of input with
// selectEndOfInput(). In search mode every other printable character is
// added to the search text, and only the entries the searcher keeps are
// shown. Each line drawn is cut to the terminal's width in display cells
// (a Chinese character takes two; the search line keeps the end of its
// text), so a redraw replaces the last drawing row for row.
//
// When the input is not a terminal, one line is read as the search text
// (byte by byte, so that later readers find the rest) and the first entry it
// leaves visible is picked; a line that leaves none fails, and so does the
// end of input before a line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tw {

struct SelectList {
  std::string Label;
  std::vector<std::string> Items;
  int Size = 5;  // entries shown at once
  int CursorPos = 0;
  bool StartInSearchMode = false;
  // (typed text, entry position) -> whether the entry stays visible. An
  // empty searcher keeps the entries that contain the text, ignoring case.
  std::function<bool(const std::string&, int)> Searcher;
};

Error selectInterrupted();  // "^C"
Error selectEndOfInput();   // "^D"

// The position of the chosen entry in Items. Every wait for input also ends
// when `ctx` does: with the signal's error when a signal cancelled the
// command (signals::waitEndedError), else with the context's.
Expected<int> runSelectList(const Context& ctx, const SelectList& list, int inputFd, Writer& out);

}  // namespace tw
