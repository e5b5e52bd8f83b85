// The Tarnwick service as this program reaches it: the paths of its admin
// API and of its gateway's registry probe, and the flags of its command line.
#pragma once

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

}  // namespace tw
