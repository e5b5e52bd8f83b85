/*
 * Decides whether an mvn command line may use the Maven gateway, and builds Maven's profile row.
 * mavenNeedsConfiguration passes only when several checks all hold. The arguments must hold
 * recognised goals and no option naming other files, settings or deployment. No Maven,
 * Java-options or proxy variable may be set. Start-up files must hold only comments. No user
 * settings.xml may exist. The project chain must hold no .mvn configuration and no non-public POM.
 * Every global settings file found must be the default. NeedsGateway further requires that the run
 * is not offline, while ConfigureCommand marks offline runs as local-only.
 */
#include "app/tools/adapters/maven_command.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "app/tools/tool_config_files.h"
#include "app/tools/tool_gateway.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

namespace {

// Options that name another POM or settings file, ask for help or the
// version, end the options, or deploy and release.
bool nativeMavenWord(const std::string& arg) {
  // Any of these words anywhere on the line, including "deploy" and the release goals, keeps Maven
  // native.
  return isOneOf(arg, {"--", "-f", "-h", "-s", "-v", "-gs", "--file", "--help", "deploy", "--version", "--settings",
                       "release:perform", "release:prepare", "--global-settings"});
}

// The attached forms of the settings and file options; "-s..." and "-f..."
// also catch "-settings", "-fae", "-ff" and "-fn".
bool nativeMavenPrefix(const std::string& arg) {
  if (hasPrefix(arg, "--settings=") || hasPrefix(arg, "--global-settings=") || hasPrefix(arg, "--file=") ||
      hasPrefix(arg, "-gs"))
    return true;
  // Any other argument starting with "-s", such as "-ssettings.xml", counts as a settings option.
  // Only "-strict-checksums" is exempted.
  if (hasPrefix(arg, "-s") && arg != "-strict-checksums") return true;
  // Likewise, any argument starting with "-f", such as "-fpom2.xml", counts as a file option. Only
  // "-fail-fast" is exempted.
  return hasPrefix(arg, "-f") && arg != "-fail-fast";
}

// Any system property but the local repository, skipping tests and colour.
bool nativeMavenProperty(const std::string& arg) {
  // "-Dmaven.repo.local=/tmp/r" and "-DskipTests=true" pass this check. "-Dfoo=bar" keeps Maven
  // native.
  if (!hasPrefix(arg, "-D")) return false;
  return !(hasPrefix(arg, "-Dmaven.repo.local=") || arg == "-DskipTests" || hasPrefix(arg, "-DskipTests=") ||
           hasPrefix(arg, "-Dstyle.color="));
}

bool routableMavenGoal(const std::string& arg) {
  static constexpr std::array<std::string_view, 23> phases = {
      "validate",
      "initialize",
      "generate-sources",
      "process-sources",
      "generate-resources",
      "process-resources",
      "compile",
      "process-classes",
      "generate-test-sources",
      "process-test-sources",
      "generate-test-resources",
      "process-test-resources",
      "test-compile",
      "process-test-classes",
      "test",
      "prepare-package",
      "package",
      "pre-integration-test",
      "integration-test",
      "post-integration-test",
      "verify",
      "install",
      "clean",
  };
  for (std::string_view phase : phases) {
    if (arg == phase) return true;
  }
  // Plugin goals count only for the dependency plugin: a short form such as "dependency:tree", or
  // a full coordinate containing ":maven-dependency-plugin:".
  return hasPrefix(arg, "dependency:") || contains(arg, ":maven-dependency-plugin:");
}

bool routableMavenArguments(const std::vector<std::string>& args) {
  // A bare "mvn" has no goal, so it is not routed.
  if (args.empty()) return false;
  for (const std::string& arg : args) {
    if (nativeMavenWord(arg)) return false;
  }
  for (const std::string& arg : args) {
    if (nativeMavenPrefix(arg)) return false;
  }
  for (const std::string& arg : args) {
    if (nativeMavenProperty(arg)) return false;
  }
  // Every word that is no option is taken for a goal or phase, also the value
  // of an option given as a separate word ("-pl core").
  bool goal = false;
  // At least one goal is required. "-q -B" alone fails, and "-pl core install" fails because
  // "core" is not a recognised goal.
  for (const std::string& arg : args) {
    if (hasPrefix(arg, "-")) continue;
    if (!routableMavenGoal(arg)) return false;
    goal = true;
  }
  return goal;
}

bool mavenEnvironmentSet() {
  for (const char* name : {"MAVEN_ARGS", "MAVEN_OPTS", "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "MAVEN_PROJECTBASEDIR",
                           "MAVEN_USER_HOME", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                           "all_proxy"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    if (value && *value) return true;
  }
  return false;
}

// A start-up file that exists may hold only comments and empty lines.
bool plainMavenStartupFile(const std::string& path) {
  toolFileRead file = readToolConfigFile(path);
  // A missing file is fine. An unreadable file, or any result other than a read, keeps Maven
  // native.
  if (file.kind == toolFileRead::Kind::Absent) return true;
  if (file.kind != toolFileRead::Kind::Read) return false;
  for (const std::string& line : split(file.data, "\n")) {
    std::string trimmed = trimSpace(line);
    // Only lines starting with "#" count as comments here.
    if (!trimmed.empty() && !hasPrefix(trimmed, "#")) return false;
  }
  return true;
}

bool plainMavenStartupFiles(const std::string& home) {
  for (const char* name : {".mavenrc", "mavenrc_pre.cmd", "mavenrc_pre.bat"}) {
    if (!plainMavenStartupFile(fs::joinPath(home, name))) return false;
  }
  // System-wide start-up files are checked as well as those in the home directory.
  for (const char* path : {"/etc/mavenrc", "/usr/local/etc/mavenrc"}) {
    if (!plainMavenStartupFile(path)) return false;
  }
  return true;
}

// No project directory from here to the root holds Maven configuration or a
// POM that reaches beyond itself.
bool publicMavenProject(const std::string& cwd) {
  for (const std::string& dir : directoryAndParents(cwd)) {
    std::string mvnDir = fs::joinPath(dir, ".mvn");
    for (const char* name : {"maven.config", "jvm.config", "extensions.xml"}) {
      // Anything but a clear absence of these .mvn files keeps Maven native.
      if (!toolPathAbsent(fs::joinPath(mvnDir, name))) return false;
    }
    toolFileRead pom = readToolConfigFile(fs::joinPath(dir, "pom.xml"), toolConfigurationFileLimit);
    // A missing POM is fine. An unreadable POM, or one that mavenPublicPOM rejects, stops routing.
    if (pom.kind == toolFileRead::Kind::Unreadable) return false;
    if (pom.kind == toolFileRead::Kind::Read && !mavenPublicPOM(pom.data)) return false;
  }
  return true;
}

// Resolves mvn on the PATH through symlinks and takes the parent of its directory, e.g.
// /opt/maven/bin/mvn gives /opt/maven. Returns empty when mvn is not found or realpath fails.
std::string resolvedInstallationRoot(const std::string& program) {
  auto found = proc::lookPath(program);
  if (!found) return "";
  char buf[PATH_MAX];
  if (::realpath(found->c_str(), buf) == nullptr) return "";
  return fs::dirName(fs::dirName(buf));
}

bool stockMavenGlobalSettings() {
  std::vector<std::string> roots;
  for (const char* name : {"MAVEN_HOME", "M2_HOME"}) {
    const char* value = std::getenv(name);
    // An unset variable adds an empty root, which the loop below skips.
    roots.push_back(value ? value : "");
  }
  roots.push_back("/usr/share/maven");
  roots.push_back("/usr/local/share/maven");
  roots.push_back(resolvedInstallationRoot("mvn"));
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    toolFileRead settings = readToolConfigFile(fs::joinPath(fs::joinPath(root, "conf"), "settings.xml"));
    if (settings.kind == toolFileRead::Kind::Absent) continue;
    // Roots with no settings.xml are skipped. A settings file in any root that cannot be read, or
    // that is not the default, stops routing.
    if (settings.kind != toolFileRead::Kind::Read || !mavenDefaultGlobalSettings(settings.data)) return false;
  }
  return true;
}

}  // namespace

bool mavenOffline(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Either flag anywhere on the line makes the run offline.
    if (arg == "-o" || arg == "--offline") return true;
  }
  return false;
}

bool mavenNeedsConfiguration(const std::vector<std::string>& args) {
  if (!routableMavenArguments(args)) return false;
  // Each check returns false on failure, so the home, project and installation files are read only
  // when the arguments and environment have already passed.
  if (mavenEnvironmentSet()) return false;
  auto home = fs::homeDir();
  if (!home || home->empty()) return false;
  if (!plainMavenStartupFiles(*home)) return false;
  if (!toolPathAbsent(fs::joinPath(fs::joinPath(*home, ".m2"), "settings.xml"))) return false;
  std::string cwd = currentDirectory();
  // An empty working directory leaves no project chain to walk, so routing stops.
  if (cwd.empty()) return false;
  if (!publicMavenProject(cwd)) return false;
  return stockMavenGlobalSettings();
}

std::string mavenGatewayURL(const std::string& port) { return toolGatewayURL(mavenGatewayHost, port, "/maven2"); }

// The note of every Maven plan.
constexpr std::string_view mavenNote =
    "Public Maven Central dependencies and plugins use temporary command-scoped settings; native checksum policy "
    "remains enabled. Offline operations retain only the same mirror identity for cached artifacts without "
    "starting a service or proxy. Existing custom configuration and deployment operations retain native Maven "
    "control.";

toolProfile mavenProfile() {
  toolProfile p;
  p.Executable = "mvn";
  p.RequiredCapabilities = {"download-gateway.v1", "route.maven.v1"};
  p.NeedsGateway = [](const std::vector<std::string>& args) {
    // Offline runs still pass NeedsConfiguration but never NeedsGateway.
    return mavenNeedsConfiguration(args) && !mavenOffline(args);
  };
  p.NeedsConfiguration = mavenNeedsConfiguration;
  p.SkipLocalConfiguration = false;
  p.ConfigureCommand = [](const std::string& port, toolCommand& command) {
    command.GatewayURLs = {mavenGatewayURL(port)};
    // An offline command is marked LocalConfigurationOnly, matching the case where configuration
    // is needed but the gateway is not.
    command.LocalConfigurationOnly = mavenOffline(command.Args);
    return Error();
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {"Public Maven Central dependencies and plugins", mavenGatewayURL(port) + "/<path>"},
    };
  };
  p.IntegrityVerification = "tool_default";
  p.Note = mavenNote;
  return p;
}

}  // namespace tw
