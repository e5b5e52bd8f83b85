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

// The line printers of the service commands. Their lines carry texts from
// outside the program (the service's answers, version files, configuration
// files, addresses), so each line is written escaped as a whole
// (terminalLine): a text cannot retitle or clear the user's terminal, nor
// end the line and start one of its own. A failed write does not fail the
// command.
//
// sayLine writes `line` and a newline on cliOutput: the progress and result
// lines of the service commands.
void sayLine(std::string_view line);
// The same for another writer (the login, admin, health and warning lines).
void sayLineOn(Writer& w, std::string_view line);

}  // namespace tw
