// Starting threads. std::thread's constructor throws when the system cannot
// make one more thread (a process limit, no room for its stack), and an
// exception that leaves a thread's body ends the process. Every thread of
// the program starts here instead: the first becomes an error value for the
// caller, the second is caught at the top of the thread.
#pragma once

#include <functional>
#include <thread>

#include "platform/error.h"

namespace tw {

// Starts `body` on a new thread that the caller joins. An exception that
// escapes `body` ends the thread with a line on standard error, never the
// process; a body whose owner waits on it still needs its own guards
// (RAII) for what it signals on the way out.
Expected<std::thread> startThread(std::function<void()> body);

// The same for a thread nobody joins.
Error startDetachedThread(std::function<void()> body);

}  // namespace tw
