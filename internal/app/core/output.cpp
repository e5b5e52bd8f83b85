#include "app/core/output.h"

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

void sayLine(std::string_view line) { (void)writeLine(*cliOutput, line); }

}  // namespace tw
