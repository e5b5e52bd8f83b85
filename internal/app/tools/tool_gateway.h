// The gateway's addressing: the maker's domain, one gateway host per upstream
// family, the public origins the tools use by default, the gateway URL form
// and the resolution of the gateway port.
//
// Host values. The local service answers on its TLS port for these names;
// children reach them only through the loopback relay or a command-scoped pin,
// never through public name resolution. They therefore live under
// "tarnwick.internal", a name in the ".internal" top-level domain that is
// reserved for private use and never delegated in the public DNS: if a child
// ever resolved one publicly (a user proxy that ignores the no-proxy list), the
// lookup fails instead of reaching somebody else's server. Each host is
// "<family>.tarnwick.internal"; the GitHub mirror has the short name "gh".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tw {

inline constexpr std::string_view tarnwickDomain = "tarnwick.internal";

// Gateway hosts, by upstream family.
inline constexpr std::string_view githubGatewayHost = "gh.tarnwick.internal";
inline constexpr std::string_view npmGatewayHost = "npm.tarnwick.internal";
inline constexpr std::string_view goModuleGatewayHost = "goproxy.tarnwick.internal";
inline constexpr std::string_view pypiGatewayHost = "pypi.tarnwick.internal";
inline constexpr std::string_view pypiFilesGatewayHost = "pypi-files.tarnwick.internal";
inline constexpr std::string_view homebrewAPIGatewayHost = "brew-api.tarnwick.internal";
inline constexpr std::string_view homebrewBottlesGatewayHost = "brew-bottles.tarnwick.internal";
inline constexpr std::string_view goSDKGatewayHost = "go-sdk.tarnwick.internal";
inline constexpr std::string_view nodejsGatewayHost = "nodejs.tarnwick.internal";
inline constexpr std::string_view nodeUnofficialGatewayHost = "node-unofficial.tarnwick.internal";
inline constexpr std::string_view githubReleaseGatewayHost = "github-release.tarnwick.internal";
inline constexpr std::string_view githubAPIGatewayHost = "github-api.tarnwick.internal";
inline constexpr std::string_view miseVersionsGatewayHost = "mise-versions.tarnwick.internal";
inline constexpr std::string_view sigstoreTUFGatewayHost = "sigstore-tuf.tarnwick.internal";
inline constexpr std::string_view cratesIndexGatewayHost = "crates-index.tarnwick.internal";
inline constexpr std::string_view cratesGatewayHost = "crates.tarnwick.internal";
inline constexpr std::string_view cratesStaticGatewayHost = "crates-static.tarnwick.internal";
inline constexpr std::string_view rustupGatewayHost = "rustup.tarnwick.internal";
inline constexpr std::string_view playwrightGatewayHost = "playwright.tarnwick.internal";
inline constexpr std::string_view mavenGatewayHost = "maven.tarnwick.internal";
inline constexpr std::string_view gradlePluginsGatewayHost = "gradle-plugins.tarnwick.internal";
inline constexpr std::string_view gradleDistributionsGatewayHost = "gradle-dist.tarnwick.internal";
inline constexpr std::string_view nugetGatewayHost = "nuget.tarnwick.internal";
inline constexpr std::string_view nugetFilesGatewayHost = "nuget-files.tarnwick.internal";
inline constexpr std::string_view condaGatewayHost = "conda.tarnwick.internal";
inline constexpr std::string_view condaCommunityGatewayHost = "conda-community.tarnwick.internal";
inline constexpr std::string_view packagistGatewayHost = "packagist.tarnwick.internal";
inline constexpr std::string_view packagistHuaweiGatewayHost = "packagist-huawei.tarnwick.internal";
inline constexpr std::string_view codeloadGatewayHost = "codeload.tarnwick.internal";
inline constexpr std::string_view rubygemsGatewayHost = "rubygems.tarnwick.internal";

// How a child's connections to a gateway host are brought to the local
// service instead of wherever public name resolution would send them.
enum class toolGatewayPinning {
  relay,          // the loopback relay pins the host
  relayCompanion, // the relay pins it only beside the host that names it as companion
  miseObserver,   // the mise progress observer pins the host
  ownRouting,     // the tool's own mechanism reaches it (Homebrew's curl configuration)
};

struct toolGatewayHostRow {
  std::string_view host;
  toolGatewayPinning pinning;
  std::string_view companion = {};  // pinned on the same port whenever this host is
};

// Every gateway host, one row each. The relay's and the mise observer's host
// lists are read from here.
inline constexpr toolGatewayHostRow toolGatewayHosts[] = {
    {githubGatewayHost, toolGatewayPinning::relay},
    {npmGatewayHost, toolGatewayPinning::relay},
    {goModuleGatewayHost, toolGatewayPinning::relay},
    {pypiGatewayHost, toolGatewayPinning::relay, pypiFilesGatewayHost},
    {pypiFilesGatewayHost, toolGatewayPinning::relayCompanion},
    {homebrewAPIGatewayHost, toolGatewayPinning::ownRouting},
    {homebrewBottlesGatewayHost, toolGatewayPinning::ownRouting},
    {goSDKGatewayHost, toolGatewayPinning::miseObserver},
    {nodejsGatewayHost, toolGatewayPinning::miseObserver},
    {nodeUnofficialGatewayHost, toolGatewayPinning::miseObserver},
    {githubReleaseGatewayHost, toolGatewayPinning::miseObserver},
    {githubAPIGatewayHost, toolGatewayPinning::miseObserver},
    {miseVersionsGatewayHost, toolGatewayPinning::miseObserver},
    {sigstoreTUFGatewayHost, toolGatewayPinning::miseObserver},
    {cratesIndexGatewayHost, toolGatewayPinning::relay},
    {cratesGatewayHost, toolGatewayPinning::relay},
    {cratesStaticGatewayHost, toolGatewayPinning::relay},
    {rustupGatewayHost, toolGatewayPinning::relay},
    {playwrightGatewayHost, toolGatewayPinning::relay},
    {mavenGatewayHost, toolGatewayPinning::relay},
    {gradlePluginsGatewayHost, toolGatewayPinning::relay},
    {gradleDistributionsGatewayHost, toolGatewayPinning::relay},
    {nugetGatewayHost, toolGatewayPinning::relay},
    {nugetFilesGatewayHost, toolGatewayPinning::relay},
    {condaGatewayHost, toolGatewayPinning::relay},
    {condaCommunityGatewayHost, toolGatewayPinning::relay},
    {packagistGatewayHost, toolGatewayPinning::relay},
    {packagistHuaweiGatewayHost, toolGatewayPinning::relay},
    {codeloadGatewayHost, toolGatewayPinning::relay},
    {rubygemsGatewayHost, toolGatewayPinning::relay},
};

// The row of a gateway host name (exact, case-sensitive); nullptr for any
// other name.
const toolGatewayHostRow* findToolGatewayHost(std::string_view host);

// Whether a host name is a gateway host with the given pinning.
bool isToolGatewayHostPinnedBy(std::string_view host, toolGatewayPinning pinning);

// Public origins the tools use by default ("https://" and a host, no trailing
// slash). Compared with and rewritten in tool arguments and configurations;
// never contacted by this program.
inline constexpr std::string_view publicGitHubOrigin = "https://github.com";
inline constexpr std::string_view publicNpmRegistryOrigin = "https://registry.npmjs.org";
inline constexpr std::string_view publicGitHubContainerRegistryOrigin = "https://ghcr.io";
inline constexpr std::string_view publicNodejsOrigin = "https://nodejs.org";
inline constexpr std::string_view publicNodeUnofficialBuildsOrigin = "https://unofficial-builds.nodejs.org";
inline constexpr std::string_view publicMiseVersionsOrigin = "https://mise-versions.jdx.dev";
inline constexpr std::string_view publicGitHubAPIOrigin = "https://api.github.com";
inline constexpr std::string_view publicSigstoreTUFOrigin = "https://tuf-repo-cdn.sigstore.dev";
// The public Rust crate registry's name, as the Cargo explanation shows it.
inline constexpr std::string_view publicCrateRegistryName = "crates.io";

inline constexpr std::string_view defaultToolGatewayPort = "5443";

// "https://" + host + ":" + port + path.
std::string toolGatewayURL(std::string_view host, std::string_view port, std::string_view path = "");

// The gateway port for tool commands. Replaceable; default
// configuredToolGatewayPort.
extern std::function<Expected<std::string>()> resolveToolGatewayPort;

// TARNWICK_PORT when it gives a port; else the installed configuration's
// gateway; else (no configuration, or one without a usable port) the first
// compose deployment target with a port; else "5443". An unreadable
// configuration fails with "cannot resolve Tarnwick gateway port: %w".
Expected<std::string> configuredToolGatewayPort();

// A port number 1..65535 in canonical decimal, or a listen address read the
// way the service's health targets read it; empty when it gives no port.
std::string normalizeToolGatewayPort(std::string_view value);

// The canonical port of a gateway base URL such as "https://127.0.0.1:5443";
// empty when the URL has no port from 1 to 65535.
std::string toolGatewayPortFromTargets(std::string_view tlsBaseURL);

// Where the port resolution reads the service's side. Replaceable; the
// defaults reach the service configuration reader and the compose scanner.
//
// The installed configuration's gateway base URL as its health targets give
// it; std::nullopt when no configuration is installed; an error when the
// configuration cannot be read.
extern std::function<Expected<std::optional<std::string>>()> installedToolGatewayBaseURL;
// The gateway base URLs of the compose deployment's health targets, in order.
extern std::function<std::vector<std::string>()> composeToolGatewayBaseURLs;
// The gateway base URL of a configuration whose gateway listens on `address`.
extern std::function<std::string(const std::string& address)> toolGatewayBaseURLForAddress;

}  // namespace tw
