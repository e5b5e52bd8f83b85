// Entry points whose subsystems are not part of this build yet. Each parses
// the flags its command declares (the catalog lists them) and then reports
// that the command is not available; none of them reports success.
#include "app/frame/cli.h"
#include "app/frame/cli_failure.h"
#include "app/frame/cli_handlers.h"
#include "app/frame/error_codes.h"

namespace tw {
namespace {

Error notAvailable(const std::string& what) {
  return cliError(errorcode::operationFailed, what + " is not available in this build");
}

}  // namespace

Error runWingetCommand(const std::vector<std::string>&, bool, bool) { return notAvailable("tw-cli winget"); }

}  // namespace tw
