// The prepared operation is not part of this build yet: its options are
// parsed and checked by the front, and running it reports that it is not
// available.
#include "app/frame/cli_failure.h"
#include "app/winget/winget_command.h"

namespace tw {

Error runWingetPreparation(const wingetPreparationOptions& options, bool) {
  return cliError("OPERATION_FAILED", "tw-cli winget " + options.action + " is not available in this build");
}

}  // namespace tw
