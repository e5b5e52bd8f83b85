// The process-wide output state every command writes through. Set at
// start-up; RunTWCLI switches cliJSONMode, readinessOutput and
// dockerDiagnostics for one command and restores them.
#pragma once

#include <string_view>

#include "platform/io.h"

namespace tw {

extern Writer* cliOutput;          // results, help, JSON documents
extern Writer* cliErrorOutput;     // JSON errors, deprecation warnings
extern Writer* readinessOutput;    // readiness lines (discarded in JSON mode)
extern Writer* dockerDiagnostics;  // Docker front end lines (discarded in JSON mode)
extern Writer* healthStatusOutput; // health progress and status lines
extern Writer* loginOutput;        // the auth commands
extern Writer* adminOutput;
extern Writer* adminErrorOutput;
extern bool cliJSONMode;

// Writes `line` and a newline on cliOutput: the progress and result lines of
// the service commands. A failed write does not fail the command.
void sayLine(std::string_view line);

}  // namespace tw
