// The service's files in the system temporary directory, which every local
// user shares on this platform. Whatever service management reads, writes,
// creates or removes below that directory passes the owner rule first (see
// hostpath::checkTrustedBelow): the path and each folder between the
// temporary directory and it are owned by root or the effective user,
// writable by no one else, and no link. Paths elsewhere are not judged.
//
// A refusal matches hostpath::errUntrusted() and reads as the rule's own
// account (the first element failing it and why) followed by what the user
// can do: set the variable that moves the path into a folder of their own.
#pragma once

#include <string>

#include "platform/error.h"

namespace tw {

// What placed a path in the shared directory, and so which variable moves
// it out.
enum class sharedTempPlace {
  serviceFolder,  // "Tarnwick" (service.json, bin), there when PROGRAMDATA is empty
  cacheFolder,    // the cache folder, by default "tarnwick" in the temporary directory (TMPDIR)
};

// true: go on (outside the shared directory, or there and every element
// trusted); false: an element below the shared directory is missing, so
// there is nothing there to read or remove; or the refusal.
Expected<bool> checkSharedTempPath(const std::string& path, sharedTempPlace place);

// Makes `dir` with its parents. Below the shared directory each missing
// folder gets exactly mode 0755 whatever the umask and each one already
// there must pass the rule; elsewhere fs::mkdirAll with mode 0755.
Error makeSharedTempDirs(const std::string& dir, sharedTempPlace place);

// A failure of the two above headed for its message: "REFUSED: ..." when
// the rule refused the path, "FAILED: ..." for any other.
Error sharedTempFailure(const Error& err, const std::string& refused, const std::string& failed);

}  // namespace tw
