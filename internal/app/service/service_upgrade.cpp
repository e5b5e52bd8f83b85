/*
 * Upgrades the installed service in place, keeping its settings. The lookup combines the installed
 * service config with any Docker Compose deployment. The upgrade refuses on OpenWrt, asks for
 * confirmation unless told yes, and reinstalls with the found ports, cache path and mode. It then
 * accepts the result only after a health check and a capability check. Lookup, prompt, install,
 * health and capabilities are reached through process-wide std::function hooks, and they run in
 * that fixed order, each stopping the upgrade on failure.
 */
#include "app/service/service_upgrade.h"

#include <set>

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/output.h"
#include "app/service/compose/compose_deployment.h"
#include "app/service/health.h"
#include "app/service/install.h"
#include "app/service/openwrt.h"
#include "app/service/prompt.h"
#include "app/service/service_config.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

std::function<Error(const Context&, const ServiceUpgradeOptions&)> upgradeTarnwick = UpgradeTarnwick;
std::function<installedServiceLookup()> inspectInstalledServiceForUpgrade = detectInstalledServiceForUpgrade;
std::function<Expected<std::string>(const std::string&, const std::string&)> confirmServiceUpgrade = promptForInput;
std::function<Error(const Context&, const InstallOptions&)> installTarnwickForUpgrade = InstallTarnwick;

namespace {

// "host:port" of a base URL; "" when it does not parse.
std::string hostPortOf(const std::string& baseURL) {
  // An unparsable URL yields an empty string, which then reaches the install options as an empty
  // listen or admin setting.
  auto parsed = net::parseURL(baseURL);
  return parsed ? parsed->host : std::string();
}

}  // namespace

installedServiceLookup detectInstalledServiceForUpgrade() {
  installedServiceLookup lookup;
  serviceConfigResult cfg = loadInstalledServiceConfig();
  // A failure reading either source ends the lookup, even when the other source alone would have
  // found the deployment.
  if (cfg.Err) {
    lookup.Err = cfg.Err;
    return lookup;
  }
  dockerComposeDiscovery compose = existingDockerComposeDeployment();
  if (compose.Err) {
    lookup.Err = compose.Err;
    return lookup;
  }
  // The config wins whenever it exists; the compose discovery then only chooses the mode, and
  // ports and cache path come from the config.
  if (cfg.Found) {
    lookup.Found = true;
    lookup.Deployment.Mode = compose.Found ? serviceInstallModeDocker : serviceInstallModeNative;
    lookup.Deployment.Config = cfg.Config;
    return lookup;
  }
  // Neither source found: Found stays false with no error, which UpgradeTarnwick turns into the
  // not-installed failure.
  if (!compose.Found) return lookup;

  std::vector<healthCheckTargets> targets = dockerComposeHealthCheckTargets();
  // A compose deployment without readable targets is an error rather than "not installed", since
  // something is deployed.
  if (targets.empty()) {
    lookup.Err = newError("Docker Compose deployment exists but its port configuration cannot be read");
    return lookup;
  }
  // Only the first target is used, and CachePath is left empty in this branch.
  healthCheckTargets first = normalizeHealthCheckTargets(targets.front());
  lookup.Found = true;
  lookup.Deployment.Mode = serviceInstallModeDocker;
  lookup.Deployment.Config.ListenPort = hostPortOf(first.TLSBaseURL);
  lookup.Deployment.Config.AdminPort = hostPortOf(first.AdminBaseURL);
  return lookup;
}

Error UpgradeTarnwick(const Context& ctx, const ServiceUpgradeOptions& opts) {
  if (isOpenWrtPlatform()) return openWrtPackageManagedError("升级");

  installedServiceLookup installed = inspectInstalledServiceForUpgrade();
  if (installed.Err) return errorf("检查已安装服务失败: %w", installed.Err);
  if (!installed.Found) {
    return cliError(errorcode::serviceNotInstalled, "Tarnwick service is not installed", Error(),
                    {"tw-cli", "service", "install"});
  }
  const installedServiceDeployment& deployment = installed.Deployment;

  // Any answer other than "y" after trimming and lowercasing cancels; " Y " proceeds, "yes"
  // cancels.
  if (!opts.Yes) {
    auto answer = confirmServiceUpgrade("确认升级 Tarnwick 并保留现有配置? (y/n)", "y");
    if (!answer) return answer.error();
    if (toLower(trimSpace(*answer)) != "y") return newError("升级已取消");
  }

  InstallOptions install;
  install.VersionURL = trimSpace(opts.VersionURL);
  install.Listen = deployment.Config.ListenPort;
  install.Admin = deployment.Config.AdminPort;
  install.CachePath = deployment.Config.CachePath;
  // The confirmation was already given here, so the install step is told not to prompt again.
  install.Yes = true;
  install.Mode = deployment.Mode;
  if (Error err = installTarnwickForUpgrade(ctx, install)) return errorf("升级 Tarnwick 失败: %w", err);

  HealthResult health = checkHealthForUpgrade(ctx);
  if (!health.healthy()) return errorf("升级后健康验收失败: %s", health.SimpleStatusLine());

  auto capabilities = readCapabilitiesForUpgrade(ctx);
  if (!capabilities) return errorf("升级后能力验收失败: %w", capabilities.error());
  // Example: required {"a","b"} against offered {"a"} leaves missing = {"b"} and fails the
  // acceptance.
  std::set<std::string> offered(capabilities->Capabilities.begin(), capabilities->Capabilities.end());
  std::vector<std::string> missing;
  for (const std::string& name : opts.RequiredCapabilities) {
    if (!offered.count(name)) missing.push_back(name);
  }
  // The schema must be exactly 1 even when nothing is missing, so a different schema fails with an
  // empty missing list.
  if (capabilities->SchemaVersion != 1 || !missing.empty()) {
    return errorf("升级后能力验收失败: schema=%d missing=%s", capabilities->SchemaVersion, join(missing, ","));
  }

  sayLine("Tarnwick 升级完成；现有端口、缓存和部署模式已保留。");
  return Error();
}

}  // namespace tw
