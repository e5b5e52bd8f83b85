// The options of a prepared `winget download` or `winget install` of one
// pinned package, and their parser.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tw {

// A prepared download or install of one pinned package.
struct wingetPreparationOptions {
  std::string action;        // "download" or "install"
  std::string id;            // --id
  std::string version;       // --version
  std::string architecture;  // --architecture: x64, x86 or arm64
  std::string destination;   // --download-directory; empty for an install
  // The package-selecting arguments every native download run receives.
  std::vector<std::string> selection;
  // All arguments in their order, the action first, with "--source winget"
  // appended when the user named no source: what the native install gets.
  std::vector<std::string> original;
};

// `args` are the words after "winget", the action first. The errors are
// plain; the front reports them as INVALID_ARGUMENT.
Expected<wingetPreparationOptions> parseWingetPreparation(const std::vector<std::string>& args);

}  // namespace tw
