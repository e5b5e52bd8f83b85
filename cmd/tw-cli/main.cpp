#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/core/exit_code.h"
#include "app/frame/cli.h"
#include "app/scoop/runtime_watchdog.h"
#include "platform/exception_guard.h"
#include "platform/format.h"
#include "platform/io.h"
#include "platform/signals.h"
#include "platform/standard_descriptors.h"

namespace {

// The last guard: an exception that reaches it (whatever the guards below
// let through) is reported as an internal error, and the process fails
// with `failure` instead of aborting.
template <class Run>
int guarded(int failure, Run run) {
  try {
    return run();
  } catch (...) {
    tw::reportInternalError(std::current_exception());
    return failure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Everything runs under the last guard, even the first steps: an
  // allocation that fails anywhere in main is reported, never an abort.
  // The watchdog's entry fails with its own status.
  const bool watchdog = argc > 1 && std::strcmp(argv[1], "__runtime-watchdog") == 0;
  return guarded(watchdog ? 3 : 1, [&] {
    // First of all, before any descriptor is made, a closed standard stream
    // is opened on /dev/null, so that no pipe, file or socket of ours takes
    // its number (the signal facility's self-pipe as standard input, say).
    // Here, at the top of main, is early enough and is plainly in order: no
    // static initialiser of tw-cli makes a descriptor (the self-pipe is made
    // by signals::install() below, libcurl is set up on the first request),
    // and this covers the watchdog's entry as well as the commands'.
    if (tw::Error err = tw::openClosedStandardDescriptors()) {
      (void)tw::standardError().write("tw-cli: " + tw::terminalLine(err.text()) + "\n");
      return 1;
    }
    // Then, as for the descriptors, the signal dispositions a command needs,
    // whatever the caller left: a closed reader or a file size limit is a
    // write error to report, so the cleanup still runs, and a child's status
    // is there to be read (a SIGCHLD ignored by a service manager would let
    // the kernel reap it).
    tw::signals::setCommandDispositions();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (watchdog) return tw::RunRuntimeWatchdog(std::vector<std::string>(args.begin() + 1, args.end()));

    // Ctrl-C, termination and hang-up cancel the running command instead of
    // ending the process, so that its cleanups run.
    if (tw::Error err = tw::signals::install())
      (void)tw::standardError().write("tw-cli: warning: signal handling: " + err.text() + "\n");
    tw::Error err = tw::RunTWCLI(args);
    if (!err) return 0;
    // An error's text carries texts from outside (the service's answers,
    // files, addresses): it is written escaped as one line.
    if (!tw::ErrorAlreadyReported(err))
      (void)tw::standardError().write("tw-cli: " + tw::terminalLine(err.text()) + "\n");
    return tw::processExitStatus(err);
  });
}
