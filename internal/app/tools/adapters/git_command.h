// The git adapter: fetch-like Git operations on public GitHub repositories
// over HTTPS are routed through the GitHub gateway host by Git's
// command-scoped configuration in the environment (GIT_CONFIG_COUNT and
// numbered GIT_CONFIG_KEY_/GIT_CONFIG_VALUE_ pairs). No configuration file,
// remote URL or credential of the user is touched.
#pragma once

#include <string>
#include <vector>

#include "app/tools/tool_command.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The system-wide Git configuration file that the custom-configuration checks
// read. Replaceable (tests point it at a fixture); default "/etc/gitconfig".
extern std::string systemGitConfigPath;

// Requires Git 2.37.0 or newer (the first with http.curloptResolve).
Error ensureSupportedGitVersion(const Context& ctx);

// The git row's NeedsGateway: clone, fetch, pull and ls-remote of the public
// GitHub prefix or of a remote name, submodule add and update.
bool gitCommandNeedsGateway(const std::vector<std::string>& args);

// The arguments from the subcommand on, after Git's global options; empty when
// the line has no recognisable subcommand.
std::vector<std::string> gitSubcommandArgs(const std::vector<std::string>& args);

// The first positional argument of a fetch-like subcommand (`command` is
// "clone" or the subcommand's name), skipping its options; empty when none.
std::string gitRemoteArgument(const std::string& command, const std::vector<std::string>& args);

// Git's default remote (empty), an address under the public GitHub prefix,
// or (not for a clone) a plain remote name.
bool gitRemoteNeedsGateway(const std::string& remote, bool isClone);

// The git row's ConfigureCommand: the eight gateway settings numbered after
// the user's own GIT_CONFIG_COUNT pairs, and the new count.
Error configureGitCommand(const std::string& port, toolCommand& command);

// Whether any of the Git configuration files calls for native behaviour: a
// file that exists but cannot be read whole (a regular file of at most 2 MiB),
// or one that mentions credentials, extra headers, URL rewrites, cookies,
// proxies or includes in any letter case.
bool hasCustomGitConfigFiles(const std::vector<std::string>& paths);

}  // namespace tw
