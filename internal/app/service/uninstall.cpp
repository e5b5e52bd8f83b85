/*
 * UninstallTarnwick works through one shared picture of the installation. The service definition's
 * executable path drives the summary, the trust check and the binary removal. The optional native
 * service handle and its status decide whether the stop and uninstall steps run at all. The
 * compose discovery result decides both the elevation shortcut and the compose teardown. Every
 * check and confirmation (router refusal, elevation, discovery, prompts, trust of targets) happens
 * before the first removal. uninstallTarnwick and newUninstallService are replaceable function
 * objects, so callers can swap the whole operation or the service constructor.
 */
#include "app/service/uninstall.h"

#include "app/core/errors.h"
#include "app/core/output.h"
#include "app/service/clear_cache.h"
#include "app/service/compose/compose_deployment.h"
#include "app/service/compose/compose_uninstall.h"
#include "app/service/elevation.h"
#include "app/service/native/native_install.h"
#include "app/service/native/native_service.h"
#include "app/service/openwrt.h"
#include "app/service/permission_error.h"
#include "app/service/prompt.h"
#include "app/service/service_config.h"
#include "app/service/service_control.h"
#include "app/service/shared_temp.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"

namespace tw {

// Callers reach the uninstall through this object rather than the function, so the operation can
// be substituted; it defaults to UninstallTarnwick.
std::function<Error(const Context&, const UninstallOptions&)> uninstallTarnwick = UninstallTarnwick;
std::function<Expected<systemServiceHandle>(std::shared_ptr<serviceProgram>, const serviceDefinition&)>
    newUninstallService = newSystemService;

namespace {

// The registration's definition with the installed executable; the
// executable stays empty when the installation directory is unknown.
serviceDefinition uninstallServiceDefinition() {
  serviceDefinition definition = tarnwickServiceDefinition();
  // When no installation directory is known, Executable stays empty, and the summary line, the
  // trust check and the binary removal are all skipped for it.
  if (auto dir = defaultInstallDir()) definition.Executable = fs::joinPath(*dir, installedBinaryName);
  return definition;
}

// The folders the uninstall removes from in the shared temporary directory
// (the executable's, which holds service.json too, and the data directories
// of a purge), judged before anything is removed: a folder of another user
// there is refused and the installation stays whole. Each removal judges
// its path again.
Error refuseUntrustedTargets(const std::string& executable, bool purge) {
  if (!executable.empty()) {
    auto trusted = checkSharedTempPath(executable, sharedTempPlace::serviceFolder);
    // The refusal uses the same message prefix as a failed binary removal, so both read alike to
    // the user.
    if (!trusted) return withPermissionHint("删除可执行文件失败", trusted.error());
  }
  if (purge) {
    // uniqueStrings keeps each directory from being judged twice; the first refused directory
    // stops the check.
    for (const std::string& dir : uniqueStrings(knownDataDirs())) {
      if (Error err = validateDataDirForRemoval(dir)) return err;
    }
  }
  return Error();
}

}  // namespace

std::pair<bool, Error> maybeRunElevatedUninstall(const Context& ctx, const UninstallOptions& opts) {
  // (false, no error) tells the caller to go on in this process.
  if (!nativeServiceInstallNeedsElevation()) return {false, Error()};
  // Only a run that is neither flagged nor actually elevated may take the compose shortcut; a
  // discovery error does not take it and falls through to the elevation request.
  if (!opts.Elevated && !alreadyElevatedInstaller()) {
    dockerComposeDiscovery compose = existingDockerComposeDeployment();
    if (!compose.Err && compose.Found) return {false, Error()};
  }
  installerElevationRequest req;
  req.ActionLabel = "卸载";
  // The argument list repeats the user's choices, so the elevated copy behaves the same;
  // "--elevated" sets opts.Elevated there, which bypasses the compose shortcut above.
  req.Args = {"service", "uninstall"};
  if (opts.Yes) req.Args.push_back("--yes");
  if (opts.PurgeData) req.Args.push_back("--purge-data");
  req.Args.push_back("--elevated");
  req.Elevated = opts.Elevated;
  req.Yes = opts.Yes;
  return maybeRunElevatedInstallerAction(ctx, req);
}

Error stopIfRunning(systemService& service) {
  serviceStatusResult status = service.Status();
  // A not-installed error is tolerated here; any other status error fails the stop.
  if (status.Err && !isError(status.Err, errServiceNotInstalled())) return errorf("查询服务状态失败: %w", status.Err);
  // Only a running service is stopped; a not-installed error also lands here and means there is
  // nothing to stop.
  if (status.Err || status.Status != serviceStatus::running) return Error();
  if (Error err = service.Stop()) return errorf("停止服务失败: %w", err);
  sayLine("服务已停止");
  return Error();
}

Error UninstallTarnwick(const Context& ctx, const UninstallOptions& opts) {
  if (isOpenWrtPlatform()) return openWrtPackageManagedError("卸载");

  // Either outcome ends the command: a handled run returns the elevated copy's error, and a failed
  // elevation returns its own error.
  if (auto [handled, err] = maybeRunElevatedUninstall(ctx, opts); err || handled) return err;

  dockerComposeDiscovery compose = existingDockerComposeDeployment();
  // A failed compose discovery aborts before any summary is printed or anything is removed.
  if (compose.Err) return compose.Err;

  serviceDefinition definition = uninstallServiceDefinition();
  systemServiceHandle service;
  if (auto made = newUninstallService(std::make_shared<serviceControllerProgram>(), definition)) {
    service = *made;
  } else if (!isUnsupportedNativeServiceInstallError(made.error())) {
    return errorf("创建系统服务失败: %w", made.error());
  } else {
    sayLine(format(compose.Found ? "系统服务不可用，将只卸载 Docker Compose 部署: %v"
                                                : "系统服务不可用，将跳过系统服务卸载: %v",
                                  made.error()));
  }

  // Without a service object the state is undetermined and nothing is
  // registered.
  serviceStatusResult status;
  bool installed = false;
  if (service) {
    status = service->Status();
    // If the native service cannot be queried but a compose deployment exists, the handle is
    // dropped and the state is marked not installed, so only the compose deployment is removed.
    // Any other status error leaves installed true, and stopIfRunning then reports it.
    if (status.Err && compose.Found && isUnsupportedNativeServiceInstallError(status.Err)) {
      sayLine(format("系统服务不可用，将只卸载 Docker Compose 部署: %v", status.Err));
      service.reset();
      status.Err = errServiceNotInstalled();
    }
    installed = !isError(status.Err, errServiceNotInstalled());
  }

  sayLine(format("即将停止并卸载服务: %s", tarnwickServiceName));
  sayLine(format("当前服务状态: %s", statusToLabel(status.Status, status.Err)));
  if (!definition.Executable.empty()) sayLine(format("将删除可执行文件: %s", definition.Executable));
  if (compose.Found) sayLine(format("将卸载 Docker Compose 部署: %s", compose.Deployment.ComposePath));
  sayLine("tw-cli 命令将保留，可继续用于安装或诊断");

  if (!opts.Yes) {
    // The answer is compared case-insensitively, so "Y" confirms. Any other answer cancels without
    // error, and nothing has been removed at that point.
    auto answer = promptForInput("确认卸载 Tarnwick? (y/n)", "y");
    if (!answer) return answer.error();
    if (toLower(*answer) != "y") {
      sayLine("已取消卸载");
      return Error();
    }
  }

  bool purge = false;
  if (opts.PurgeData) {
    // The purge confirmation can still turn purging off, in which case no data directories are
    // touched.
    auto confirmed = confirmPurgeDataIfNeeded(compose.Found, opts.Yes, compose.Deployment);
    if (!confirmed) return confirmed.error();
    purge = *confirmed;
  }

  if (Error err = refuseUntrustedTargets(definition.Executable, purge)) return err;

  if (service && installed) {
    if (Error err = stopIfRunning(*service)) return err;
    // A not-installed error from Uninstall is ignored, so a service that vanished after the status
    // query is no failure.
    if (Error err = service->Uninstall(); err && !isNotInstalledError(err)) {
      return withPermissionHint("卸载系统服务失败", err);
    }
  }

  if (!definition.Executable.empty()) {
    if (Error err = removeBinary(definition.Executable)) return withPermissionHint("删除可执行文件失败", err);
  }

  if (Error err = removeInstalledServiceConfig()) {
    // The function's own text already names the configuration file.
    if (isPermissionError(err)) return withPermissionHint("删除服务配置失败", err);
    return err;
  }

  // The final message names the compose deployment only when its teardown reports one was actually
  // found.
  bool composeRemoved = false;
  if (compose.Found) {
    auto [found, err] = uninstallTarnwickDockerCompose(ctx, purge);
    if (err) return err;
    composeRemoved = found;
  }

  if (purge) {
    // Data directories are cleared only after the compose deployment is down.
    if (Error err = clearNativeCacheDirs(knownDataDirs())) return err;
    sayLine("Tarnwick 数据清理已完成");
  }

  sayLine(composeRemoved ? "Tarnwick Docker Compose 部署已卸载" : "Tarnwick 服务已卸载");
  return Error();
}

}  // namespace tw
