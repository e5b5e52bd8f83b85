// The Maven adapter: the "mvn" row, its routing test and the command-scoped
// settings file of a routed run.
//
// A command is routed only when it runs standard lifecycle phases and
// dependency-plugin goals and nothing in its arguments, environment, start-up
// files, user or global settings, project extensions or POMs names a custom
// repository, mirror, proxy, credential or parent project. Any doubt keeps
// Maven native; the routing test never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_command.h"
#include "app/tools/tool_profiles.h"
#include "app/tools/tool_run_steps.h"
#include "platform/error.h"

namespace tw {

// The row stored under "mvn".
toolProfile mavenProfile();

// True when an argument is exactly "-o" or "--offline".
bool mavenOffline(const std::vector<std::string>& args);

// True when the command may be routed (reads the environment, the user's
// home, the current directory and its parents, and the global settings).
bool mavenNeedsConfiguration(const std::vector<std::string>& args);

// True when the POM declares no parent, modules, extensions or repositories
// (anywhere, by local element name) and is well-formed; at most 1048576 bytes.
bool mavenPublicPOM(std::string_view pom);

// True when the global settings are the stock file: no proxy, server or
// profile, no local repository, not offline, and no mirror but Maven's
// default HTTP blocker; at most 1048576 bytes.
bool mavenDefaultGlobalSettings(std::string_view settings);

// "https://" + Maven gateway host + ":" + port + "/maven2".
std::string mavenGatewayURL(const std::string& port);

// The settings document: the one mirror of Maven Central, and the relay as
// the one proxy when there is a relay port.
std::string mavenSettingsDocument(const std::string& mirrorURL, std::optional<long long> relayPort);

// Writes the command-scoped settings file (mode 0600) for a command whose one
// gateway URL is the Maven URL and whose overrides hold the relay's
// HTTPS_PROXY (absent for an offline run). Gives "--settings", the file and
// the command's own arguments, and the cleanup that removes the file; on
// failure nothing is left behind. The tool runner's Maven step.
Expected<toolArgumentsPreparation> prepareMavenSettings(const toolCommand& command);

}  // namespace tw
