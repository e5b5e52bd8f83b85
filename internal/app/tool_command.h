// One child command of the tool pipeline (also built by the Scoop and WinGet
// workflows), and how its environment is formed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tw {

struct toolCommand {
  std::string Name;                               // program, looked up on PATH; may be a path
  std::vector<std::string> Args;                  // passed as a list, never through a shell
  std::map<std::string, std::string> Environment; // overrides only, merged into the process environment
  std::vector<std::string> GatewayURLs;           // gateway URLs the child will reach
  bool LocalConfigurationOnly = false;            // gateway configuration, but no relay or proxy handling
};

// The base entries in their order without those whose key (the text before
// the first "=") is overridden (an entry without "=" is kept), then every
// override as KEY=VALUE in ascending byte order of the keys.
std::vector<std::string> mergeToolEnvironment(const std::vector<std::string>& base,
                                              const std::map<std::string, std::string>& overrides);

// Runs a tool's own version query (`name args...`, e.g. "git --version")
// with the process environment plus `overrides`, no standard input and both
// streams captured; the standard output on success.
Expected<std::string> readToolVersionOutput(const Context& ctx, const std::string& name,
                                            const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& overrides = {});

}  // namespace tw
