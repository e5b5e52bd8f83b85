#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/core/exit_code.h"
#include "app/frame/cli.h"
#include "app/scoop/runtime_watchdog.h"
#include "platform/format.h"
#include "platform/io.h"

int main(int argc, char** argv) {
  // A closed reader is a write error to report, not a reason to die; children
  // get the default action back when they start.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "__runtime-watchdog")
    return tw::RunRuntimeWatchdog(std::vector<std::string>(args.begin() + 1, args.end()));

  tw::Error err = tw::RunTWCLI(args);
  if (!err) return 0;
  // An error's text carries texts from outside (the service's answers,
  // files, addresses): their control characters are written escaped.
  if (!tw::ErrorAlreadyReported(err))
    (void)tw::standardError().write("tw-cli: " + tw::terminalText(err.text()) + "\n");
  return tw::processExitStatus(err);
}
