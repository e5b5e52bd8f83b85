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

// The text printers of the service commands. Their lines carry texts from
// outside the program (the service's answers, version files, configuration
// files, addresses), so the control characters in them are written escaped
// (terminalText): a text cannot retitle or clear the user's terminal. A failed
// write does not fail the command.
//
// sayLine writes `line` and a newline on cliOutput: the progress and result
// lines of the service commands; sayText writes `text` as it is laid out.
void sayLine(std::string_view line);
void sayText(std::string_view text);
// The same for another writer (the login, admin, health and warning lines).
void sayLineOn(Writer& w, std::string_view line);
void sayTextOn(Writer& w, std::string_view text);

}  // namespace tw
