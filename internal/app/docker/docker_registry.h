// The maker's registry mirrors that Docker pulls through; the local gateway
// serves them on port 5443 whatever gateway port the service is configured
// with.
#pragma once

namespace tw {

// The Docker Hub mirror registry (Docker acceleration pulls through it; the
// daemon's default mirror names it too).
inline constexpr const char* dockerHubMirrorRegistryHost = "docker.tarnwick.internal";

// The GitHub container registry mirror (Homebrew bottles may name it too).
inline constexpr const char* ghcrMirrorRegistryHost = "ghcr.tarnwick.internal";

// The port every mirror registry is reached on.
inline constexpr const char* mirrorRegistryPort = "5443";

}  // namespace tw
