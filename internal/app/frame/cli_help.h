// Help requests and help output.
#pragma once

#include <string>
#include <vector>

#include "app/frame/command_catalog.h"
#include "platform/error.h"

namespace tw {

// The command path at the front of an argument list: the first word; with a
// command's target ("doctor git") or sub-command ("service install") the
// second word too; with a three-word row's words ("scoop bucket update") all
// three.
std::vector<std::string> commandPath(const std::vector<std::string>& args);

struct wrapperRequest {
  bool jsonOutput = false;
  std::vector<std::string> path;
  bool help = false;
};

// The help and JSON scan of the words after the global flags.
wrapperRequest wrapperRequestOptions(const std::vector<std::string>& args);

Expected<std::vector<commandDescriptor>> selectedCommandHelp(const std::vector<std::string>& path);

// "tw-cli", "help" and the longest leading part of the command path that has help.
std::vector<std::string> recoveryHelpCommand(const std::vector<std::string>& args);

// Help for a path (empty: everything) as text or as the JSON catalog document.
Error printCommandHelp(const std::vector<std::string>& path, bool jsonOutput);

Error printCommandCatalogUsage();

}  // namespace tw
