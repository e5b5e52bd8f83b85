// The machine-readable failure codes: each is spelled here once, and the
// commands, the failure envelope and the doctor checks name them through
// these constants.
#pragma once

namespace tw::errorcode {

// Command line and tool runs.
inline constexpr const char* invalidArgument = "INVALID_ARGUMENT";
inline constexpr const char* unknownCommand = "UNKNOWN_COMMAND";
inline constexpr const char* unknownTool = "UNKNOWN_TOOL";
inline constexpr const char* unsupportedOption = "UNSUPPORTED_OPTION";
inline constexpr const char* operationFailed = "OPERATION_FAILED";
inline constexpr const char* permissionDenied = "PERMISSION_DENIED";
inline constexpr const char* toolNotFound = "TOOL_NOT_FOUND";
inline constexpr const char* toolExecutionFailed = "TOOL_EXECUTION_FAILED";
inline constexpr const char* toolVersionUnsupported = "TOOL_VERSION_UNSUPPORTED";
inline constexpr const char* downloadFailed = "DOWNLOAD_FAILED";

// The local service. TARNWICK_SERVICE_NOT_INSTALLED is the service layer's
// own code; the failure envelope shows it as SERVICE_NOT_INSTALLED.
inline constexpr const char* serviceNotInstalled = "SERVICE_NOT_INSTALLED";
inline constexpr const char* tarnwickServiceNotInstalled = "TARNWICK_SERVICE_NOT_INSTALLED";
inline constexpr const char* serviceUpgradeRequired = "SERVICE_UPGRADE_REQUIRED";
inline constexpr const char* serviceConfigurationError = "SERVICE_CONFIGURATION_ERROR";
inline constexpr const char* serviceStateUnknown = "SERVICE_STATE_UNKNOWN";
inline constexpr const char* serviceStopped = "SERVICE_STOPPED";
inline constexpr const char* serviceUnhealthy = "SERVICE_UNHEALTHY";
inline constexpr const char* openwrtPackageManaged = "OPENWRT_PACKAGE_MANAGED";
// The next action of that failure: the router's package manager keeps the service.
inline constexpr const char* openwrtRecoveryAction = "use opkg/Orbfen";

// Scoop workflows and the controlled runtime.
inline constexpr const char* scoopAccelerationRequired = "SCOOP_ACCELERATION_REQUIRED";
inline constexpr const char* scoopBucketGitRequired = "SCOOP_BUCKET_GIT_REQUIRED";
inline constexpr const char* scoopCachePathInvalid = "SCOOP_CACHE_PATH_INVALID";
inline constexpr const char* scoopCapabilityMissing = "SCOOP_CAPABILITY_MISSING";
inline constexpr const char* scoopContractInvalid = "SCOOP_CONTRACT_INVALID";
inline constexpr const char* scoopDependencyCycle = "SCOOP_DEPENDENCY_CYCLE";
inline constexpr const char* scoopIntegrityMismatch = "SCOOP_INTEGRITY_MISMATCH";
inline constexpr const char* scoopIntegrityUnsupported = "SCOOP_INTEGRITY_UNSUPPORTED";
inline constexpr const char* scoopNativeFailed = "SCOOP_NATIVE_FAILED";
inline constexpr const char* scoopRuntimeCleanupFailed = "SCOOP_RUNTIME_CLEANUP_FAILED";
inline constexpr const char* scoopRuntimeIdentityMismatch = "SCOOP_RUNTIME_IDENTITY_MISMATCH";
inline constexpr const char* scoopRuntimePortUnavailable = "SCOOP_RUNTIME_PORT_UNAVAILABLE";
inline constexpr const char* scoopRuntimeStartFailed = "SCOOP_RUNTIME_START_FAILED";

}  // namespace tw::errorcode
