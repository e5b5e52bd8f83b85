/*
 * Returns the two words "tw-cli" and "help" as the recovery command, whatever args hold.
 */
#include "app/cli_help.h"

namespace tw {

std::vector<std::string> recoveryHelpCommand(const std::vector<std::string>& args) { return {"tw-cli", "help"}; }

}  // namespace tw
