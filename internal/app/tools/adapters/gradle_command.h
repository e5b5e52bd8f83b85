// The Gradle adapter: the "gradle" row (the installation on PATH) and the
// "gradlew" row (the project's wrapper script), their routing test, the
// installed version, the wrapper validation and the command-scoped runtime of
// a routed run.
//
// The wrapper script is the host's: "./gradlew" here, ".\gradlew.bat" on
// Windows. What is verified is what runs: the script's digest is checked
// against the known release's digest of that same script, and the runtime's
// wrapper copy is made of exactly the bytes that were hashed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_command.h"
#include "app/tools/tool_profiles.h"
#include "app/tools/tool_run_steps.h"
#include "platform/error.h"

namespace tw {

// The row stored under "gradle" (wrapper false) or "gradlew" (wrapper true).
toolProfile gradleProfile(bool wrapper);

// True when the command may be configured (reads the environment, the Gradle
// user home, the installation or the wrapper, and the project's files from
// the current directory up to the root).
bool gradleNeedsConfiguration(bool wrapper, const std::vector<std::string>& args);

// True for a version whose major number is 8 or higher.
bool supportedGradle(std::string_view version);

struct gradleInstallation {
  std::string Root;     // two levels above the resolved "gradle" executable
  std::string Version;  // from the launcher jar in Root/lib
};

// The Gradle installation found on PATH.
Expected<gradleInstallation> installedGradle();

// Java-style properties as the wrapper files are read: key up to the first
// "=", ":", blank or tab; no line continuations; a later key wins.
std::map<std::string, std::string> parseGradleProperties(std::string_view content);

struct gradleWrapperMetadata {
  std::string Version;           // from the distribution address, e.g. "9.2.1"
  std::string Script;            // the wrapper script path (gradleWrapperScript())
  std::string Properties;        // the wrapper properties as read
  std::string DistributionPath;  // escaped path, e.g. "/distributions/gradle-9.2.1-bin.zip"
  std::string ScriptContent;     // the script's bytes, as hashed
  std::string JarContent;        // the wrapper jar's bytes, as hashed
};

// Validates the current directory's wrapper: a standard public distribution
// of a supported and known version with the standard cache bases, and a jar
// and script that are byte for byte those of that release.
Expected<gradleWrapperMetadata> readGradleWrapper();

struct gradleWrapperHashes {
  std::string Jar;      // SHA-256 of gradle-wrapper.jar, lower-case hex
  std::string Unix;     // of the Unix start script "gradlew"
  std::string Windows;  // of the Windows start script "gradlew.bat"
};

// The wrapper releases whose files are recognised, by Gradle version. Filled
// at start-up; replaced only by tests.
extern std::map<std::string, gradleWrapperHashes> knownGradleWrappers;

// The host's wrapper script ("./gradlew" here) and the digest of a release
// that verifies it.
std::string gradleWrapperScript();
const std::string& gradleWrapperScriptDigest(const gradleWrapperHashes& hashes);

// The three gateway URLs of a routed command, in the order the runtime
// preparation reads them.
std::string gradleMavenURL(const std::string& port);    // ".../maven2"
std::string gradlePluginsURL(const std::string& port);  // ".../m2/"
std::string gradleDistributionsURL(const std::string& port);  // ".../"

// Builds the command-scoped runtime in a new private "tw-gradle-*" directory:
// the init script, the relay as Gradle's proxy (unless local-only), a single
// "--no-daemon", and for a wrapper project a copy of the validated wrapper
// whose distribution address points at the gateway. On failure nothing is
// left behind. The tool runner's Gradle step: the prepared command replaces
// the planned one, and the cleanup removes the directory.
Expected<toolCommandPreparation> prepareGradleRuntime(const toolCommand& command);

// The init script for the Maven and plugins gateway URLs.
std::string gradleInitScript(const std::string& mavenURL, const std::string& pluginsURL);

}  // namespace tw
