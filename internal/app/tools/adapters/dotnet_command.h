// The .NET adapter: the "dotnet" row and its routing test.
//
// Only a plain `dotnet restore` is ever routed, and only when its arguments,
// the environment, the user's and the machine's NuGet configuration and the
// project tree name nothing but the public NuGet v3 feed. A routed restore
// gets "--source" with the gateway's service index; every other dotnet
// command runs natively. The test never fails: any doubt keeps dotnet native.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_profiles.h"

namespace tw {

// The public NuGet API host, the only feed host a public configuration names.
inline constexpr std::string_view publicNuGetAPIHost = "api.nuget.org";

// The machine-wide NuGet configuration root. Replaceable (tests point it at a
// fixture); default "/etc/opt/NuGet/Config".
extern std::string dotnetMachineConfigurationRoot;

// The row stored under "dotnet".
toolProfile dotnetProfile();

// Both the gateway test and the configuration test of the row: true when the
// command is a restore that may be routed.
bool dotnetNeedsConfiguration(const std::vector<std::string>& args);

// True when the directory holds a NuGet configuration file that is not
// public-only, or cannot be listed. Looks at files named "nuget.config" (any
// letter case), and with `all` at every file whose name ends in ".config".
// A directory that does not exist holds none.
bool dotnetCustomConfigurationDirectory(const std::string& dir, bool all);

// True when the document is a NuGet configuration that names only the public
// v3 feed (at least once) and a few harmless settings; at most 1048576 bytes.
bool dotnetPublicConfiguration(std::string_view data);

}  // namespace tw
