// Running a child with its error output folded into the error in JSON mode.
#pragma once

#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/process.h"

namespace tw {

// Runs `cmd` to its end; only its standard error is set here. In text mode
// the child writes to the process's standard error; in JSON mode it is
// captured and, when the run fails with something captured, the error reads
// "<trimmed capture>: <error>" and wraps the child's error.
Error runToolProcess(const Context& ctx, proc::Command cmd);

// The same, with the child's standard output collected into *out (also when
// the run fails).
Error toolProcessOutput(const Context& ctx, proc::Command cmd, std::string* out);

// Folds captured error output into a child's error as runToolProcess does.
Error foldChildErrorOutput(const std::string& captured, Error err);

}  // namespace tw
