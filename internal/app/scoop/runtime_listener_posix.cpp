// The listener check on Linux: the kernel's socket tables give the
// listeners of a port with their socket inodes; the descriptors of the
// service's processes ("socket:[INODE]" links under /proc/PID/fd) say which
// of them are the service's.
#include "app/scoop/runtime_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strconv.h"
#include "platform/unique_fd.h"

namespace tw {
namespace {

// A /proc line is a few hundred bytes; a longer one is no line of the form.
constexpr size_t procLineLimit = 4096;

// Exactly `digits` hexadecimal digits.
std::optional<std::uint32_t> listenerHexWord(std::string_view text, size_t digits) {
  if (text.size() != digits) return std::nullopt;
  std::uint64_t value = 0;
  if (parseUint(text, 16, 32, &value) != NumError::None) return std::nullopt;
  return std::uint32_t(value);
}

std::optional<std::uint64_t> listenerDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  if (parseUint(text, 10, 64, &value) != NumError::None) return std::nullopt;
  return value;
}

// The words of a line split at blanks, at most `most` of them looked at.
std::vector<std::string_view> listenerWords(std::string_view line, size_t most) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size() && words.size() < most) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The kernel writes each 32-bit word of an address as the number that its
// bytes make in this machine's order.
procSocketLine::Address listenerAddressKind(std::string_view hex, bool ipv6) {
  using Address = procSocketLine::Address;
  unsigned char bytes[16] = {};
  const size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return Address::Elsewhere;
  for (size_t w = 0; w < words; ++w) {
    auto word = listenerHexWord(hex.substr(w * 8, 8), 8);
    if (!word) return Address::Elsewhere;
    std::memcpy(bytes + w * 4, &*word, 4);
  }
  static const unsigned char loopback4[4] = {127, 0, 0, 1};
  static const unsigned char any4[4] = {0, 0, 0, 0};
  if (!ipv6) {
    if (std::memcmp(bytes, loopback4, 4) == 0) return Address::Loopback;
    if (std::memcmp(bytes, any4, 4) == 0) return Address::Wildcard;
    return Address::Elsewhere;
  }
  static const unsigned char any6[16] = {};
  if (std::memcmp(bytes, any6, 16) == 0) return Address::Wildcard;
  // ::ffff:a.b.c.d, an IPv4 address on an IPv6 socket.
  static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, mappedPrefix, 12) != 0) return Address::Elsewhere;
  if (std::memcmp(bytes + 12, loopback4, 4) == 0) return Address::Loopback;
  if (std::memcmp(bytes + 12, any4, 4) == 0) return Address::Wildcard;
  return Address::Elsewhere;
}

// Calls `line` for every line of a /proc file, read in blocks: the file is
// never held whole, however many sockets the machine has.
Error forEachProcLine(const std::string& path, const std::function<void(std::string_view)>& line) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fs::pathError("open", path, errno);
  std::string pending;
  std::vector<char> block(fs::readChunkSize);
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::pathError("read", path, errno);
    if (n == 0) break;
    std::string_view data(block.data(), size_t(n));
    for (size_t end; (end = data.find('\n')) != std::string_view::npos; data.remove_prefix(end + 1)) {
      if (pending.empty()) {
        line(data.substr(0, end));
      } else {
        pending.append(data.substr(0, end));
        line(pending);
        pending.clear();
      }
    }
    if (pending.size() + data.size() > procLineLimit) return newError(format("read %s: line too long", path));
    pending.append(data);
  }
  if (!pending.empty()) line(pending);
  return Error();
}

// The inodes of the listeners a connection to 127.0.0.1:`port` may reach:
// one bound to that address takes it ahead of any wildcard one.
Error loopbackListenerInodes(int port, std::vector<std::uint64_t>* exact, std::vector<std::uint64_t>* wildcard) {
  for (bool ipv6 : {false, true}) {
    const std::string path = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    // A kernel without IPv6 has no tcp6 table.
    if (ipv6 && !fs::exists(path)) continue;
    Error err = forEachProcLine(path, [&](std::string_view text) {
      auto entry = parseProcSocketLine(text, ipv6);
      if (!entry || !entry->listening || entry->port != port) return;
      if (entry->address == procSocketLine::Address::Loopback) exact->push_back(entry->inode);
      if (entry->address == procSocketLine::Address::Wildcard) wildcard->push_back(entry->inode);
    });
    if (err) return err;
  }
  return Error();
}

std::optional<std::string> readSmallProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buffer[procLineLimit];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, size_t(n));
}

// The service's processes: its group and every descendant. A process that
// ends during the walk is simply not there.
Expected<std::set<pid_t>> serviceProcesses(pid_t service) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return fs::pathError("open", "/proc", errno);
  std::map<pid_t, pid_t> parents;
  std::set<pid_t> members = {service};
  while (dirent* entry = ::readdir(dir)) {
    auto pid = listenerDecimal(entry->d_name);
    if (!pid || *pid > std::uint64_t(INT32_MAX)) continue;
    auto stat = readSmallProcFile("/proc/" + std::string(entry->d_name) + "/stat");
    if (!stat) continue;
    auto fields = parseProcStatLine(*stat);
    if (!fields) continue;
    parents[pid_t(*pid)] = fields->parent;
    if (fields->group == service) members.insert(pid_t(*pid));
  }
  ::closedir(dir);
  for (const auto& [pid, parent] : parents) {
    // The chain up to init is short; the bound keeps a table read in
    // passing (a parent that changed meanwhile) from going round.
    pid_t up = parent;
    for (int step = 0; step < 4096 && up > 1 && !members.count(pid); ++step) {
      if (up == service) members.insert(pid);
      auto next = parents.find(up);
      if (next == parents.end()) break;
      up = next->second;
    }
  }
  return members;
}

std::set<std::uint64_t> socketsOf(const std::set<pid_t>& processes) {
  std::set<std::uint64_t> sockets;
  for (pid_t pid : processes) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
      if (n <= 0 || size_t(n) >= sizeof link) continue;
      if (auto inode = parseSocketLink(std::string_view(link, size_t(n)))) sockets.insert(*inode);
    }
    ::closedir(dir);
  }
  return sockets;
}

}  // namespace

std::optional<procSocketLine> parseProcSocketLine(std::string_view line, bool ipv6) {
  // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
  std::vector<std::string_view> words = listenerWords(line, 10);
  if (words.size() < 10) return std::nullopt;
  std::string_view local = words[1];
  size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = listenerHexWord(local.substr(colon + 1), 4);
  auto state = listenerHexWord(words[3], 2);
  auto inode = listenerDecimal(words[9]);
  if (!port || !state || !inode) return std::nullopt;
  procSocketLine entry;
  entry.address = listenerAddressKind(local.substr(0, colon), ipv6);
  entry.port = int(*port);
  entry.listening = *state == 0x0A;  // TCP_LISTEN
  entry.inode = *inode;
  return entry;
}

std::optional<procStatLine> parseProcStatLine(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words = listenerWords(stat.substr(close + 1), 3);
  if (words.size() < 3) return std::nullopt;
  auto parent = listenerDecimal(words[1]);
  auto group = listenerDecimal(words[2]);
  if (!parent || !group || *parent > std::uint64_t(INT32_MAX) || *group > std::uint64_t(INT32_MAX))
    return std::nullopt;
  return procStatLine{pid_t(*parent), pid_t(*group)};
}

std::optional<std::uint64_t> parseSocketLink(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix || link.back() != ']')
    return std::nullopt;
  return listenerDecimal(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

Expected<runtimeListener> runtimeLoopbackListener(int port, pid_t servicePID) {
  std::vector<std::uint64_t> exact, wildcard;
  if (Error err = loopbackListenerInodes(port, &exact, &wildcard)) return err;
  const std::vector<std::uint64_t>& reached = exact.empty() ? wildcard : exact;
  if (reached.empty()) return runtimeListener::None;
  auto processes = serviceProcesses(servicePID);
  if (!processes) return processes.error();
  std::set<std::uint64_t> sockets = socketsOf(*processes);
  for (std::uint64_t inode : reached) {
    if (!sockets.count(inode)) return runtimeListener::Other;
  }
  return runtimeListener::Service;
}

}  // namespace tw
