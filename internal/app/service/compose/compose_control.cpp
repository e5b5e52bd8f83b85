/*
 * Finds the compose deployment, prepares its compose program and drives the compose service
 * through it. Each public function first calls dockerComposeTarnwickServiceDeployment and returns
 * early, without running anything, when there is no compose file or the lookup fails. The Exists
 * flag of that early result lets callers tell "no compose deployment" apart from "compose
 * deployment that failed". The three actions share runComposeAction, which puts "-f <compose
 * file>" before the action words, wraps a failure in its message and prints the success line.
 */
#include "app/service/compose/compose_control.h"

#include "app/core/output.h"
#include "platform/format.h"
#include "platform/strings.h"

namespace tw {
namespace {

constexpr const char* composeServiceName = "tarnwick";

composeActionResult runComposeAction(const Context& ctx, const std::vector<std::string>& words,
                                     const char* failure, const char* success) {
  composeDeploymentLookup lookup = dockerComposeTarnwickServiceDeployment(ctx);
  // This early return keeps Exists from the lookup: false when there is no deployment, true
  // together with Err when the compose program could not be prepared.
  if (!lookup.Exists || lookup.Err) return {lookup.Exists, lookup.Err};
  std::vector<std::string> args = {"-f", lookup.Deployment.ComposePath};
  args.insert(args.end(), words.begin(), words.end());
  if (Error err = lookup.Deployment.Compose.run(ctx, args)) {
    return {true, errorf(std::string(failure) + ": %w", err)};
  }
  sayLine(success);
  return {true, Error()};
}

}  // namespace

composeDeploymentLookup dockerComposeTarnwickServiceDeployment(const Context& ctx) {
  composeDeploymentLookup lookup;
  // The file check comes before the compose probe, so when there is no compose file, no compose
  // program is needed at all.
  dockerComposeDiscovery found = existingDockerComposeDeployment();
  if (found.Err || !found.Found) {
    lookup.Err = found.Err;
    return lookup;
  }
  lookup.Deployment = found.Deployment;
  lookup.Exists = true;
  auto compose = ensureDockerComposeAvailable(ctx, dockerComposeRunner);
  if (!compose) {
    lookup.Err = compose.error();
    return lookup;
  }
  lookup.Deployment.Compose = *compose;
  return lookup;
}

composeServiceStatus dockerComposeTarnwickServiceStatus(const Context& ctx) {
  composeDeploymentLookup lookup = dockerComposeTarnwickServiceDeployment(ctx);
  if (!lookup.Exists || lookup.Err) return {serviceStatus::unknown, lookup.Exists, lookup.Err};
  const composeCommand& compose = lookup.Deployment.Compose;

  std::string ids;
  if (Error err = compose.outputQuiet(ctx, {"-f", lookup.Deployment.ComposePath, "ps", "-q", composeServiceName}, &ids)) {
    return {serviceStatus::unknown, true, errorf("查询 Docker Compose 服务状态失败: %w", err)};
  }
  std::vector<std::string> containers = fields(ids);
  // No container ids means the service has no container; that counts as stopped, not unknown.
  if (containers.empty()) return {serviceStatus::stopped, true, Error()};

  std::string running;
  if (Error err = compose.dockerOutputQuiet(ctx, {"inspect", "-f", "{{.State.Running}}", containers[0]}, &running)) {
    return {serviceStatus::unknown, true, errorf("查询 Docker 容器状态失败: %w", err)};
  }
  // Only the first id is inspected, and any trimmed output other than "true", for example "false",
  // gives stopped.
  return {trimSpace(running) == "true" ? serviceStatus::running : serviceStatus::stopped, true, Error()};
}

composeActionResult startDockerComposeTarnwickService(const Context& ctx) {
  return runComposeAction(ctx, {"up", "-d"}, "启动 Docker Compose 服务失败", "Docker Compose 服务已启动");
}

composeActionResult stopDockerComposeTarnwickService(const Context& ctx) {
  // Stop and restart name the service, while start runs "up -d" for the whole project, which also
  // creates containers that are missing.
  return runComposeAction(ctx, {"stop", composeServiceName}, "停止 Docker Compose 服务失败", "Docker Compose 服务已停止");
}

composeActionResult restartDockerComposeTarnwickService(const Context& ctx) {
  return runComposeAction(ctx, {"restart", composeServiceName}, "重启 Docker Compose 服务失败",
                          "Docker Compose 服务已重启");
}

}  // namespace tw
