/*
 * Sets the start-up targets of the process-wide writers: results, login and admin output go to
 * standard output, and errors and diagnostics go to standard error.
 */
#include "app/cli.h"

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

}  // namespace tw
