// The tool runner's platform on POSIX hosts.
#include "app/tools/tool_command.h"

namespace tw {

std::string realToolCommandRunner::Platform() const { return "linux"; }

}  // namespace tw
