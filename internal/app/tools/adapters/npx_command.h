// The npx adapter: the package that npx fetches and runs comes through the npm
// gateway host when the command line plainly names a package and nothing in
// the environment or configuration asks for native control. A recognised
// skills-add of a public GitHub repository also gets a Git rewrite limited to
// that one repository.
#pragma once

#include <string>
#include <vector>

#include "app/tools/tool_command.h"
#include "app/tools/tool_profiles.h"
#include "platform/error.h"

namespace tw {

// The npx row: the npm-compatible row with npxNeedsGateway and
// configureNpxCommand.
toolProfile npxProfile();

// The position of the package argument, or -1 when an option other than
// "-y", "--yes", "--no" or "--yes=..." comes first, or there is none.
int npxPackageIndex(const std::vector<std::string>& args);

// Routed only with a package, no proxy, certificate or netrc setting, no
// registry configuration of the user and no custom Git configuration.
bool npxNeedsGateway(const std::vector<std::string>& args);

// "owner/repo" of `npx skills add SOURCE ...` when SOURCE names a public
// GitHub repository (owner/repo, or its HTTPS address, possibly a tree
// address); empty otherwise.
std::string npxSkillsRepository(const std::vector<std::string>& args);

// Adds the Git settings of the git adapter, with the URL rewrite limited to
// the skills repository's clone address, and the GitHub gateway URL as the
// command's gateway URL. Changes nothing without a skills repository.
Error configureNpxCommand(const std::string& port, toolCommand& command);

// Whether the environment or the Git configuration files call for native Git
// behaviour (npm credential or proxy variables, Git's own configuration
// variables, tokens, NODE_OPTIONS, custom Git configuration files).
bool npxHasCustomGitConfiguration();

}  // namespace tw
