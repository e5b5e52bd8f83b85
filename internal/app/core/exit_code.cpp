/*
 * Turns an error chain into exit codes.
 */
#include "app/core/exit_code.h"

namespace tw {

int ExitCode(const Error& err) {
  if (!err) return 0;
  auto code = findExitCode(err);
  if (code && *code >= 0) return *code;
  return 1;
}

bool ErrorAlreadyReported(const Error& err) { return findAlreadyReported(err).value_or(false); }

int processExitStatus(const Error& err) {
  if (!err) return 0;
  int code = ExitCode(err);
  // A code of 256 or 512 would reach the system as 0, so it becomes 1.
  if (code % 256 == 0) return 1;
  return code;
}

}  // namespace tw
