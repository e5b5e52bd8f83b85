// The clients of the npm registry protocol other than npm itself (pnpm, yarn,
// bun, and npx through its own adapter): their profile rows and the test of
// whether a command line is a network operation that may be routed.
#pragma once

#include <string>
#include <vector>

#include "app/tools/tool_profiles.h"

namespace tw {

// The row of an npm-compatible client: `tool` runs itself, needs the npm
// gateway capabilities, routes by jsPackageCommandNeedsGateway, and points
// each of `registryVariables` at the npm gateway when routed.
toolProfile npmCompatibleProfile(const std::string& tool, const std::vector<std::string>& registryVariables);

// Whether a pnpm, yarn or bun command line (tool word in `tool`) is a network
// operation: no "--offline" or "--registry" option anywhere, and a command
// word among the install-like commands; a bare pnpm or yarn installs.
bool jsPackageCommandNeedsGateway(const std::string& tool, const std::vector<std::string>& args);

}  // namespace tw
