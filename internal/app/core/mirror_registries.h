// The maker's mirror registries: the names under the maker's domain that
// Docker pulls images through. Docker acceleration re-tags through them,
// service management sets the Docker Hub one as Docker's default mirror, and
// the Homebrew routing pins the GitHub container registry one; the local
// gateway serves them on port 5443 whatever gateway port the service is
// configured with.
#pragma once

namespace tw {

// The Docker Hub mirror registry.
inline constexpr const char* dockerHubMirrorRegistryHost = "docker.tarnwick.internal";

// The GitHub container registry mirror (Homebrew bottles may name it too).
inline constexpr const char* ghcrMirrorRegistryHost = "ghcr.tarnwick.internal";

// The port every mirror registry is reached on.
inline constexpr const char* mirrorRegistryPort = "5443";

}  // namespace tw
