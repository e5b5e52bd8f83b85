/*
 * Defines the shared writers and the JSON-mode flag, which stays off until a command switches it,
 * along with the line printers. Each writer starts on standard output or standard error.
 */
#include "app/core/output.h"

#include "platform/format.h"

namespace tw {

Writer* cliOutput = &standardOutput();
Writer* cliErrorOutput = &standardError();
Writer* readinessOutput = &standardError();
Writer* dockerDiagnostics = &standardError();
Writer* healthStatusOutput = &standardError();
Writer* loginOutput = &standardOutput();
Writer* adminOutput = &standardOutput();
Writer* adminErrorOutput = &standardError();
bool cliJSONMode = false;

void sayLineOn(Writer& w, std::string_view line) { (void)w.write(terminalLine(line) + "\n"); }
void sayLine(std::string_view line) { sayLineOn(*cliOutput, line); }

}  // namespace tw
