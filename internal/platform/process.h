// Running child programs: argument lists only (never a shell), an explicit or
// inherited environment, inherited, discarded, captured or copied streams,
// cancellation through a Context, and errors as values with the texts below.
//
// Errors:
//   - a name without '/' that is not on PATH: `exec: "NAME": executable file
//     not found in $PATH`, wrapping execNotFound();
//   - a child that exits non-zero: an ExitError with text "exit status N" and
//     exit code N; killed by a signal: "signal: " and the signal's
//     description ("signal: killed", "signal: terminated") and exit code -1;
//   - a cancelled or expired context kills the child (its process group when
//     newProcessGroup is set) and the run ends with that ExitError; a context
//     that has ended before the start starts nothing and gives ctx.err();
//   - an explicit path that cannot be started: "fork/exec PATH: " and the
//     system's errno text in lower case ("no such file or directory",
//     "permission denied", "exec format error"); a working directory that
//     does not exist: "chdir DIR: no such file or directory";
//   - a capture over its limit: "stdout: capture limit exceeded" (or
//     "stderr: ..."), wrapping captureLimitExceeded(); it wins over the
//     child's exit error, since the child was killed for it.
// The child gets every other descriptor closed. The dispositions a command
// needs (signals::setCommandDispositions: SIGPIPE ignored, SIGCHLD at its
// default) are set the first time a child is started; the child gets the
// default back for what they changed, and the signal mask the caller gave
// this process (what it blocked stays blocked, as env, nice and nohup pass
// it on). A child reaped by someone else fails its run with "wait: no child
// processes". A child that stops while run() waits for it (a stop signal,
// or its terminal's SIGTTIN or SIGTTOU) is reported once a stop on standard
// error, "tw-cli: NAME (pid N) is stopped by SIGSTOP; tw-cli waits until it
// continues", so that nothing waits on it in silence.
//
// The environment: for a key given more than once the last
// value wins, and a NUL byte is refused; an inherited environment run in
// another directory gets PWD set to that directory. newProcessGroup puts the
// child in a process group of its own (setpgid; same session, so it keeps the
// terminal). Such a group is no job of the terminal's foreground: a child
// that may use the terminal gets one only where there is no controlling
// terminal (hasControllingTerminal).
//
// When the context ends or a capture overflows, the child is killed; output
// that descendants still hold open is then read only as far as it is already
// there, so the run returns as soon as the child itself is gone. Otherwise the
// run waits for the end of both output streams before it returns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tw::proc {

// "executable file not found in $PATH"
Error execNotFound();
// "cannot run executable found relative to current directory": the lookup
// found the program only through a relative PATH element (such as "." or an
// empty element), which it refuses.
Error execDot();

class ExitError final : public ErrorNode {
 public:
  // `coreDumped` adds " (core dumped)" to a signal's text.
  ExitError(int code, int signal, bool coreDumped = false)
      : code_(code), signal_(signal), coreDumped_(coreDumped) {}
  std::string text() const override;
  std::optional<int> exitCode() const override { return code_; }
  int signal() const { return signal_; }

 private:
  int code_;    // -1 when the child ended by a signal
  int signal_;  // 0 when it exited
  bool coreDumped_;
};

struct Output {
  enum class Mode { Inherit, Null, Capture, ToWriter };
  Mode mode = Mode::Inherit;
  // ToWriter: every chunk is written here as it arrives, on the thread that
  // calls run(). A writer with a descriptor (fd() >= 0) is given to the child
  // directly. A writer's failure stops the copy and fails a run that otherwise
  // succeeded.
  Writer* writer = nullptr;
  size_t captureLimit = SIZE_MAX;  // Capture: bytes kept; more fail the run with captureLimitExceeded()
};

// "capture limit exceeded" (the run's error wraps it; the child is killed).
Error captureLimitExceeded();

struct Command {
  std::string name;               // looked up on the parent's PATH unless it holds '/'
  std::vector<std::string> args;  // the arguments after the name
  std::optional<std::vector<std::string>> env;  // KEY=VALUE list; nullopt inherits the parent's
  std::string dir;                              // working directory; empty: the parent's
  enum class Input { Inherit, Null, Data };
  Input input = Input::Inherit;
  std::string inputData;  // Input::Data
  Output out, err;
  bool newProcessGroup = false;  // the child leads its own group; cancellation kills the group
  // A wrapped program in the foreground (platform/signals.h): while it runs
  // the interrupt is left to it (or, with InterruptCancels, cancels the run
  // as for any other work), termination and hang-up are passed on to it.
  enum class Foreground { No, Yes, InterruptCancels };
  Foreground foreground = Foreground::No;
};

struct Result {
  std::string out, err;  // what Capture collected (also when the run failed)
};

// Runs to the end. The result is filled even when an error is returned.
Error run(const Context& ctx, const Command& cmd, Result* result = nullptr);

// Resolves `name` as the runner does (PATH of the parent unless it holds '/').
Expected<std::string> lookPath(const std::string& name);
// The same against a given PATH value.
Expected<std::string> lookPathIn(const std::string& name, const std::string& pathValue);

// A started child, for programs that outlive one call (services, watchdogs).
// Only Inherit, Null and ToWriter with a descriptor-backed writer work for
// its streams (anything else fails the start). Destroying a child
// that was not waited for kills it (its group with newProcessGroup) and reaps it.
// A Child is used from one thread at a time.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !waited_; }
  // Waits for the end or for the context; on the context's end the child is
  // NOT killed: the wait returns ctx.err().
  Error wait(const Context& ctx);
  // Non-blocking: true (and the exit error, if any, in *status) when it ended.
  bool tryWait(Error* status);
  // Sends `sig` to the child (its group with newProcessGroup).
  void signal(int sig);

 private:
  friend Expected<Child> start(const Command& cmd);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool group_ = false;
  bool waited_ = false;
  Error status_;
};

Expected<Child> start(const Command& cmd);

// Whether this process has a controlling terminal, whatever its standard
// streams are: a child that reads it (or writes it under `stty tostop`)
// from a process group of its own, which the terminal treats as a
// background job, would be stopped there.
bool hasControllingTerminal();

// The parent's environment as KEY=VALUE words, in its order.
std::vector<std::string> environment();

// The value of the variable `name` in this process's environment; empty when
// it is unset.
std::string getenvOrEmpty(const char* name);

}  // namespace tw::proc
