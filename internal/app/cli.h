// The command-line frame: the process-wide output state, RunTWCLI and the
// dispatcher.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace tw {

// Process-wide output state. Set at start-up; RunTWCLI switches cliJSONMode,
// readinessOutput and dockerDiagnostics for one command and restores them.
extern Writer* cliOutput;          // results, help, JSON documents
extern Writer* cliErrorOutput;     // JSON errors, deprecation warnings
extern Writer* readinessOutput;    // readiness lines (discarded in JSON mode)
extern Writer* dockerDiagnostics;  // Docker front end lines (discarded in JSON mode)
extern Writer* healthStatusOutput; // health progress and status lines
extern Writer* loginOutput;        // the auth commands
extern Writer* adminOutput;
extern Writer* adminErrorOutput;
extern bool cliJSONMode;

struct globalCLIOptions {
  bool strict = false;
  bool verbose = false;
  bool explain = false;
  bool json = false;
};

// The download engine's command line, replaceable: (arguments, stdout, stderr) -> exit code.
using DownloadCLIFunc = std::function<int(const std::vector<std::string>&, Writer&, Writer&)>;
extern DownloadCLIFunc runDownloadCLI;

// Runs one command; `args` are the process arguments without the program name.
Error RunTWCLI(const std::vector<std::string>& args);

bool commandRequestsJSON(const std::vector<std::string>& args);

Error dispatchTWCLI(const std::vector<std::string>& args, const globalCLIOptions& options, bool jsonOutput);

}  // namespace tw
