/*
 * Resolves the install mode from the options, then runs one installation. A router platform is
 * refused first, then an administrator relaunch may take over, and only after that does a time
 * limit start for the Docker Compose deployment or the native install. The mode is resolved first
 * because the relaunch, the stop of a running native service and the fallback choice all read it.
 * In mode auto, a native error that isUnsupportedNativeServiceInstallError accepts becomes a
 * Compose deployment; in mode native the same error is returned as is.
 */
#include "app/service/install.h"

#include "app/core/output.h"
#include "app/service/compose/compose_install.h"
#include "app/service/elevation.h"
#include "app/service/native/native_install.h"
#include "app/service/native/native_service.h"
#include "app/service/openwrt.h"
#include "app/service/service_config.h"
#include "platform/format.h"
#include "platform/scope_exit.h"
#include "platform/strings.h"

namespace tw {

Expected<ServiceInstallMode> effectiveServiceInstallMode(const InstallOptions& opts) {
  // An empty mode means auto; --force-docker is accepted only beside auto or docker, so native
  // plus --force-docker is an error, not a silent override.
  ServiceInstallMode mode = opts.Mode.empty() ? serviceInstallModeAuto : opts.Mode;
  if (opts.ForceDocker) {
    if (mode != serviceInstallModeAuto && mode != serviceInstallModeDocker) {
      return errorf("--force-docker conflicts with service install mode %q", mode);
    }
    mode = serviceInstallModeDocker;
  }
  // Any other value, such as a mistyped mode, is rejected only after the force check, so
  // --force-docker never hides it.
  if (mode == serviceInstallModeAuto || mode == serviceInstallModeNative || mode == serviceInstallModeDocker) return mode;
  return errorf("invalid service install mode %q; want auto, native, or docker", mode);
}

userConfig userConfigFromInstallOptions(const InstallOptions& opts) {
  userConfig cfg;
  cfg.ListenPort = trimSpace(opts.Listen);
  if (cfg.ListenPort.empty()) cfg.ListenPort = "5443";
  cfg.AdminPort = trimSpace(opts.Admin);
  if (cfg.AdminPort.empty()) cfg.AdminPort = "5003";
  cfg.CachePath = trimSpace(opts.CachePath);
  if (cfg.CachePath.empty()) cfg.CachePath = defaultCacheDirFunc();
  return cfg;
}

// The menu calls through this function value, so the install entry it reaches can be replaced
// without touching InstallTarnwick.
std::function<Error(const Context&, const InstallOptions&)> installTarnwick = InstallTarnwick;
std::function<Error()> stopNativeServiceForInstall = stopServiceIfRunning;

Error InstallTarnwick(const Context& ctx, InstallOptions opts) {
  if (isOpenWrtPlatform()) return openWrtPackageManagedError("安装");
  auto mode = effectiveServiceInstallMode(opts);
  if (!mode) return mode.error();
  // The resolved mode is written back so the relaunch and the installers all see it; ForceDocker
  // becomes true for docker however that mode was asked for.
  opts.Mode = *mode;
  opts.ForceDocker = *mode == serviceInstallModeDocker;

  // When the relaunch handled the install, its result is the result here and this process does
  // nothing more.
  if (auto [handled, err] = maybeRunElevatedInstall(ctx, opts); err || handled) return err;

  // The limit is taken only after elevation, so a relaunch does not spend it; cancelOnReturn
  // cancels the derived context on every return.
  auto [limitedBase, cancel] = ctx.withTimeout(installTimeLimit).withCancel();
  ScopeExit cancelOnReturn(cancel);
  const Context& limited = limitedBase;

  if (*mode == serviceInstallModeDocker) {
    // In docker mode a failed stop is only a warning and the deployment goes on.
    if (Error err = stopNativeServiceForInstall()) {
      sayLineOn(*cliErrorOutput, format("警告: 停止原生服务失败，仍继续 Docker Compose 安装: %v", err));
    }
    return installDockerComposeFallbackFromOptions(limited, opts, newError("已指定 --force-docker"));
  }

  bool automatic = *mode == serviceInstallModeAuto;
  // Outside docker mode a stop error ends the install, except that in auto an unsupported error
  // switches to Compose; the preflight follows the same rule.
  if (Error err = stopNativeServiceForInstall()) {
    if (automatic && isUnsupportedNativeServiceInstallError(err)) {
      return installDockerComposeFallbackFromOptions(limited, opts, err);
    }
    return err;
  }
  if (Error err = preflightNativeService()) {
    if (automatic && isUnsupportedNativeServiceInstallError(err)) {
      return installDockerComposeFallbackFromOptions(limited, opts, err);
    }
    return err;
  }
  return installNativeTarnwick(limited, opts);
}

}  // namespace tw
