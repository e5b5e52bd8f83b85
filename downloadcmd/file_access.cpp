#include "downloadcmd/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace tw::downloadcmd {
namespace {

constexpr const char* accessListAttribute = "system.posix_acl_access";
constexpr std::uint32_t accessListVersion = 2;
constexpr std::size_t attributeValueMax = 65536;  // the kernel's XATTR_SIZE_MAX
constexpr std::size_t attributeListMax = 65536;   // and XATTR_LIST_MAX
constexpr std::size_t carriedAttributesBudget = 256 * 1024;

std::uint32_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The value of one attribute of the file `path` names (a handle's name in
// /proc), within `limit` bytes: nothing with *err set (ENODATA: there is
// none). A value that grows while it is read is asked for again.
std::optional<std::string> attributeOf(const std::string& path, const char* name, std::size_t limit, int* err) {
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) {
      *err = errno;
      return std::nullopt;
    }
    if (static_cast<std::size_t>(size) > limit) {
      *err = E2BIG;
      return std::nullopt;
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) {
      *err = errno;
      return std::nullopt;
    }
  }
  *err = ERANGE;
  return std::nullopt;
}

// The names of the file's attributes; nothing when they cannot be listed
// (a file system without attributes lists none).
std::optional<std::vector<std::string>> attributeNames(const std::string& path) {
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>();
      return std::nullopt;
    }
    if (static_cast<std::size_t>(size) > attributeListMax) return std::nullopt;
    std::string list(static_cast<std::size_t>(size), '\0');
    ssize_t got = ::listxattr(path.c_str(), list.data(), list.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return std::nullopt;
    }
    list.resize(static_cast<std::size_t>(got));
    std::vector<std::string> names;
    for (std::size_t start = 0; start < list.size();) {
      std::size_t end = list.find('\0', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) names.emplace_back(list, start, end - start);
      start = end + 1;
    }
    return names;
  }
  return std::nullopt;
}

// Whether an attribute goes with the file that replaces this one. The
// access control list is carried by itself; the other system attributes
// belong to their file system's own rules. File capabilities and integrity
// hashes describe the old content: a write of new content in place drops
// them too.
bool carriedAttribute(const std::string& name) {
  if (hasPrefix(name, "system.")) return false;
  return name != "security.capability" && name != "security.ima" && name != "security.evm";
}

}  // namespace

std::optional<std::vector<accessEntry>> parseAccessList(std::string_view value) {
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || value.size() > attributeValueMax) return std::nullopt;
  if (littleEndian(value, 0, 4) != accessListVersion) return std::nullopt;
  std::vector<accessEntry> entries;
  entries.reserve((value.size() - 4) / 8);
  bool owner = false, owningGroup = false, other = false;
  for (std::size_t at = 4; at < value.size(); at += 8) {
    accessEntry e;
    e.tag = static_cast<std::uint16_t>(littleEndian(value, at, 2));
    e.perm = static_cast<std::uint16_t>(littleEndian(value, at + 2, 2) & 7);
    e.id = littleEndian(value, at + 4, 4);
    switch (e.tag) {
      case accessEntry::Owner: owner = true; break;
      case accessEntry::OwningGroup: owningGroup = true; break;
      case accessEntry::Other: other = true; break;
      case accessEntry::User:
      case accessEntry::Group:
      case accessEntry::Mask: break;
      default: return std::nullopt;
    }
    entries.push_back(e);
  }
  if (!owner || !owningGroup || !other) return std::nullopt;
  return entries;
}

unsigned commonPermissions(const std::vector<accessEntry>& list, mode_t mode, bool withOwner) {
  if (list.empty()) {
    unsigned common = (mode >> 3 & 7) & (mode & 7);
    return withOwner ? common & (mode >> 6 & 7) : common;
  }
  unsigned mask = 7;
  for (const accessEntry& e : list)
    if (e.tag == accessEntry::Mask) mask = e.perm;
  unsigned common = 7;
  for (const accessEntry& e : list) {
    switch (e.tag) {
      case accessEntry::Owner:
        if (withOwner) common &= e.perm;
        break;
      case accessEntry::User:
      case accessEntry::OwningGroup:
      case accessEntry::Group: common &= e.perm & mask; break;
      case accessEntry::Other: common &= e.perm; break;
      default: break;
    }
  }
  return common;
}

std::optional<replacedAccess> readReplacedAccess(const std::string& path) {
  // A handle that reads nothing: the file need not be readable to be
  // replaced, and a FIFO or device is never opened by it.
  UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st;
  if (!handle.valid() || ::fstat(handle.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  replacedAccess old;
  old.uid = st.st_uid;
  old.gid = st.st_gid;
  old.mode = st.st_mode & 0777;
  const std::string held = "/proc/self/fd/" + std::to_string(handle.get());
  int err = 0;
  if (auto acl = attributeOf(held, accessListAttribute, attributeValueMax, &err)) {
    if (auto entries = parseAccessList(*acl)) {
      old.list = replacedAccess::List::Present;
      old.acl = std::move(*acl);
      old.entries = std::move(*entries);
    } else {
      old.list = replacedAccess::List::Unknown;
    }
  } else {
    old.list = err == ENODATA || err == ENOTSUP ? replacedAccess::List::None : replacedAccess::List::Unknown;
  }
  std::size_t budget = carriedAttributesBudget;
  for (const std::string& name : attributeNames(held).value_or(std::vector<std::string>())) {
    if (!carriedAttribute(name)) continue;
    auto value = attributeOf(held, name.c_str(), budget, &err);
    if (!value) continue;
    budget -= value->size();
    old.attributes.emplace_back(name, std::move(*value));
  }
  return old;
}

Error giveReplacedAccess(int fd, const replacedAccess& old, const std::string& shown) {
  bool exact = true;
  bool ownerCarried = true;
  // The list first, while this process owns the file. A file with none
  // takes none, not what the folder's default list gave the new one.
  if (old.list == replacedAccess::List::Present) {
    if (::fsetxattr(fd, accessListAttribute, old.acl.data(), old.acl.size(), 0) != 0) exact = false;
  } else {
    if (::fremovexattr(fd, accessListAttribute) != 0 && errno != ENODATA && errno != ENOTSUP) exact = false;
    if (old.list == replacedAccess::List::Unknown) exact = false;
  }
  for (const auto& [name, value] : old.attributes) (void)::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
  struct stat now;
  if (::fstat(fd, &now) != 0) return fs::pathError("stat", shown, errno);
  if (now.st_uid != old.uid || now.st_gid != old.gid) {
    if (::fchown(fd, old.uid, old.gid) != 0) {
      ownerCarried = now.st_uid == old.uid;
      if (!ownerCarried) exact = false;
      if (now.st_gid != old.gid && ::fchown(fd, static_cast<uid_t>(-1), old.gid) != 0) exact = false;
    }
  }
  if (exact) {
    // A list sets the permission bits itself.
    if (old.list != replacedAccess::List::Present) (void)::fchmod(fd, old.mode);
    return Error();
  }
  // Someone may now be judged by another entry than before: each of them
  // gets only what all could do.
  unsigned common = old.list == replacedAccess::List::Unknown ? 0 : commonPermissions(old.entries, old.mode, !ownerCarried);
  mode_t narrowed = (old.mode & 0700) | static_cast<mode_t>(common << 3 | common);
  if (::fchmod(fd, narrowed) != 0) return fs::pathError("chmod", shown, errno);
  return Error();
}

}  // namespace tw::downloadcmd
