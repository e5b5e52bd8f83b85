// The runner's errors and texts, shared by every host.
#include "platform/process.h"

#include "platform/format.h"

namespace tw::proc {

Error execNotFound() {
  static const Error e = newError("executable file not found in $PATH");
  return e;
}

Error captureLimitExceeded() {
  static const Error e = newError("capture limit exceeded");
  return e;
}

namespace {

// The descriptions of the Linux signals, by number; a number
// beyond the table reads "signal N".
std::string signalName(int sig) {
  // Indexed by signal number; slot 0 is empty because no signal has number 0.
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int count = static_cast<int>(sizeof(names) / sizeof(names[0]));
  // With 32 entries only 1 to 31 are named: 9 reads "killed", while 64 or 0 reads "signal 64" or
  // "signal 0".
  if (sig > 0 && sig < count) return names[sig];
  return format("signal %d", sig);
}

}  // namespace

std::string ExitError::text() const {
  // A nonzero signal wins over the code: ExitError(-1, 15) reads "signal: terminated", and
  // ExitError(2, 0) reads "exit status 2".
  std::string text = signal_ != 0 ? "signal: " + signalName(signal_) : format("exit status %d", code_);
  // The suffix follows either form, for example "signal: aborted (core dumped)".
  if (coreDumped_) text += " (core dumped)";
  return text;
}

}  // namespace tw::proc
