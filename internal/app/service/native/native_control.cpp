/*
 * Starts, stops, restarts and queries the installed native service through a handle built from the
 * installation directory's definition. statusOf rewrites a failed status query into either the
 * coded not-installed error or a wrapped query error. openWithStatus pairs a fresh handle with
 * that status, so start and stop fail early and skip work that is already done.
 */
#include "app/service/native/native_control.h"

#include "app/core/error_codes.h"
#include "app/core/errors.h"
#include "app/core/output.h"
#include "app/service/native/native_service.h"
#include "app/service/permission_error.h"
#include "platform/format.h"

namespace tw {
namespace {

// Keeps the state the manager reported and rewrites only the error: the manager's not-installed
// error becomes the coded one with the original as cause, and any other failure is wrapped.
serviceStatusResult statusOf(systemService& service) {
  serviceStatusResult status = service.Status();
  if (!status.Err) return status;
  if (isError(status.Err, errServiceNotInstalled())) {
    status.Err = newCodedError(errorcode::tarnwickServiceNotInstalled, "服务未安装", status.Err);
  } else {
    status.Err = errorf("查询服务状态失败: %w", status.Err);
  }
  return status;
}

// The handle and its state, or the error that ends an action.
struct openedService {
  systemServiceHandle Service;
  serviceStatusResult Status;
};

// A status error ends the action here, so start and stop never act on a service whose state could
// not be read, an unregistered one included.
Expected<openedService> openWithStatus() {
  auto service = newNativeService();
  if (!service) return service.error();
  serviceStatusResult status = statusOf(**service);
  if (status.Err) return status.Err;
  return openedService{*service, status};
}

}  // namespace

Expected<systemServiceHandle> newNativeService() {
  auto definition = installedServiceDefinition();
  if (!definition) return errorf("创建系统服务失败: %w", definition.error());
  auto handle = newTarnwickNativeService(std::make_shared<serviceControllerProgram>(), *definition);
  if (!handle) return errorf("创建系统服务失败: %w", handle.error());
  return handle;
}

serviceStatusResult nativeTarnwickServiceStatus() {
  auto service = newNativeService();
  // Without a handle the state is unknown and the creation error is the result.
  if (!service) return {serviceStatus::unknown, service.error()};
  return statusOf(**service);
}

Error nativeStartTarnwickService() {
  auto opened = openWithStatus();
  if (!opened) return opened.error();
  if (opened->Status.Status == serviceStatus::running) {
    sayLine("服务已在运行");
    return Error();
  }
  if (Error err = opened->Service->Start()) return withPermissionHint("启动服务失败", err);
  sayLine("服务已启动");
  return Error();
}

Error nativeStopTarnwickService() {
  auto opened = openWithStatus();
  if (!opened) return opened.error();
  // Any state but running, unknown included, counts as stopped: success without calling Stop.
  if (opened->Status.Status != serviceStatus::running) {
    sayLine("服务未在运行");
    return Error();
  }
  if (Error err = opened->Service->Stop()) return withPermissionHint("停止服务失败", err);
  sayLine("服务已停止");
  return Error();
}

Error nativeRestartTarnwickService() {
  // A stopped service makes stop return success after its message, so restart still goes on to
  // start it.
  if (Error err = nativeStopTarnwickService()) return err;
  return nativeStartTarnwickService();
}

}  // namespace tw
