// What service management shares: what the program relies on from the
// Tarnwick service, the one line prompt, the default cache directory and the
// small error classifiers the service operations share.
#pragma once

#include <functional>
#include <string>

#include "app/service/service_options.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tw {

// The service's admin API and gateway paths.
inline constexpr const char* adminSummaryPath = "/api/summary";
inline constexpr const char* adminMirrorsOverviewPath = "/api/mirrors/overview";
inline constexpr const char* adminCapabilitiesPath = "/api/v1/capabilities";
inline constexpr const char* adminCacheCleanupPath = "/api/cache/cleanup";
inline constexpr const char* adminLoginQRCodePath = "/api/tw-ctl/webchat/auth-qrcode";
inline constexpr const char* adminLoginAuthPath = "/api/tw-ctl/webchat/auth";
inline constexpr const char* adminLogoutPath = "/api/tw-ctl/webchat/logout";
inline constexpr const char* adminTrafficBalanceCachePath = "/api/tw-ctl/traffic-balance/cache";
inline constexpr const char* gatewayRegistryPath = "/v2/";

// The service's command line: "-localAddr=", "-adminAddr=", "-cachePath=".
inline constexpr const char* serviceListenFlag = "-localAddr=";
inline constexpr const char* serviceAdminFlag = "-adminAddr=";
inline constexpr const char* serviceCachePathFlag = "-cachePath=";

// The router package of the service on OpenWrt.
inline constexpr const char* openWrtServiceName = "orbfenbooster";
inline constexpr const char* openWrtInitScript = "/etc/init.d/orbfenbooster";
inline constexpr const char* openWrtUCISection = "orbfenbooster.@orbfenbooster[0]";
inline constexpr const char* openWrtReleaseMarker = "/etc/openwrt_release";

// The state of a service as the service manager reports it.
enum class serviceStatus { unknown, running, stopped };

// The service manager's "no service system detected" error (its
// "not installed" error is errServiceNotInstalled in app/errors.h).
Error errNoServiceSystemDetected();

// The settings of one installed service. The values are addresses (":5443",
// "127.0.0.1:5443" or a bare port), not only ports.
struct userConfig {
  std::string ListenPort;
  std::string AdminPort;
  std::string CachePath;

  friend bool operator==(const userConfig&, const userConfig&) = default;
};

// InstallOptions, ServiceInstallMode and effectiveServiceInstallMode live in
// app/service_options.h beside the routers that fill them; these are the
// three modes.
inline const ServiceInstallMode serviceInstallModeAuto = "auto";
inline const ServiceInstallMode serviceInstallModeNative = "native";
inline const ServiceInstallMode serviceInstallModeDocker = "docker";

// One interactive line on the terminal: shows "LABEL (默认: DEFAULT)", reads
// one line, and gives the trimmed answer or, for an empty one, the default
// unchanged. Standard input need not be a terminal; its end before a line
// fails with "读取 LABEL 失败: EOF".
Expected<std::string> promptForInput(const std::string& label, const std::string& defaultValue);
// The same on a given input descriptor and output writer.
Expected<std::string> promptForInputOn(int inputFd, Writer& out, const std::string& label,
                                       const std::string& defaultValue);

// The three questions of the native installation, in order.
Expected<userConfig> collectUserConfigWithDefaults(const userConfig& defaults);

// The addresses and cache path an installation starts from: the trimmed
// options, or "5443", "5003" and the default cache directory where empty.
userConfig userConfigFromInstallOptions(const InstallOptions& opts);

// A bare port becomes ":PORT"; anything else is returned trimmed.
std::string normalizeAddr(const std::string& input);

// "tarnwick" in the system temporary directory.
std::string defaultCacheDirPath();
extern std::function<std::string()> defaultCacheDirFunc;

// The exit status of a failed child found in the chain, or -1.
int commandErrorExitCode(const Error& err);

// Whether a failure means missing rights: "permission denied", "access
// denied" or "operation not permitted" in any letter case, but never the
// service manager's not-installed or no-service-system errors.
bool isPermissionError(const Error& err);

}  // namespace tw
