// A select list on the terminal: the user picks one entry of a list with the
// arrow keys, or narrows the list by typing a search text first.
//
// On a terminal the input is put in raw mode and the cursor hidden for the
// call (both restored on every way out, a signal that ends the process
// included). A stop from outside (SIGTSTP) restores them before the process
// stops; once it is continued in the foreground (`fg`) they are set again
// and the list is drawn anew below what the shell wrote meanwhile. Keys:
// up/down move the cursor, left/right move a page, Enter picks the entry
// under the cursor, "/" switches search mode on and off (off clears the
// text), Backspace deletes the last typed character, Ctrl-C fails with
// selectInterrupted() and Ctrl-D or the end of input with
// selectEndOfInput(). In search mode every other printable character is
// added to the search text, and only the entries the searcher keeps are
// shown. A byte that cannot continue the key before it (a stray UTF-8 lead
// byte, a lone Escape) begins the next key instead of being lost to it.
//
// The drawing fits the terminal it is drawn on (`out`'s, which need not be
// the keyboard's): each line is cut to its width in display cells (a
// Chinese character takes two; the search line keeps the end of its text),
// and the drawing keeps to its rows, so a redraw replaces the last drawing
// row for row. On a short terminal the window of entries shrinks and
// scrolls with the cursor, and the help line goes before the label or the
// search line would. Tabs, control characters and invalid UTF-8 in the
// texts are shown escaped ("\t", "\x1b"), never written raw.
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
