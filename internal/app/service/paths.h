// Host path rules that differ between Windows and this platform.
#pragma once

#include <string>

#include "platform/error.h"

namespace tw {

// The local path named by the path part of a "file://" URL. On Windows every
// "/" becomes "\" and "\C:\..." loses its first backslash; elsewhere the path
// is used as it stands.
std::string localPathFromFileURLPath(const std::string& urlPath);

// The Windows rule above as a text function, for every host.
std::string windowsPathFromFileURLPath(const std::string& urlPath);

// The absolute path of the running program.
Expected<std::string> currentExecutablePath();

}  // namespace tw
