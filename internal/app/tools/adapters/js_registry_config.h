// Whether a JavaScript package manager's own configuration keeps it native:
// a registry other than the public default, or credentials for the default
// registry, named in the environment or in the configuration files that the
// client reads (.npmrc, .yarnrc, .yarnrc.yml, bunfig.toml,
// pnpm-workspace.yaml, the user's files). Every doubt (an unreadable or
// unparsable file, an unknown value shape) keeps the tool native.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The Yarn client's public default registry ("https://" and a host).
inline constexpr std::string_view publicYarnRegistryOrigin = "https://registry.yarnpkg.com";

// True when the tool (pnpm, yarn, bun or npx) must keep its own registry
// choice for this command line. For npx only the arguments before the package
// count for the directory options.
bool preserveJSRegistryConfiguration(const std::string& tool, const std::vector<std::string>& args);

// `value` cleaned when it is absolute, else `base` joined with `value` and
// cleaned.
std::string absoluteJSDirectory(const std::string& base, const std::string& value);

// Whether a configured registry value (blanks and quotes around it allowed)
// is the public npm or Yarn registry: https, that exact host, no port, no user
// information, query or fragment, and an empty path or "/".
bool publicNPMRegistry(std::string_view value);

}  // namespace tw
