// The command-line frame, the top of the program: RunTWCLI, the JSON-mode
// decision and the dispatcher, which reads the command table.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/io.h"

#include "app/core/cli_flags.h"
#include "app/core/output.h"
#include "app/core/program_version.h"

namespace tw {

struct globalCLIOptions {
  bool strict = false;
  bool verbose = false;
  bool explain = false;
  bool json = false;
};

// What the download engine's command line ends with: its exit code, the
// error of the download's result ("" when none ran or it succeeded), and
// whether its output was the standard error it was given (-q -O
// /dev/stderr), where nothing more may then be written.
struct downloadCLIResult {
  int code = 0;
  std::string error;
  bool outputIntoErrorStream = false;
};

// The download engine's command line, replaceable: (context, arguments, stdout, stderr) -> its end.
using DownloadCLIFunc =
    std::function<downloadCLIResult(const Context&, const std::vector<std::string>&, Writer&, Writer&)>;
extern DownloadCLIFunc runDownloadCLI;

// The deprecated command words and their rewrites.
struct compatibilityCommandDescriptor {
  std::string Name;
  std::string Replacement;
  std::string Status;
  std::string ReplacementUsage;
  bool preserveLegacy = false;
  bool dropVerboseFlags = false;
};
const std::vector<compatibilityCommandDescriptor>& compatibilityCommandCatalog();
std::vector<std::string> resolveCompatibilityCommand(const std::vector<std::string>& args,
                                                     const compatibilityCommandDescriptor** matched);

// Runs one command; `args` are the process arguments without the program name.
Error RunTWCLI(const std::vector<std::string>& args);

// Whether the words ask for JSON with a "--json" of the command's own: after
// a help word anywhere, after a command whose rows take their own "--json"
// among its arguments before "--" (not as a flag's value).
bool commandRequestsJSON(const std::vector<std::string>& args);

// Runs the handler of the first word's row.
Error dispatchTWCLI(const std::vector<std::string>& args, const globalCLIOptions& options, bool jsonOutput);

}  // namespace tw
