// Homebrew's local routing: the version gate that accelerated brew runs need
// (Homebrew 5 reads the process-local curl configuration).
#pragma once

#include <functional>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// Replaceable: the output of "brew --version" run with HOMEBREW_NO_AUTO_UPDATE=1.
extern std::function<Expected<std::string>(const Context& ctx)> readBrewVersionOutput;

// The brew row's version gate: a "Homebrew X.Y.Z" line with X >= 5.
Error ensureSupportedBrewVersion(const Context& ctx);

}  // namespace tw
