// What the name of a download's output stands for, found as the kernel
// finds it: link by link, each from the folder that holds it, kept open.
// A name that reaches one of this process's descriptor folders in a mount
// of procfs names a descriptor, however it is spelt (/dev/stdout,
// /dev//stdout, /dev/fd/./1, //dev/fd/1, /proc/self/./fd/4,
// /proc/thread-self/fd/4, the same under a second mount of procfs, a link
// of one's own to any of them); any other name ends at an entry of a
// folder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace tw::downloadcmd {

struct outputTarget {
  enum class Kind { Missing, Regular, Directory, Special, Descriptor };
  // Missing also for a name that cannot be looked at: the creation that
  // follows says what is wrong.
  Kind kind = Kind::Missing;
  // What an open of the name would fail with, where nothing can be created
  // in its place either: too many links (ELOOP, past the kernel's 40), a
  // name in a folder of /proc that is none of its entries (ENOENT), or one
  // that may not be looked at there. 0 otherwise.
  int error = 0;
  int descriptor = -1;  // Descriptor: the number named

  // Regular, Directory, Special: the folder that holds the entry at the end
  // of the links, the entry's name there and its status. `throughLink` when
  // that entry is a link of /proc that stands for a file without naming it
  // (another process's "pipe:[...]"): `entry` is then the file behind it.
  UniqueFd folder;
  std::string name;
  bool throughLink = false;
  struct stat entry {};

  // Each entry met on the way, links included: the path that reached it
  // and the path of its folder (links followed as text, for messages), and
  // the folder's status.
  struct step {
    std::string path;
    std::string folderPath;
    struct stat folder;
    struct stat entry;
  };
  std::vector<step> steps;
};

outputTarget resolveOutputTarget(const std::string& path);

// Whether two statuses are of one file (device and inode).
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace tw::downloadcmd
