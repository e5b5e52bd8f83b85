// Who may use a file that a download replaces, and how the file that takes
// its place gets the same before any byte is written: its owner and group,
// its permission bits, its access control list (the extended attribute
// system.posix_acl_access) and its other extended attributes. What cannot
// be carried is made up for by narrower bits, never wider: no user may do
// with the new file what the old one denied them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tw::downloadcmd {

// One entry of an access control list, as the kernel keeps it.
struct accessEntry {
  enum Tag : std::uint16_t { Owner = 0x01, User = 0x02, OwningGroup = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;  // rwx as 4, 2, 1
  std::uint32_t id = 0;    // the user or group of User and Group entries
};

// Reads the value of system.posix_acl_access: version 2, then entries of
// eight bytes (tag, permissions, id, little-endian). Nothing for a value
// that is no such list: another version, a size that is no whole number of
// entries, an unknown tag, more entries than the kernel keeps, or no owner,
// owning group or other entry.
std::optional<std::vector<accessEntry>> parseAccessList(std::string_view value);

// The permissions (0 to 7) that hold for everyone but the owner, whichever
// entry applies to them: what is left of the other entry and of every
// entry of the group class once the mask has bounded it. With
// `withOwner`, also bounded by the owner's entry (for an owner who is
// someone else now). `list` empty: the plain permission bits `mode`.
unsigned commonPermissions(const std::vector<accessEntry>& list, mode_t mode, bool withOwner);

// What the users of a regular file rely on.
struct replacedAccess {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // the permission bits (0777)
  enum class List { None, Present, Unknown };
  List list = List::None;  // Unknown: it could not be read
  std::string acl;         // the raw value, when Present
  std::vector<accessEntry> entries;
  // The other extended attributes that are carried, name and value.
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The access of the regular file that `path` reaches (links followed, as
// the name is replaced); nothing when it reaches no regular file. Read from
// that file's handle. Attributes whose values pass a budget of 256 KiB in
// all are left behind; so are those that describe the old content, not its
// users (file capabilities, integrity hashes).
std::optional<replacedAccess> readReplacedAccess(const std::string& path);

// Gives `fd`, a regular file this process just created with mode 0600 and
// has written nothing to, the access `old` describes: the access control
// list (or none, in place of one the folder's default gave it), the other
// attributes where this process may set them, the owner and group where it
// may set them, and the permission bits. When the list, the owner or the
// group cannot be carried, every user but the owner gets only what all of
// them could do before (commonPermissions). Fails only when the file could
// not be kept from being wider than `old` ("chmod TEMP: ...", `shown`).
Error giveReplacedAccess(int fd, const replacedAccess& old, const std::string& shown);

}  // namespace tw::downloadcmd
