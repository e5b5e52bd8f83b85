/*
 * Describes the Tarnwick system service to the service manager and drives its registration.
 * tarnwickServiceDefinition gives the identity. newInstallServiceConfig adds the executable,
 * arguments and working directory for registration, while installedServiceDefinition points later
 * handles at the installed executable. installService registers (replacing an existing
 * registration) and then starts the service unless it already runs, and stopServiceIfRunning stops
 * it before an executable is swapped. The preflight and error classifiers decide whether a failure
 * means no usable service manager.
 */
#include "app/service/native/native_service.h"

#include "app/core/errors.h"
#include "app/core/output.h"
#include "app/service/command_runner.h"
#include "app/service/permission_error.h"
#include "app/service/service_api.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"

namespace tw {
namespace {

Expected<systemServiceHandle> openService(const serviceDefinition& definition) {
  auto handle = newTarnwickNativeService(std::make_shared<serviceControllerProgram>(), definition);
  if (!handle) return errorf("创建系统服务失败: %w", handle.error());
  return handle;
}

}  // namespace

std::function<Expected<systemServiceHandle>(std::shared_ptr<serviceProgram>, const serviceDefinition&)>
    newTarnwickNativeService = newSystemService;

serviceDefinition tarnwickServiceDefinition() {
  serviceDefinition definition;
  definition.Name = tarnwickServiceName;
  definition.DisplayName = tarnwickServiceDisplayName;
  definition.Description = tarnwickServiceDescription;
  return definition;
}

serviceDefinition newInstallServiceConfig(const std::string& binaryPath, const userConfig& cfg) {
  serviceDefinition definition = tarnwickServiceDefinition();
  definition.Executable = binaryPath;
  // Both ports pass through normalizeAddr before they become arguments; the cache path is passed
  // as given.
  definition.Arguments = {
      std::string(serviceListenFlag) + normalizeAddr(cfg.ListenPort),
      std::string(serviceAdminFlag) + normalizeAddr(cfg.AdminPort),
      std::string(serviceCachePathFlag) + cfg.CachePath,
  };
  definition.WorkingDirectory = fs::dirName(binaryPath);
  return definition;
}

Expected<serviceDefinition> installedServiceDefinition() {
  auto dir = defaultInstallDir();
  if (!dir) return dir.error();
  serviceDefinition definition = tarnwickServiceDefinition();
  definition.Executable = fs::joinPath(*dir, installedBinaryName);
  return definition;
}

Error installService(const std::string& binaryPath, const userConfig& cfg) {
  auto service = openService(newInstallServiceConfig(binaryPath, cfg));
  if (!service) return service.error();
  systemService& s = **service;

  if (Error err = s.Install()) {
    // An existing registration is recognised only by "already exists" in the error text; it is
    // then uninstalled, tolerating a not-installed answer, and installed once more.
    if (!contains(err.text(), "already exists")) return withPermissionHint("安装系统服务失败", err);
    sayLine("系统服务已存在，正在重新安装");
    if (Error un = s.Uninstall(); un && !isNotInstalledError(un)) return withPermissionHint("卸载系统服务失败", un);
    if (Error again = s.Install()) return withPermissionHint("安装系统服务失败", again);
    sayLine("系统服务重新安装完成");
  } else {
    sayLine("系统服务安装完成");
  }

  serviceStatusResult status = s.Status();
  // A not-installed status is tolerated here and falls through to Start like a stopped service.
  if (status.Err && !isError(status.Err, errServiceNotInstalled())) {
    return errorf("查询服务状态失败: %w", status.Err);
  }
  if (!status.Err && status.Status == serviceStatus::running) {
    sayLine("服务已在运行");
    return Error();
  }
  if (Error err = s.Start()) return withPermissionHint("启动服务失败", err);
  sayLine("服务已启动");
  return Error();
}

Error stopServiceIfRunning() {
  auto definition = installedServiceDefinition();
  if (!definition) return errorf("创建系统服务失败: %w", definition.error());
  auto service = openService(*definition);
  if (!service) return service.error();

  serviceStatusResult status = (*service)->Status();
  if (status.Err) {
    // No registered service means nothing to stop, which is success.
    if (isError(status.Err, errServiceNotInstalled())) return Error();
    return errorf("查询服务状态失败: %w", status.Err);
  }
  if (status.Status != serviceStatus::running) return Error();
  if (Error err = (*service)->Stop()) return withPermissionHint("停止服务失败", err);
  sayLine("检测到服务正在运行，已停止服务以便更新");
  return Error();
}

bool defaultNativeServiceInstallNeedsElevation() {
  serviceOptions options = tarnwickServiceDefinition().Options;
  // Only UserService set to true avoids elevation; the definition leaves it unset, so this returns
  // true.
  return !(options.UserService && *options.UserService);
}

// Reason alone when there is no cause, the cause alone when the reason is blank, otherwise both
// joined: reason "x" with cause "y" gives "x: y".
std::string unsupportedServiceManagerError::text() const {
  if (!err_) return reason_;
  if (trimSpace(reason_).empty()) return err_.text();
  return reason_ + ": " + err_.text();
}

std::function<std::string()> currentServicePlatform = systemServicePlatform;
std::function<Error()> preflightNativeService = defaultPreflightNativeServiceInstall;

Error defaultPreflightNativeServiceInstall() {
  // Creating a handle is the test that the platform has a service manager at all.
  auto handle = newTarnwickNativeService(std::make_shared<serviceControllerProgram>(), tarnwickServiceDefinition());
  if (!handle) return handle.error();
  // The unix-systemv backend also needs the "service" command on the path; its absence is reported
  // as an unsupported manager with the lookup error as cause.
  if (trimSpace(currentServicePlatform()) == "unix-systemv") {
    if (auto found = findExecutable("service"); !found) {
      return Error(std::make_shared<unsupportedServiceManagerError>(
          "系统服务库的 unix-systemv 后端需要 service 命令，但未找到该命令", found.error()));
    }
  }
  return Error();
}

bool looksLikeServiceToolingUnsupported(const Error& err) {
  // The match is a lower-cased substring test, so any error whose text contains "not found"
  // anywhere counts.
  std::string text = toLower(err.text());
  for (const char* phrase : {"exec: \"service\"", "executable file not found", "no such file or directory", "not found",
                             "unsupported service manager"}) {
    if (contains(text, phrase)) return true;
  }
  return false;
}

bool isUnsupportedNativeServiceInstallError(const Error& err) {
  if (!err) return false;
  // The typed unsupported error and the no-service-system error count before the permission check;
  // permission failures are ruled out before the text match.
  if (findError<unsupportedServiceManagerError>(err)) return true;
  if (isError(err, errNoServiceSystemDetected())) return true;
  if (isPermissionError(err)) return false;
  return looksLikeServiceToolingUnsupported(err);
}

}  // namespace tw
