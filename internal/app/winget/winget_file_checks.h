// The file checks the WinGet workflows share: a file's SHA-256, lexical
// containment in a workspace, and the refusal of links below it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The SHA-256 of the file's bytes, 64 lower-case hexadecimal digits; an open
// or read failure is returned unchanged. The file is read under `ctx`, block
// by block: once it ends, the hash fails with ctx.err().
Expected<std::string> wingetFileHash(const Context& ctx, const std::string& path);

// Whether `err` is the end of `ctx` (a hash or copy it cut short). Such a
// failure goes up as it is, never folded into a "differs" or "corrupt"
// verdict on the file.
bool wingetContextEnded(const Context& ctx, const Error& err);

// Examines `path` without following a link: true when it exists (`*st`
// filled), false when it does not, an error for any other failure.
Expected<bool> wingetLstat(const std::string& path, struct stat* st);

// Whether `path` lies strictly inside `root`, lexically; no file is examined.
bool wingetInside(const std::string& root, const std::string& path);

// Refuses a path that leaves `root` or passes through a symbolic link below
// it. Components that do not exist yet pass; the root itself is not examined.
Error wingetNoLinks(const std::string& root, const std::string& path);

}  // namespace tw
