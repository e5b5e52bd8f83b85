/*
 * Small file-system probes for tool routing: a stat-based absence test, a bounded read that sorts
 * outcomes into Absent, Read or Unreadable, the list of a directory and its ancestors, and the
 * working directory; none keeps state.
 */
#include "app/tools/tool_config_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/fs.h"

namespace tw {

bool toolPathAbsent(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  // Only an errno that fs::isNotExistErrno accepts counts as absent, so a denied stat reads as
  // present.
  return fs::isNotExistErrno(errno);
}

toolFileRead readToolConfigFile(const std::string& path, size_t limit) {
  toolFileRead result;
  auto data = fs::readRegularFile(path, limit);
  if (!data) {
    // The result starts as Unreadable, so every other failure keeps that kind with empty data.
    if (isError(data.error(), fs::errNotExist())) result.kind = toolFileRead::Kind::Absent;
    return result;
  }
  result.kind = toolFileRead::Kind::Read;
  result.data = std::move(*data);
  return result;
}

std::vector<std::string> directoryAndParents(const std::string& dir) {
  std::vector<std::string> out;
  std::string current = dir;
  while (!current.empty()) {
    out.push_back(current);
    std::string parent = fs::dirName(current);
    // The walk ends when dirName returns its own input, after that path is pushed; an empty input
    // gives an empty list.
    if (parent == current) break;
    current = parent;
  }
  return out;
}

std::string currentDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace tw
