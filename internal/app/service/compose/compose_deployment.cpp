/*
 * Locates the per-user compose file and reads service addresses back out of it line by line,
 * without a YAML parser. existingDockerComposeDeployment decides existence with stat. The
 * health-check path uses the same directory, reads the file up to dockerComposeFileLimit and
 * parses it. Parsing pairs the container ports from the TARNWICK_PORT and TARNWICK_ADMIN_PORT list
 * entries with the host:port:container list entries and turns each into a loopback-facing URL.
 * Every list line is examined whatever YAML section holds it, so the result depends on the layout
 * that renderTarnwickDockerCompose writes.
 */
#include "app/service/compose/compose_deployment.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"

namespace tw {

Expected<std::string> defaultDockerComposeInstallDir() {
  auto home = fs::homeDir();
  if (!home) return errorf("获取用户目录失败: %w", home.error());
  return fs::joinPath(fs::joinPath(*home, ".tarnwick"), "compose");
}

std::function<Expected<std::string>()> dockerComposeInstallDir = defaultDockerComposeInstallDir;

dockerComposeDiscovery existingDockerComposeDeployment() {
  dockerComposeDiscovery result;
  auto dir = dockerComposeInstallDir();
  if (!dir) {
    result.Err = dir.error();
    return result;
  }
  std::string path = fs::joinPath(*dir, dockerComposeFileName);
  struct stat st;
  // A file of any kind, even a directory, counts as found. Only a not-exist errno means absent;
  // any other stat error becomes Err with Found still false.
  if (::stat(path.c_str(), &st) == 0) {
    result.Found = true;
    result.Deployment.ComposePath = path;
    return result;
  }
  if (fs::isNotExistErrno(errno)) return result;
  result.Err = errorf("检查 Docker Compose 文件失败: %w", fs::pathError("stat", path, errno));
  return result;
}

std::vector<std::string> dockerComposeHealthCheckPaths() {
  std::vector<std::string> paths;
  auto dir = dockerComposeInstallDir();
  // A failing directory lookup yields no paths rather than an error, which is what keeps
  // dockerComposeHealthCheckTargets free of failures.
  if (!dir) return paths;
  std::string path = trimSpace(fs::joinPath(*dir, dockerComposeFileName));
  if (!path.empty()) paths.push_back(path);
  return paths;
}

std::vector<healthCheckTargets> dockerComposeHealthCheckTargets() {
  std::vector<healthCheckTargets> targets;
  for (const std::string& path : dockerComposeHealthCheckPaths()) {
    auto content = fs::readRegularFile(path, dockerComposeFileLimit);
    // Unreadable files and files that do not parse are skipped without a message.
    if (!content) continue;
    auto parsed = parseDockerComposeHealthCheckTargets(*content);
    if (!parsed) continue;
    bool seen = false;
    // Equal targets are dropped by a linear comparison against those already kept.
    for (const auto& t : targets) seen = seen || t == *parsed;
    if (!seen) targets.push_back(*parsed);
  }
  return targets;
}

std::string dockerComposeListValue(const std::string& line) {
  std::string trimmed = trimSpace(line);
  // Only list items yield a value. The line - "8080:8080" loses the dash, the blanks and the outer
  // quotes and becomes 8080:8080; a line with no leading dash gives an empty string.
  if (!hasPrefix(trimmed, "-")) return "";
  std::string value = trimSpace(std::string_view(trimmed).substr(1));
  return trimRight(trimLeft(value, "\"'"), "\"'");
}

std::pair<std::string, std::string> parseDockerComposeServicePorts(const std::string& content) {
  std::string listen, admin;
  for (const std::string& line : split(content, "\n")) {
    std::string value = dockerComposeListValue(line);
    // A later entry of the same key overwrites an earlier one, so the last occurrence wins.
    if (hasPrefix(value, "TARNWICK_PORT=")) listen = trimSpace(trimPrefix(value, "TARNWICK_PORT="));
    else if (hasPrefix(value, "TARNWICK_ADMIN_PORT=")) admin = trimSpace(trimPrefix(value, "TARNWICK_ADMIN_PORT="));
  }
  return {listen, admin};
}

std::optional<dockerComposePortBinding> parseDockerComposePortBinding(const std::string& input) {
  std::string value = trimSpace(input);
  if (value.empty()) return std::nullopt;
  if (size_t slash = value.rfind('/'); slash != std::string::npos) value = value.substr(0, slash);
  size_t colon = value.rfind(':');
  // A bare number such as 5443 has no colon and is no binding; 8080:8080 gives HostPort 8080 with
  // an empty Host.
  if (colon == std::string::npos) return std::nullopt;
  dockerComposePortBinding binding;
  binding.ContainerPort = trimSpace(std::string_view(value).substr(colon + 1));
  std::string prefix = value.substr(0, colon);
  if (hasPrefix(prefix, "[")) {
    // For [::1]:5443:5443, the prefix is [::1]:5443, the "]:" is found at index 4, Host becomes
    // ::1 and HostPort becomes 5443; without "]:" the whole prefix is taken as the host port.
    size_t close = prefix.rfind("]:");
    if (close != std::string::npos) {
      binding.Host = prefix.substr(1, close - 1);
      binding.HostPort = trimSpace(std::string_view(prefix).substr(close + 2));
    } else {
      binding.HostPort = prefix;
    }
  } else {
    size_t hostColon = prefix.rfind(':');
    if (hostColon != std::string::npos) {
      binding.Host = trimSpace(std::string_view(prefix).substr(0, hostColon));
      binding.HostPort = trimSpace(std::string_view(prefix).substr(hostColon + 1));
    } else {
      binding.HostPort = prefix;
    }
  }
  if (binding.HostPort.empty() || binding.ContainerPort.empty()) return std::nullopt;
  return binding;
}

std::vector<dockerComposePortBinding> parseDockerComposePortBindings(const std::string& content) {
  std::vector<dockerComposePortBinding> bindings;
  for (const std::string& line : split(content, "\n")) {
    std::string value = dockerComposeListValue(line);
    // Entries containing '=' are environment settings, not port entries, so they are skipped.
    if (contains(value, "=")) continue;
    if (auto binding = parseDockerComposePortBinding(value)) bindings.push_back(*binding);
  }
  return bindings;
}

std::optional<dockerComposePortBinding> dockerComposeHostPortForContainerPort(
    const std::vector<dockerComposePortBinding>& bindings, const std::string& containerPort) {
  for (const auto& binding : bindings) {
    // The first binding that has the container port wins.
    if (binding.ContainerPort == containerPort) return binding;
  }
  return std::nullopt;
}

namespace {

std::string composeAddress(const std::optional<dockerComposePortBinding>& binding, const std::string& containerPort) {
  std::string host = binding ? trimSpace(binding->Host) : "";
  if (host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0") host = "127.0.0.1";
  std::string port = binding ? binding->HostPort : containerPort;
  if (contains(host, ":")) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

std::optional<healthCheckTargets> parseDockerComposeHealthCheckTargets(const std::string& content) {
  auto [listenPort, adminPort] = parseDockerComposeServicePorts(content);
  if (listenPort.empty() || adminPort.empty()) return std::nullopt;
  auto bindings = parseDockerComposePortBindings(content);
  auto admin = dockerComposeHostPortForContainerPort(bindings, adminPort);
  auto gateway = dockerComposeHostPortForContainerPort(bindings, listenPort);
  // The admin target is probed over http and the gateway over https.
  return healthCheckTargets{"http://" + composeAddress(admin, adminPort),
                            "https://" + composeAddress(gateway, listenPort)};
}

}  // namespace tw
