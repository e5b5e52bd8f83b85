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

void sayTextOn(Writer& w, std::string_view text) { (void)w.write(terminalText(text)); }
void sayLineOn(Writer& w, std::string_view line) { sayTextOn(w, std::string(line) + "\n"); }
void sayLine(std::string_view line) { sayLineOn(*cliOutput, line); }
void sayText(std::string_view text) { sayTextOn(*cliOutput, text); }

}  // namespace tw
