// How an error decides the process's exit code.
#pragma once

#include "platform/error.h"

namespace tw {

// 0 for no error; the first exit code in the chain when it is 0 or more;
// otherwise 1.
int ExitCode(const Error& err);

// The first "already reported" marker in the chain; false when there is none.
bool ErrorAlreadyReported(const Error& err);

// The status the process ends with for a command's error: ExitCode, except
// that a failure never ends the process with status 0 (0 itself, or a
// multiple of 256 that the system would truncate to 0) and then gives 1.
int processExitStatus(const Error& err);

}  // namespace tw
