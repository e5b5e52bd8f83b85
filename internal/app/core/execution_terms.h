// The names that tool plans, doctor reports and the command catalog share:
// an execution's policy and stages, and how much a command needs the local
// service.
#pragma once

#include <string>
#include <string_view>

namespace tw {

using toolExecutionPolicy = std::string;
using toolExecutionStage = std::string;
using serviceRequirement = std::string;

inline constexpr std::string_view policyLocalPassthrough = "local_passthrough";
inline constexpr std::string_view policyAcceleratedNetwork = "accelerated_network";

inline constexpr std::string_view stageToolVersion = "tool_version";
inline constexpr std::string_view stageServiceHealth = "service_health";
inline constexpr std::string_view stageServiceCapabilities = "service_capabilities";
inline constexpr std::string_view stageExecute = "execute";
inline constexpr std::string_view stageComposeConfig = "compose_config";

inline constexpr std::string_view serviceNever = "never";
inline constexpr std::string_view serviceNetworkOperations = "network_operations";
inline constexpr std::string_view serviceConditional = "conditional";
inline constexpr std::string_view serviceOptional = "optional";

}  // namespace tw
