// The process-wide handling of interrupt (Ctrl-C), termination and hang-up.
//
// install() turns the three into notifications: the handler does nothing
// but hand the signal to a watcher, which decides here what it means.
//
//   - While a command runs (a CommandScope lives), the first signal cancels
//     the command's context; its cleanups then run on the normal return path,
//     once and to the end: a signal after that changes nothing, and neither
//     does one after the command while its frame ends with the status of the
//     signal that ended it.
//   - While a wrapped program runs in the foreground (a ForegroundChild
//     lives), the interrupt is the child's: the terminal delivers it to the
//     child as well, and this process neither dies of it nor stops anything
//     (unless the child was started with Interrupt::Cancels). Termination and
//     hang-up are passed on to the child (its process group when it leads
//     one), and so is the interrupt when the child leads a group of its own,
//     which the terminal's interrupt does not reach. When the child has
//     ended, a signal seen meanwhile cancels the command's context, so no
//     further work starts.
//   - Outside a command a signal ends the process as it would without
//     handlers.
//
// A command stopped by job control (SIGTSTP, SIGSTOP, a background use of
// its terminal) ends on a signal sent while it was stopped once it is
// continued: the waits of this facility and of the terminal's users
// (awaitForeground) do not stop it again.
//
// Before a signal ends the process at once, the watcher undoes every
// ScopedChange that lives, so that what the process changed outside itself
// (a terminal in raw mode, a hidden cursor) is put back first.
//
// Job control: a stop from outside (SIGTSTP) has the watcher undo every
// ScopedChange that lives and then stop the process as the signal would;
// each time the process is continued (SIGCONT) every change that lives is
// applied again, so a program stopped at a menu leaves the shell's terminal
// as it was, and finds its own again after `fg`.
//
// A signal that was ignored when the process started stays ignored.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace tw::signals {

enum class Kind { None, Interrupt, Terminate, HangUp };

// Installs the handlers and starts the watcher; called once by main.
Error install();

// The dispositions every command needs, whatever the caller left: SIGPIPE
// and SIGXFSZ ignored, so a closed reader or a file size limit is a write
// error to report rather than the end; SIGCHLD at its default, so that a
// child's status is there to be waited for (ignored, the kernel would reap
// it and a failing child would read as success). main sets them first; the
// process layer before its first child, for code run in process. Once.
void setCommandDispositions();
// Adds to `set` each signal whose disposition setCommandDispositions()
// changed from an inherited default: a child gets its default back. What
// the caller chose itself (SIGPIPE ignored, say) reaches the child as given.
void addChangedDispositions(sigset_t* set);
// The signal mask the caller gave this process, as setCommandDispositions()
// found it on the calling thread, for a child to get in turn.
void callerSignalMask(sigset_t* set);

// "SIGINT", "SIGTERM", "SIGHUP".
std::string name(Kind kind);
// The shell's status for a process ended by the signal: 130, 143, 129.
int exitStatus(Kind kind);
// The error a read or wait reports when the signal ended it: "interrupt",
// "terminated" or "hangup"; isSignalError finds one in a wrapping chain.
Error signalError(Kind kind);
bool isSignalError(const Error& err);
// The error of a wait that ended because `ctx` did: the signal's error when
// a signal cancelled the running command, else the context's own.
Error waitEndedError(const Context& ctx);

// The first signal the current command received (None when none).
Kind received();
// Whether that signal cancelled work of this program's own, rather than
// being left to or passed on to a foreground child.
bool cancelledOwnWork();

// The running command: `ctx` is its context, `cancel` ends it. One at a time.
class CommandScope {
 public:
  CommandScope(Context ctx, std::function<void()> cancel);
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;
};

// The running command's context, for operations reached without one (the
// line prompt); the background context outside a command.
Context commandContext();
// The context that writes to the process's own streams wait under: the
// running command's; after a command that a signal reached, one that has
// ended, so that its last lines are written where there is room and never
// waited for; the background context before any command.
Context streamContext();

// A wrapped program running in the foreground. One at a time; a second one
// while one lives is not tracked. Made before the child is started: a signal
// that comes before started() is decided once the child is known.
class ForegroundChild {
 public:
  enum class Interrupt { LeftToChild, Cancels };
  explicit ForegroundChild(Interrupt interrupt);
  // The child is running (`group`: it leads a process group of its own).
  void started(pid_t pid, bool group);
  ~ForegroundChild();
  ForegroundChild(const ForegroundChild&) = delete;
  ForegroundChild& operator=(const ForegroundChild&) = delete;

 private:
  bool tracked_ = false;
  std::unique_lock<std::mutex> starting_;
};

// Waits until this process may use the terminal `fd`: at once when `fd` is
// no terminal, this process is in its foreground or SIGTTOU is ignored. In
// the background it stops as the kernel stops a job that touches its
// terminal (SIGTTOU to its process group) and looks again once continued.
// False when `ctx` ended first: a signal sent to the stopped command ends
// the wait once the command is continued, where the kernel's own stop would
// come back at every retry of the call.
bool awaitForeground(const Context& ctx, int fd);

// Waits until a write to the terminal `fd` would not stop this process: at
// once when the kernel lets it write (`fd` is no terminal of this process,
// it is in the terminal's foreground, `stty tostop` is off, SIGTTOU is
// ignored or blocked). In the background under tostop it stops as the
// kernel stops such a writer and looks again once continued, so that a
// signal sent while it was stopped ends the wait, where a write the kernel
// stopped would be restarted and stopped again. False when `ctx` ended
// first: nothing is written then. A job that stop signals do not stop (an
// orphaned one) is not waited for: the kernel refuses its write (EIO).
bool awaitTerminalWrite(const Context& ctx, int fd);
// Whether a write to the terminal `fd` would go through now, without a wait.
bool mayWriteTerminalNow(int fd);
// write(2) to the terminal `fd` after awaitTerminalWrite: with SIGTTOU
// blocked on this thread while this process may write there, so the kernel
// never stops it inside the write; else as it is, for the kernel to refuse.
ssize_t writeTerminal(int fd, const char* data, size_t size);

// A change to something outside the process (a terminal's modes, its
// cursor) that is undone on every way out: `apply` runs once the process
// may use `terminal` (awaitForeground under the command's context; when
// that ends first, nothing is applied nor undone), `undo` when the guard
// goes or, when a signal ends the process first, on the watcher's thread
// just before the end. Around a stop the watcher also undoes the change
// before the process stops and applies it again each time the process is
// continued; a continue after a stop that no handler saw (SIGSTOP) undoes
// it and applies it again, as the shell has had the terminal meanwhile.
// So both may run more than once: `apply` does nothing while
// the change is in place (and may leave it out when it cannot be made now,
// a terminal in another job's hands), `undo` nothing while it is not. All
// run under one lock with every other guard's, so none races the end: a
// guard made while the process is ending waits for the end without
// applying anything. They run with the terminal's stop signals blocked, so
// none stops the process (a terminal put back from the background is put
// back at once). They must be quick and take no lock the interrupted work
// may hold (system calls such as tcsetattr and write are right).
class ScopedChange {
 public:
  ScopedChange(int terminal, std::function<void()> apply, std::function<void()> undo);
  ~ScopedChange();
  ScopedChange(const ScopedChange&) = delete;
  ScopedChange& operator=(const ScopedChange&) = delete;

 private:
  std::function<void()> apply_;
  std::function<void()> undo_;
  bool applied_ = false;
};

namespace detail {

// The decision for one received signal; the platform's watcher calls it.
void deliver(Kind kind);
// Called by the platform's handler for every signal it hands on (it only
// counts, so it is safe there): the end of a foreground child waits until
// the watcher has decided every signal raised before it.
void noteRaised();

// Job control, called by the platform's watcher: a stop from outside
// (undo every change, stopProcess, then as continued), and a continue
// (apply every change again).
void stopRequested();
void continued();

// The platform's side: pass a signal on to a child (or its group), end
// this process at once as the signal would have, and stop it as a stop
// from outside would (returning once it is continued).
void forward(pid_t pid, bool group, Kind kind);
[[noreturn]] void endProcess(Kind kind);
void stopProcess();
// Whether the process may use terminal `fd` now (see awaitForeground), and
// the stop of its process group that the kernel would make instead.
bool mayUseTerminal(int fd);
void stopForTerminal();
// Whether a write to terminal `fd` would not stop the process now: it may
// use the terminal, or the terminal lets background jobs write (no TOSTOP).
bool mayWriteTerminal(int fd);
// How many times the process was continued (SIGCONT) so far.
unsigned continuesSeen();
// SIGTTOU and SIGTTIN blocked on the calling thread while it lives.
class TerminalStopsBlocked {
 public:
  TerminalStopsBlocked();
  ~TerminalStopsBlocked();
  TerminalStopsBlocked(const TerminalStopsBlocked&) = delete;
  TerminalStopsBlocked& operator=(const TerminalStopsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace detail

}  // namespace tw::signals
