/*
 * Decides whether a gradle or gradlew run may be routed through the download gateways, and builds
 * the table row that the tool runner uses for each of the two. gradleNeedsConfiguration checks, in
 * order, the arguments, the environment, the user and installation homes, and then every directory
 * from the current one up to the root. Any sign of custom build logic, proxies, credentials or
 * daemon control keeps the run native. gradleProfile wires these tests into the row, and
 * ConfigureCommand records the three gateway URLs that the runtime preparation later reads by
 * position.
 */
#include "app/tools/adapters/gradle_command.h"

#include <dirent.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/tools/tool_config_files.h"
#include "app/tools/tool_gateway.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strconv.h"
#include "platform/strings.h"

namespace tw {

namespace {

bool hasAnyPrefix(std::string_view value, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (hasPrefix(value, p)) return true;
  }
  return false;
}

// Options that pick other build or settings files, another user home, init
// scripts, composite builds or daemon control, argument files, and every
// "http..." system property (the proxy settings among them). Compared in
// lower case, so "-P" and "-p" are both native.
bool nativeGradleArgument(const std::string& arg) {
  // The list is matched in lower case, so "-P", "-p", "-C" and "--HELP" all count as native.
  std::string lower = toLower(arg);
  if (isOneOf(lower, {"-b", "-c", "-g", "-h", "-p", "-v", "--help", "--stop", "--daemon", "--status", "--version",
                      "--build-file", "--foreground", "--init-script", "--project-dir", "--include-build",
                      "--settings-file", "--gradle-user-home"}))
    return true;
  // "@" marks an argument file. "-I" is tested on the original text because its lower-case form
  // "-i" would be a different option.
  if (hasPrefix(arg, "@") || hasPrefix(arg, "-I")) return true;
  // The lower-case "-dhttp" prefix catches every "-Dhttp..." and "-Dhttps..." system property, the
  // proxy settings among them.
  if (hasAnyPrefix(lower, {"--init-script=", "--project-dir=", "--settings-file=", "--build-file=",
                           "--gradle-user-home=", "--include-build=", "-dhttp"}))
    return true;
  // The daemon property counts wherever it appears inside an argument, e.g.
  // "-Dorg.gradle.daemon=true".
  return contains(lower, "org.gradle.daemon=");
}

bool gradleEnvironmentSet() {
  for (const char* name : {"GRADLE_OPTS", "JAVA_OPTS", "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "HTTPS_PROXY",
                           "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    if (value && *value) return true;
  }
  return false;
}

// Lists a directory's entry names; absent is reported apart from other failures.
struct directoryListing {
  // absent is set only when the open fails because the directory does not exist. err also holds
  // other failures, and any read error that occurs after the entries already collected.
  bool absent = false;
  Error err;
  std::vector<std::string> names;  // in name order
};

directoryListing listDirectory(const std::string& dir) {
  directoryListing listing;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    listing.err = fs::pathError("open", dir, errno);
    listing.absent = isError(listing.err, fs::errNotExist());
    return listing;
  }
  // errno is cleared so that the end of the listing, where readdir returns null without touching
  // errno, can be told apart from a read failure.
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") listing.names.push_back(std::move(name));
  }
  if (errno != 0) listing.err = fs::pathError("readdirent", dir, errno);
  ::closedir(d);
  // Sorting gives callers a fixed order. installedGradle relies on it to pick the first matching
  // launcher jar.
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

// A Gradle home (the user home or the installation root) that adds no init
// scripts and no properties.
bool plainGradleHome(const std::string& root) {
  for (const char* name : {"init.gradle", "init.gradle.kts", "gradle.properties"}) {
    // Anything not reported absent, including a path that exists but cannot be checked, makes the
    // home count as not plain.
    if (!toolPathAbsent(fs::joinPath(root, name))) return false;
  }
  directoryListing initD = listDirectory(fs::joinPath(root, "init.d"));
  // A missing init.d is plain, but any other listing failure is not, because scripts might be
  // hidden by the error.
  if (initD.absent) return true;
  if (initD.err) return false;
  for (const std::string& name : initD.names) {
    // Only script files disqualify the home; other entries in init.d are ignored.
    if (hasSuffix(name, ".gradle") || hasSuffix(name, ".gradle.kts")) return false;
  }
  return true;
}

// No directory from the current one to the root holds included build logic
// or a build, settings or properties file that mentions credentials,
// authentication, plugin management, included builds, proxies or the daemon.
bool plainGradleProject(const std::string& cwd) {
  for (const std::string& dir : directoryAndParents(cwd)) {
    for (const char* name : {"buildSrc", "build-logic"}) {
      // Included build logic in any ancestor directory keeps the run native, whatever its
      // contents.
      if (!toolPathAbsent(fs::joinPath(dir, name))) return false;
    }
    for (const char* name : {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts",
                             "gradle.properties"}) {
      toolFileRead file = readToolConfigFile(fs::joinPath(dir, name));
      if (file.kind == toolFileRead::Kind::Absent) continue;
      // An existing file that cannot be read disqualifies the project, so doubt falls back to
      // native behaviour.
      if (file.kind != toolFileRead::Kind::Read) return false;
      std::string lower = toLower(file.data);
      // The words are lower case because the file text is lower-cased first: "pluginManagement"
      // and "includeBuild" match as "pluginmanagement" and "includebuild".
      for (const char* word : {"credentials", "authentication", "pluginmanagement", "includebuild", "proxyhost",
                               "proxyport", "org.gradle.daemon"}) {
        if (contains(lower, word)) return false;
      }
    }
  }
  return true;
}

bool hasOffline(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--offline") != args.end();
}

const RE2& gradleLauncherVersion() {
  // Captures major, minor and an optional patch, and allows a suffix before ".jar".
  // "gradle-launcher-8.10.2.jar" gives 8, 10 and 2, and "gradle-launcher-8.5-rc-1.jar" gives 8 and
  // 5.
  static const RE2 pattern(R"(^gradle-launcher-(\d+)\.(\d+)(?:\.(\d+))?[^/]*\.jar$)");
  return pattern;
}

Error checkInstalledGradle() {
  auto installation = installedGradle();
  if (!installation) return installation.error();
  if (!supportedGradle(installation->Version)) return newError("Gradle >= 8.0.0 is required");
  return Error();
}

}  // namespace

bool supportedGradle(std::string_view version) {
  // Only the text before the first "." is parsed: "8.14.3" gives 8 and passes, "7.6" fails, and ""
  // or "x.1" fails to parse and is unsupported.
  std::string major = split(version, ".").front();
  std::int64_t value = 0;
  if (parseInt(major, 10, 64, &value) != NumError::None) return false;
  return value > 7;
}

Expected<gradleInstallation> installedGradle() {
  auto found = proc::lookPath("gradle");
  if (!found) return found.error();
  char resolved[PATH_MAX];
  // realpath follows links, so a "gradle" reached through a symbolic link is traced to the
  // installation that really holds it.
  if (::realpath(found->c_str(), resolved) == nullptr) return fs::pathError("lstat", *found, errno);
  gradleInstallation installation;
  // The executable is taken to sit in the installation's "bin" directory: for "<root>/bin/gradle",
  // Root is "<root>".
  installation.Root = fs::dirName(fs::dirName(resolved));
  directoryListing lib = listDirectory(fs::joinPath(installation.Root, "lib"));
  if (lib.err) return lib.err;
  for (const std::string& name : lib.names) {
    std::string major, minor, patch;
    // Names that are not launcher jars are skipped. The first match in name order sets the
    // version.
    if (!RE2::FullMatch(name, gradleLauncherVersion(), &major, &minor, &patch)) continue;
    installation.Version = major + "." + minor;
    if (!patch.empty()) installation.Version += "." + patch;
    return installation;
  }
  return newError("cannot identify a standard Gradle installation");
}

bool gradleNeedsConfiguration(bool wrapper, const std::vector<std::string>& args) {
  // A bare gradle call with no arguments is never configured.
  if (args.empty()) return false;
  for (const std::string& arg : args) {
    if (nativeGradleArgument(arg)) return false;
  }
  if (gradleEnvironmentSet()) return false;
  auto home = fs::homeDir();
  if (!home || home->empty()) return false;
  const char* userHomeValue = std::getenv("GRADLE_USER_HOME");
  // A non-empty GRADLE_USER_HOME replaces the default "~/.gradle", matching where Gradle itself
  // looks.
  std::string userHome =
      userHomeValue && *userHomeValue ? std::string(userHomeValue) : fs::joinPath(*home, ".gradle");

  std::vector<std::string> roots = {userHome};
  // A wrapper project must pass the wrapper validation. A plain gradle run must find a supported
  // installation, whose root is then checked like the user home.
  if (wrapper) {
    if (!readGradleWrapper()) return false;
  } else {
    auto installation = installedGradle();
    if (!installation || !supportedGradle(installation->Version)) return false;
    roots.push_back(installation->Root);
  }
  for (const std::string& root : roots) {
    if (!plainGradleHome(root)) return false;
  }
  std::string cwd = currentDirectory();
  // Without a current directory, the project files cannot be checked, so the run stays native.
  if (cwd.empty()) return false;
  return plainGradleProject(cwd);
}

// The three URLs differ in their trailing parts ("/maven2", "/m2/", "/"), and the replacement
// texts below join paths to them to match.
std::string gradleMavenURL(const std::string& port) { return toolGatewayURL(mavenGatewayHost, port, "/maven2"); }
std::string gradlePluginsURL(const std::string& port) { return toolGatewayURL(gradlePluginsGatewayHost, port, "/m2/"); }
std::string gradleDistributionsURL(const std::string& port) {
  return toolGatewayURL(gradleDistributionsGatewayHost, port, "/");
}

// The note of every Gradle and Gradle wrapper plan.
constexpr std::string_view gradleNote =
    "Anonymous Maven Central, Plugin Portal and recognized standard public Wrapper downloads use command-scoped "
    "configuration. Original project files, Wrapper SHA256, dependency locks and verification stay native. A "
    "single-use daemon keeps the temporary proxy scoped to this command. Explicit daemon/init/proxy, "
    "authentication, composite builds and unrecognized installations/wrappers retain native control; offline "
    "builds reuse the same accelerated cache identities.";

toolProfile gradleProfile(bool wrapper) {
  toolProfile p;
  p.Executable = wrapper ? gradleWrapperScript() : "gradle";
  p.RequiredCapabilities = {"download-gateway.v1", "route.maven.v1", "route.gradle-plugins.v1",
                            "route.gradle-distributions.v1"};
  p.NeedsGateway = [wrapper](const std::vector<std::string>& args) {
    // An offline run is still configured but needs no gateway, since it only reuses the cache.
    return gradleNeedsConfiguration(wrapper, args) && !hasOffline(args);
  };
  p.NeedsConfiguration = [wrapper](const std::vector<std::string>& args) {
    return gradleNeedsConfiguration(wrapper, args);
  };
  p.SkipLocalConfiguration = false;
  p.ConfigureCommand = [](const std::string& port, toolCommand& command) {
    // The order maven, plugins, distributions is the one prepareGradleRuntime reads by index, and
    // it requires exactly three entries.
    command.GatewayURLs = {gradleMavenURL(port), gradlePluginsURL(port), gradleDistributionsURL(port)};
    // Offline runs get local configuration only: the runtime then adds no relay proxy properties.
    command.LocalConfigurationOnly = hasOffline(command.Args);
    return Error();
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {"Anonymous Maven Central repositories", gradleMavenURL(port) + "/<path>"},
        {"Public Gradle Plugin Portal", gradlePluginsURL(port) + "<path>"},
        {"Standard public Gradle Wrapper distribution",
         gradleDistributionsURL(port) + "distributions/gradle-<version>-<type>.zip"},
    };
  };
  p.IntegrityVerification = "tool_default";
  p.MinimumVersion = "8.0.0";
  if (wrapper) {
    // The wrapper check reports the wrapper validation's error. An installed gradle must pass
    // checkInstalledGradle, which requires major version 8 or higher.
    p.CheckVersion = [](const Context&) { return readGradleWrapper().error(); };
  } else {
    p.CheckVersion = [](const Context&) { return checkInstalledGradle(); };
  }
  p.Note = gradleNote;
  return p;
}

}  // namespace tw
