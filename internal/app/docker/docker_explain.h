// The offline plan of a Docker command (`tw-cli --explain docker ...`): what
// the front end would do, without running Docker or asking the service.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tw {

// Writes the plan with writeToolExplanation. A reference that planImage
// rejects fails with INVALID_ARGUMENT and writes nothing.
Error explainDockerCommand(const std::vector<std::string>& args, bool jsonOutput, bool strict);

}  // namespace tw
