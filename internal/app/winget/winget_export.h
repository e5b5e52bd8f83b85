// The native client's export of a prepared download: the check of the files
// it wrote against the verified installers, and their delivery into the
// user's download directory without replacing anything there.
#pragma once

#include <string>
#include <vector>

#include "app/winget/winget_selection.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The regular files of the export folder in walk order (lexical within each
// directory), once every plan's SHA256 is among them; the files are hashed
// under `ctx`.
Expected<std::vector<std::string>> wingetExportFiles(const Context& ctx, const std::string& folder,
                                                     const std::vector<wingetInstallerSelection>& plans);

// Copies `files` (below `sourceRoot`) into `destination` with their relative
// layout; refuses before writing anything when a target exists. The copies
// run under `ctx`.
Error deliverWingetFiles(const Context& ctx, const std::vector<std::string>& files,
                         const std::string& sourceRoot, const std::string& destination);

// One file copy that fails when `destination` exists. The end of `ctx` fails
// it with ctx.err() as it is, and the partial copy is removed.
Error copyWingetExport(const Context& ctx, const std::string& source, const std::string& destination);

}  // namespace tw
