// The conda adapter: the "conda" row and the tests behind it.
//
// A conda install, create or update (or env create/update) is routed only
// when it uses public channels and nothing in its arguments, the environment
// or conda's configuration files names a private source, a token, a proxy, a
// certificate or an unknown setting. Routing gives the child two variables
// that alias the default and the named channels to the gateway, for this run
// only; an offline command keeps them (same cache addresses) but needs no
// service. The tests never fail: any doubt keeps conda native.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_profiles.h"

namespace tw {

// The machine-wide configuration roots read before the user's. Replaceable
// (tests point them at fixtures); default "/etc/conda", "/var/lib/conda".
extern std::vector<std::string> condaMachineConfigurationRoots;

// The row stored under "conda".
toolProfile condaProfile();

// True when an argument is exactly "--offline" or "-o".
bool condaOffline(const std::vector<std::string>& args);

// "defaults", or one of the named channels conda-forge, bioconda, pytorch and
// nvidia, alone or followed by "/label/" and a label name.
bool condaPublicChannel(std::string_view channel);

// True when the command may be configured for the gateway (reads the
// environment, the user's home, conda's configuration roots and, for an
// environment operation, its environment file).
bool condaNeedsConfiguration(const std::vector<std::string>& args);

// True when the file does not exist or holds only public settings.
bool condaPublicConfigFile(const std::string& path);

// True when the YAML document (at most 1048576 bytes) is a mapping of allowed
// keys and values: those of a configuration file, or with `environmentFile`
// those of an environment file.
bool condaPublicYAML(std::string_view data, bool environmentFile);

}  // namespace tw
