/*
 * Chooses which deployment answers status and control: on OpenWrt only the router package;
 * elsewhere the native service manager first. The Docker Compose deployment takes over when the
 * native answer means no native service, or when native reports a state other than running and a
 * compose deployment exists. controlTarnwickService applies this rule to start, stop and restart,
 * each passing its router verb and label, its compose action and its native action. The status
 * labels map the resulting state or error to the printed text.
 */
#include "app/service/service_control.h"

#include "app/core/errors.h"
#include "app/service/native/native_control.h"
#include "app/service/native/native_service.h"
#include "app/service/openwrt.h"
#include "app/service/service_config.h"
#include "platform/signals.h"

namespace tw {
namespace {

using composeAction = std::function<composeActionResult(const Context&)>;

// The rule every action follows; the router's words and the native and
// compose variants differ.
Error controlTarnwickService(const char* routerAction, const char* routerLabel, const composeAction& compose,
                             const std::function<Error()>& native) {
  if (isOpenWrtPlatform()) return runOpenWrtServiceAction(routerAction, routerLabel);
  serviceStatusResult state = nativeTarnwickServiceStatus();
  if (state.Err) {
    // A native error other than "no native service" is returned as is; otherwise the compose
    // action decides, and when it did not handle the call the native error stands.
    if (!shouldFallbackToDockerComposeService(state.Err)) return state.Err;
    auto [handled, err] = compose(signals::commandContext());
    return handled ? err : state.Err;
  }
  // A native service that is not running yields to a compose deployment if one exists: a discovery
  // or action error is returned, a handled action ends here, and only without compose does the
  // native action run. A running native service is always acted on natively.
  if (state.Status != serviceStatus::running) {
    auto [handled, err] = runDockerComposeServiceActionIfExists(signals::commandContext(), compose);
    if (err) return err;
    if (handled) return Error();
  }
  return native();
}

}  // namespace

bool shouldFallbackToDockerComposeService(const Error& err) {
  return isNotInstalledError(err) || isUnsupportedNativeServiceInstallError(err);
}

serviceStatusResult fallbackDockerComposeServiceStatus(const Context& ctx, serviceStatus originalStatus,
                                                       const Error& originalErr) {
  composeServiceStatus compose = dockerComposeTarnwickServiceStatus(ctx);
  // Without a compose deployment the caller's own status and error pass through unchanged.
  if (!compose.Exists) return {originalStatus, originalErr};
  if (compose.Err) return {serviceStatus::unknown, compose.Err};
  return {compose.Status, Error()};
}

composeActionResult runDockerComposeServiceActionIfExists(const Context& ctx, const composeAction& action) {
  dockerComposeDiscovery found = existingDockerComposeDeployment();
  // A discovery error is reported as not handled with that error, which the caller returns before
  // checking handled.
  if (found.Err) return {false, found.Err};
  if (!found.Found) return {false, Error()};
  return action(ctx);
}

serviceStatusResult TarnwickServiceStatus() {
  if (isOpenWrtPlatform()) {
    auto status = openWrtTarnwickServiceStatus();
    // A router status error is reported with status unknown.
    if (!status) return {serviceStatus::unknown, status.error()};
    return {*status, Error()};
  }
  serviceStatusResult native = nativeTarnwickServiceStatus();
  if (native.Err) {
    if (shouldFallbackToDockerComposeService(native.Err)) {
      return fallbackDockerComposeServiceStatus(signals::commandContext(), native.Status, native.Err);
    }
    return native;
  }
  if (native.Status != serviceStatus::running) {
    composeServiceStatus compose = dockerComposeTarnwickServiceStatus(signals::commandContext());
    if (compose.Exists) {
      if (compose.Err) return {serviceStatus::unknown, compose.Err};
      return {compose.Status, Error()};
    }
  }
  return native;
}

Error StartTarnwickService() {
  return controlTarnwickService("start", "启动", startDockerComposeTarnwickService, nativeStartTarnwickService);
}

Error StopTarnwickService() {
  return controlTarnwickService("stop", "停止", stopDockerComposeTarnwickService, nativeStopTarnwickService);
}

Error RestartTarnwickService() {
  return controlTarnwickService("restart", "重启", restartDockerComposeTarnwickService, nativeRestartTarnwickService);
}

std::string statusToLabel(serviceStatus status, const Error& err) {
  // Any error decides the label whatever the status: not installed gives "未安装", every other error
  // "未知".
  if (err) return isNotInstalledError(err) ? "未安装" : "未知";
  switch (status) {
    case serviceStatus::running:
      return "运行中";
    case serviceStatus::stopped:
      return "已停止";
    default:
      return "未知";
  }
}

// The label and the error come back together, so the caller can print the label and still fail.
std::pair<std::string, Error> ServiceStatusLabel() {
  serviceStatusResult state = TarnwickServiceStatus();
  return {statusToLabel(state.Status, state.Err), state.Err};
}

}  // namespace tw
