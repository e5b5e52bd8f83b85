/*
 * Removes the service's Docker Compose deployment. The existing compose file is discovered first,
 * a compose program is chosen, then "down" runs and the image is removed. The returned pair
 * reports whether a deployment was found separately from any error, so a failure after discovery
 * still says found is true.
 */
#include "app/service/compose/compose_uninstall.h"

#include "app/core/output.h"
#include "app/service/compose/compose_deployment.h"
#include "app/service/compose/compose_program.h"
#include "platform/format.h"

namespace tw {

namespace {

// Removes the service's image; an image that cannot be inspected counts as
// absent.
Error removeTarnwickDockerImage(const Context& ctx, const composeCommand& compose) {
  // Any failure of the inspect, not only a missing image, is treated as nothing to remove and
  // returns success.
  if (compose.dockerOutputQuiet(ctx, {"image", "inspect", tarnwickImage}, nullptr)) {
    sayLine(format("未检测到 Docker 镜像: %s", tarnwickImage));
    return Error();
  }
  if (Error err = compose.dockerRun(ctx, {"rmi", tarnwickImage})) return errorf("删除 Docker 镜像失败: %w", err);
  sayLine(format("Docker 镜像已删除: %s", tarnwickImage));
  return Error();
}

// "down" (with "--volumes") through the deployment's compose program, then
// the image; a failing "down" leaves the image alone.
Error uninstallTarnwickDockerComposeDeployment(const Context& ctx, const dockerComposeDeployment& deployment,
                                               bool removeVolumes) {
  std::vector<std::string> args = {"-f", deployment.ComposePath, "down"};
  // Without "--volumes", down keeps the data and config volumes. The closing message names both
  // volumes either way.
  if (removeVolumes) args.push_back("--volumes");
  if (Error err = deployment.Compose.run(ctx, args)) return errorf("卸载 Docker Compose 部署失败: %w", err);
  // The image is removed only after a successful down. A failed image removal returns before the
  // "uninstalled" messages are printed.
  if (Error err = removeTarnwickDockerImage(ctx, deployment.Compose)) return err;
  sayLine(format("Docker Compose 部署已卸载: %s", deployment.ComposePath));
  sayLine(format(removeVolumes ? "Docker 数据卷已删除: %s, %s" : "Docker 数据卷已保留: %s, %s", tarnwickDataVolume,
             tarnwickConfigVolume));
  return Error();
}

}  // namespace

std::pair<bool, Error> uninstallTarnwickDockerCompose(const Context& ctx, bool removeVolumes) {
  dockerComposeDiscovery found = existingDockerComposeDeployment();
  if (found.Err) return {false, found.Err};
  if (!found.Found) return {false, Error()};
  // The discovered deployment's Compose is overwritten with a freshly probed program on the
  // default runner.
  auto compose = ensureDockerComposeAvailable(ctx, dockerComposeRunner);
  if (!compose) return {true, compose.error()};
  dockerComposeDeployment deployment = found.Deployment;
  deployment.Compose = *compose;
  return {true, uninstallTarnwickDockerComposeDeployment(ctx, deployment, removeVolumes)};
}

}  // namespace tw
