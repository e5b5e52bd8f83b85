// The command-scoped runtime of a routed Gradle command: a private temporary
// directory with the init script and, for a wrapper project, a copy of the
// validated wrapper whose distribution address points at the gateway. The
// project and the user's Gradle home are never written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/tools/adapters/gradle_command.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

namespace {

// A Groovy double-quoted literal. "$" is escaped too, so nothing is
// interpolated.
std::string groovyString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += format("\\u%04x", static_cast<unsigned>(u));
        } else {
          out += c;
        }
    }
  }
  out += "\"";
  return out;
}

// A new file with exactly `mode`, never following a link or replacing a file.
Error writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fs::pathError("open", path, errno);
  Error err;
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno != EINTR) err = fs::pathError("write", path, errno);
      continue;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && ::fchmod(fd, mode) != 0) err = fs::pathError("chmod", path, errno);
  if (::close(fd) != 0 && !err) err = fs::pathError("close", path, errno);
  return err;
}

Error makePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fs::pathError("mkdir", path, errno);
  if (::chmod(path.c_str(), 0700) != 0) return fs::pathError("chmod", path, errno);
  return Error();
}

// The last element of a command name, split at backslashes and slashes.
std::string commandBaseName(const std::string& name) {
  size_t cut = name.find_last_of("\\/");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// How many leading arguments the wrapper reads as its own options: system
// properties ("-Dname=value", "-D name=value", "--system-prop=...",
// "--system-prop ...") and "-q"/"--quiet". Its parser stops at the first
// other argument; "-g" and "--gradle-user-home" never reach a routed run.
size_t gradleWrapperOptionsLength(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg == "-D" || arg == "--system-prop") {
      if (i + 1 >= args.size()) break;
      i += 2;
    } else if ((hasPrefix(arg, "-D") && arg.size() > 2) || hasPrefix(arg, "--system-prop=") || arg == "-q" ||
               arg == "--quiet") {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// The relay's port from its HTTPS_PROXY override "http://127.0.0.1:PORT".
Expected<std::string> gradleRelayPort(const toolCommand& command) {
  auto proxy = command.Environment.find("HTTPS_PROXY");
  std::string value = proxy == command.Environment.end() ? "" : proxy->second;
  auto parsed = net::parseURL(value);
  if (!parsed || parsed->scheme != "http" || parsed->user || parsed->hostname() != "127.0.0.1" ||
      parsed->port().empty())
    return newError("Gradle requires the command-scoped local proxy");
  return parsed->port();
}

// The validated properties with every "distributionUrl" line pointing at the
// gateway; the other lines, their order and line ends are kept.
Expected<std::string> rewrittenWrapperProperties(const gradleWrapperMetadata& metadata,
                                                 const std::string& distributionsURL) {
  std::string address = replaceAll(trimRight(distributionsURL, "/") + metadata.DistributionPath, ":", "\\:");
  std::vector<std::string> lines = split(metadata.Properties, "\n");
  bool replaced = false;
  for (std::string& line : lines) {
    if (parseGradleProperties(line).count("distributionUrl") == 0) continue;
    bool carriageReturn = hasSuffix(line, "\r");
    line = "distributionUrl=" + address + (carriageReturn ? "\r" : "");
    replaced = true;
  }
  if (!replaced) return newError("Wrapper distribution changed during preparation");
  return join(lines, "\n");
}

// The wrapper copy inside the runtime directory, built from the bytes that the
// validation hashed; returns the copied script's path.
Expected<std::string> writeWrapperCopy(const std::string& runtimeDir, const std::string& distributionsURL) {
  auto metadata = readGradleWrapper();
  if (!metadata) return metadata.error();
  std::string gradleDir = fs::joinPath(runtimeDir, "gradle");
  std::string wrapperDir = fs::joinPath(gradleDir, "wrapper");
  if (Error err = makePrivateDirectory(gradleDir)) return err;
  if (Error err = makePrivateDirectory(wrapperDir)) return err;
  auto properties = rewrittenWrapperProperties(*metadata, distributionsURL);
  if (!properties) return properties.error();

  std::string script = fs::joinPath(runtimeDir, commandBaseName(metadata->Script));
  if (Error err = writeNewFile(script, metadata->ScriptContent, 0700)) return err;
  if (Error err = writeNewFile(fs::joinPath(wrapperDir, "gradle-wrapper.jar"), metadata->JarContent, 0600)) return err;
  if (Error err = writeNewFile(fs::joinPath(wrapperDir, "gradle-wrapper.properties"), *properties, 0600)) return err;
  return script;
}

}  // namespace

std::string gradleInitScript(const std::string& mavenURL, const std::string& pluginsURL) {
  std::string maven = groovyString(mavenURL);
  std::string plugins = groovyString(pluginsURL);
  return "import org.gradle.api.artifacts.repositories.MavenArtifactRepository\n"
         "\n"
         "def twSources = [\n"
         "    \"https://repo.maven.apache.org/maven2\": " + maven + ",\n"
         "    \"https://repo1.maven.org/maven2\": " + maven + ",\n"
         "    \"https://plugins.gradle.org/m2\": " + plugins + ",\n"
         "]\n"
         "\n"
         "def twRewrite = { repository ->\n"
         "    if (!(repository instanceof MavenArtifactRepository)) {\n"
         "        return\n"
         "    }\n"
         "    def target = twSources[repository.url.toString().replaceAll('/+$', '')]\n"
         "    if (target == null) {\n"
         "        return\n"
         "    }\n"
         "    if (!repository.metaClass.respondsTo(repository, 'getConfiguredCredentials')) {\n"
         "        return\n"
         "    }\n"
         "    // Ask for the configured provider, not getCredentials(): that public\n"
         "    // getter would assign credentials even to an anonymous repository.\n"
         "    if (repository.getConfiguredCredentials().isPresent()) {\n"
         "        return\n"
         "    }\n"
         "    if (!repository.authentication.isEmpty()) {\n"
         "        return\n"
         "    }\n"
         "    repository.url = target\n"
         "}\n"
         "\n"
         "gradle.beforeSettings { settings ->\n"
         "    settings.pluginManagement.repositories.maven { url = " + plugins + " }\n"
         "    settings.dependencyResolutionManagement.repositories.all(twRewrite)\n"
         "}\n"
         "\n"
         "gradle.beforeProject { project ->\n"
         "    project.repositories.all(twRewrite)\n"
         "    project.buildscript.repositories.all(twRewrite)\n"
         "}\n";
}

std::function<Expected<toolCommandPreparation>(const toolCommand&)> toolRunGradleStep = prepareGradleRuntime;

Expected<toolCommandPreparation> prepareGradleRuntime(const toolCommand& command) {
  if (command.GatewayURLs.size() != 3) return newError("Gradle requires three gateway entries");
  const std::string& mavenURL = command.GatewayURLs[0];
  const std::string& pluginsURL = command.GatewayURLs[1];
  const std::string& distributionsURL = command.GatewayURLs[2];

  auto dir = fs::makeTempDir("", "tw-gradle-");
  if (!dir) return dir.error();
  // Until it is handed over, the guard removes the directory on every failure.
  fs::TempDir runtime = std::move(*dir);

  std::string initScript = fs::joinPath(runtime.path(), "tw-init.gradle");
  if (Error err = writeNewFile(initScript, gradleInitScript(mavenURL, pluginsURL), 0600)) return err;

  // The wrapper reads its own options only up to the first one it does not
  // know, so the relay's system properties come first and the user's
  // leading wrapper options stay in front of "--init-script": the wrapper
  // sees every system property it would see natively, and the proxy, when
  // it downloads the distribution. Gradle itself reads options anywhere.
  toolCommand prepared = command;
  prepared.Args.clear();
  if (!command.LocalConfigurationOnly) {
    auto port = gradleRelayPort(command);
    if (!port) return port.error();
    prepared.Args = {
        "-Dhttps.proxyHost=127.0.0.1", "-Dhttps.proxyPort=" + *port,      "-Dhttp.proxyHost=127.0.0.1",
        "-Dhttp.proxyPort=" + *port,   "-Dhttp.nonProxyHosts=localhost|127.*|[::1]",
    };
  }
  auto rest = command.Args.begin() + static_cast<std::ptrdiff_t>(gradleWrapperOptionsLength(command.Args));
  prepared.Args.insert(prepared.Args.end(), command.Args.begin(), rest);
  prepared.Args.push_back("--init-script");
  prepared.Args.push_back(initScript);
  if (std::find(command.Args.begin(), command.Args.end(), "--no-daemon") == command.Args.end())
    prepared.Args.push_back("--no-daemon");
  prepared.Args.insert(prepared.Args.end(), rest, command.Args.end());

  std::string base = commandBaseName(command.Name);
  if (base == "gradlew" || base == "gradlew.bat") {
    auto script = writeWrapperCopy(runtime.path(), distributionsURL);
    if (!script) return script.error();
    prepared.Name = *script;
  }

  toolCommandPreparation result;
  result.Command = std::move(prepared);
  // The cleanup takes the guard over: it removes the folder it made, once.
  result.Cleanup = [guard = std::make_shared<fs::TempDir>(std::move(runtime))] { (void)guard->remove(); };
  return result;
}

}  // namespace tw
