// File checks shared by the tools' routing tests. Each answer errs
// on the native side: only a plain does-not-exist answer counts as absent.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tw {

// The largest build, settings or start-up file that a routing test reads.
inline constexpr size_t toolConfigurationFileLimit = 1048576;

// True only when asking for the path says that it does not exist; any other
// answer (found, permission denied, ...) counts as present.
bool toolPathAbsent(const std::string& path);

struct toolFileRead {
  enum class Kind { Absent, Read, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string data;  // Kind::Read only
};

// Reads a regular file of at most `limit` bytes without waiting on it
// (fs::readRegularFile). A larger file, a directory, a FIFO or device (or a
// link to one) or any read failure is Unreadable; a path that does not
// exist is Absent.
toolFileRead readToolConfigFile(const std::string& path, size_t limit = toolConfigurationFileLimit);

// The directory and each parent up to and including the root, in that order.
std::vector<std::string> directoryAndParents(const std::string& dir);

// The current directory; empty when it cannot be determined.
std::string currentDirectory();

}  // namespace tw
