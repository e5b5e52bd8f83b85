// The socket and process tables on Linux: /proc/net/tcp and tcp6 for the
// sockets with their owners and inodes, /proc/PID/stat and /proc/PID/fd
// for the processes and what they hold, and one socket diagnostics dump for
// the IPV6_V6ONLY flag of IPv6 listeners, which the text tables do not show.
#include "platform/socket_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>
#include <string>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strconv.h"
#include "platform/unique_fd.h"

namespace tw::sockets {
namespace {

// A /proc line is a few hundred bytes; a longer one is no line of the form.
constexpr size_t tableLineLimit = 4096;
// A socket diagnostics dump of the listeners: at most this many bytes in
// all, whatever the machine holds.
constexpr size_t diagDumpLimit = 16 << 20;
constexpr int tcpSynRecv = 0x03;

// Exactly `digits` hexadecimal digits.
std::optional<std::uint32_t> tableHexWord(std::string_view text, size_t digits) {
  if (text.size() != digits) return std::nullopt;
  std::uint64_t value = 0;
  if (parseUint(text, 16, 32, &value) != NumError::None) return std::nullopt;
  return std::uint32_t(value);
}

std::optional<std::uint64_t> tableDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  if (parseUint(text, 10, 64, &value) != NumError::None) return std::nullopt;
  return value;
}

// The words of a line split at blanks, at most `most` of them looked at.
std::vector<std::string_view> tableWords(std::string_view line, size_t most) {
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

// "ADDRESS:PORT" of a table line. The kernel writes each 32-bit word of an
// address as the number that its bytes make in this machine's order.
std::optional<endpoint> tableEndpoint(std::string_view text, bool ipv6) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  auto port = tableHexWord(text.substr(colon + 1), 4);
  const size_t words = ipv6 ? 4 : 1;
  if (!port || hex.size() != words * 8) return std::nullopt;
  unsigned char bytes[16] = {};
  for (size_t w = 0; w < words; ++w) {
    auto word = tableHexWord(hex.substr(w * 8, 8), 8);
    if (!word) return std::nullopt;
    std::memcpy(bytes + w * 4, &*word, 4);
  }
  endpoint e;
  e.port = int(*port);
  if (ipv6) {
    std::memcpy(e.address.bytes.data(), bytes, 16);
  } else {
    e.address.bytes[10] = 0xff;
    e.address.bytes[11] = 0xff;
    std::memcpy(e.address.bytes.data() + 12, bytes, 4);
  }
  return e;
}

// Calls `line` for every line of a /proc file, read in blocks: the file is
// never held whole, however many sockets the machine has.
Error forEachTableLine(const std::string& path, const std::function<void(std::string_view)>& line) {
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
    if (pending.size() + data.size() > tableLineLimit) return newError(format("read %s: line too long", path));
    pending.append(data);
  }
  if (!pending.empty()) line(pending);
  return Error();
}

// Every entry of both tables. A kernel without IPv6 has no tcp6 table.
Error forEachTableEntry(const std::function<void(const tableEntry&)>& each) {
  for (bool ipv6 : {false, true}) {
    const std::string path = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    if (ipv6 && !fs::exists(path)) continue;
    Error err = forEachTableLine(path, [&](std::string_view text) {
      if (auto entry = parseTableLine(text, ipv6)) each(*entry);
    });
    if (err) return err;
  }
  return Error();
}

// A short /proc file read whole (up to the line bound), in a heap block.
std::optional<std::string> readShortProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string buffer(tableLineLimit, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  buffer.resize(size_t(n));
  return buffer;
}

bool isLoopback4(const net::IP& ip) {
  return ip.isV4() && ip.bytes[12] == 127 && ip.bytes[13] == 0 && ip.bytes[14] == 0 && ip.bytes[15] == 1;
}

bool isAnyAddress(const net::IP& ip) {
  for (size_t i = 0; i < 16; ++i) {
    if (ip.bytes[i] != 0 && !(ip.isV4() && (i == 10 || i == 11))) return false;
  }
  return true;
}

// Sends one socket diagnostics request and reads its whole answer, at
// most diagDumpLimit bytes of it.
Expected<std::vector<tableEntry>> askSocketDiagnostics(const void* request, size_t size) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return fs::syscallError("socket diagnostics", errno);
  // The kernel answers at once; the bound only keeps a wait from being endless.
  timeval patience{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd.get(), request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) break;
    if (errno != EINTR) return fs::syscallError("socket diagnostics", errno);
  }
  std::vector<tableEntry> entries;
  std::vector<char> block(fs::readChunkSize);
  bool done = false;
  for (size_t total = 0; !done;) {
    ssize_t n = ::recv(fd.get(), block.data(), block.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::syscallError("socket diagnostics", errno);
    if (n == 0) return newError("socket diagnostics: the answer ended early");
    total += size_t(n);
    if (total > diagDumpLimit) return newError("socket diagnostics: the answer is too long");
    auto some = parseDiagMessages(std::string_view(block.data(), size_t(n)), &done);
    if (!some) return some.error();
    entries.insert(entries.end(), some->begin(), some->end());
  }
  return entries;
}

struct diagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

diagRequest newDiagRequest(int family, std::uint16_t flags) {
  diagRequest ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = flags;
  ask.request.sdiag_family = std::uint8_t(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  return ask;
}

// An address as the diagnostics requests hold it: four 32-bit words in
// network order, the first alone for IPv4.
void diagAddress(const net::IP& ip, bool v4, __be32 out[4]) {
  if (v4) {
    std::memcpy(&out[0], ip.bytes.data() + 12, 4);
  } else {
    std::memcpy(out, ip.bytes.data(), 16);
  }
}

// The socket at `remote` whose peer is `local`, as the diagnostics give it;
// none when there is none.
Expected<std::optional<tableEntry>> diagPeer(const endpoint& local, const endpoint& remote) {
  const bool v4 = local.address.isV4() && remote.address.isV4();
  diagRequest ask = newDiagRequest(v4 ? AF_INET : AF_INET6, NLM_F_REQUEST);
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = htons(std::uint16_t(remote.port));
  ask.request.id.idiag_dport = htons(std::uint16_t(local.port));
  diagAddress(remote.address, v4, ask.request.id.idiag_src);
  diagAddress(local.address, v4, ask.request.id.idiag_dst);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto found = askSocketDiagnostics(&ask, sizeof ask);
  if (!found) return found.error();
  for (const tableEntry& entry : *found) {
    if (entry.local == remote && entry.remote == local) return std::optional<tableEntry>(entry);
  }
  return std::optional<tableEntry>();
}

// The inodes of the IPv6 listeners on `port` that take IPv6 connections
// only. Where the kernel's diagnostics cannot be asked, none are known, and
// every IPv6 wildcard listener counts as one an IPv4 connection may reach.
std::set<std::uint64_t> v6OnlyListenerInodes(int port) {
  diagRequest ask = newDiagRequest(AF_INET6, NLM_F_REQUEST | NLM_F_DUMP);
  ask.request.idiag_states = 1u << tcpListen;
  auto listeners = askSocketDiagnostics(&ask, sizeof ask);
  std::set<std::uint64_t> found;
  if (!listeners) return found;
  for (const tableEntry& entry : *listeners) {
    if (entry.ipv6 && entry.v6only && entry.local.port == port) found.insert(entry.inode);
  }
  return found;
}

// The far end of a connection in the text tables, which show a connection
// not yet accepted with its listener's owner.
Expected<std::optional<tableEntry>> tablePeer(const endpoint& local, const endpoint& remote) {
  std::optional<tableEntry> peer;
  Error err = forEachTableEntry([&](const tableEntry& entry) {
    if (peer || entry.state == tcpTimeWait) return;
    if (entry.local == remote && entry.remote == local) peer = entry;
  });
  if (err) return err;
  return peer;
}

}  // namespace

std::optional<tableEntry> parseTableLine(std::string_view line, bool ipv6) {
  // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
  std::vector<std::string_view> words = tableWords(line, 10);
  if (words.size() < 10) return std::nullopt;
  auto local = tableEndpoint(words[1], ipv6);
  auto remote = tableEndpoint(words[2], ipv6);
  auto state = tableHexWord(words[3], 2);
  auto uid = tableDecimal(words[7]);
  auto inode = tableDecimal(words[9]);
  if (!local || !remote || !state || !uid || *uid > UINT32_MAX || !inode) return std::nullopt;
  tableEntry entry;
  entry.local = *local;
  entry.remote = *remote;
  entry.state = int(*state);
  entry.ipv6 = ipv6;
  entry.uid = std::uint32_t(*uid);
  entry.inode = *inode;
  return entry;
}

std::optional<processStat> parseProcessStat(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words = tableWords(stat.substr(close + 1), 3);
  if (words.size() < 3) return std::nullopt;
  auto parent = tableDecimal(words[1]);
  auto group = tableDecimal(words[2]);
  if (words[0].size() != 1 || !parent || !group || *parent > std::uint64_t(INT32_MAX) ||
      *group > std::uint64_t(INT32_MAX))
    return std::nullopt;
  return processStat{words[0][0], pid_t(*parent), pid_t(*group)};
}

std::optional<std::uint64_t> parseSocketLink(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix || link.back() != ']')
    return std::nullopt;
  return tableDecimal(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

Expected<std::vector<tableEntry>> parseDiagMessages(std::string_view messages, bool* done) {
  std::vector<tableEntry> entries;
  while (!messages.empty()) {
    nlmsghdr header;
    if (messages.size() < sizeof header) return newError("socket diagnostics: message cut short");
    std::memcpy(&header, messages.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > messages.size())
      return newError("socket diagnostics: message cut short");
    std::string_view body = messages.substr(sizeof header, header.nlmsg_len - sizeof header);
    messages.remove_prefix(std::min<size_t>(messages.size(), NLMSG_ALIGN(header.nlmsg_len)));
    if (header.nlmsg_type == NLMSG_DONE) {
      *done = true;
      return entries;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      int error = 0;
      if (body.size() < sizeof error) return newError("socket diagnostics: message cut short");
      std::memcpy(&error, body.data(), sizeof error);
      *done = true;
      // A lookup of a socket that is not there.
      if (error == -ENOENT || error == 0) return entries;
      if (error > 0 || error < -4095) return newError("socket diagnostics: the kernel refused the request");
      return fs::syscallError("socket diagnostics", -error);
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg msg;
    if (body.size() < sizeof msg) return newError("socket diagnostics: message cut short");
    std::memcpy(&msg, body.data(), sizeof msg);
    if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6)
      return newError("socket diagnostics: a socket of another family");
    body.remove_prefix(std::min<size_t>(body.size(), NLMSG_ALIGN(sizeof msg)));
    tableEntry entry;
    entry.ipv6 = msg.idiag_family == AF_INET6;
    for (auto [from, port, to] : {std::tuple(msg.id.idiag_src, msg.id.idiag_sport, &entry.local),
                                  std::tuple(msg.id.idiag_dst, msg.id.idiag_dport, &entry.remote)}) {
      if (entry.ipv6) {
        std::memcpy(to->address.bytes.data(), from, 16);
      } else {
        to->address.bytes[10] = 0xff;
        to->address.bytes[11] = 0xff;
        std::memcpy(to->address.bytes.data() + 12, from, 4);
      }
      to->port = ntohs(port);
    }
    entry.state = msg.idiag_state;
    entry.uid = msg.idiag_uid;
    entry.inode = msg.idiag_inode;
    while (body.size() >= sizeof(nlattr)) {
      nlattr attr;
      std::memcpy(&attr, body.data(), sizeof attr);
      if (attr.nla_len < sizeof attr || attr.nla_len > body.size())
        return newError("socket diagnostics: attribute cut short");
      if ((attr.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY && attr.nla_len > sizeof attr)
        entry.v6only = body[sizeof attr] != 0;
      body.remove_prefix(std::min<size_t>(body.size(), NLA_ALIGN(attr.nla_len)));
    }
    entries.push_back(entry);
    // A lookup's answer is one message, a dump's a series of them.
    if (!(header.nlmsg_flags & NLM_F_MULTI)) {
      *done = true;
      return entries;
    }
  }
  return entries;
}

Expected<std::optional<tableEntry>> connectionPeer(const endpoint& local, const endpoint& remote) {
  // The diagnostics first: the text tables take the kernel a walk of every
  // connection of the machine, milliseconds on a busy one. They show a
  // connection that waits for the last step of its handshake as root's,
  // though: that one is asked again a moment later, and in the end the
  // tables decide, which give it its listener's owner.
  for (int tries = 0; tries < 20; ++tries) {
    auto peer = diagPeer(local, remote);
    if (!peer || !*peer) break;
    int state = (*peer)->state;
    if (state != tcpSynRecv && state != tcpTimeWait && state != tcpListen) return peer;
    if (state != tcpSynRecv) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return tablePeer(local, remote);
}

Expected<std::vector<tableEntry>> loopbackListeners(int port) {
  std::vector<tableEntry> exact, wildcard;
  Error err = forEachTableEntry([&](const tableEntry& entry) {
    if (entry.state != tcpListen || entry.local.port != port) return;
    if (isLoopback4(entry.local.address)) exact.push_back(entry);
    else if (isAnyAddress(entry.local.address)) wildcard.push_back(entry);
  });
  if (err) return err;
  if (!exact.empty()) return exact;
  // An IPv6 wildcard socket bound to "::" takes IPv4 connections unless it
  // is IPV6_V6ONLY; one bound to ::ffff:0.0.0.0 takes them only.
  bool anyV6 = false;
  for (const auto& entry : wildcard) anyV6 = anyV6 || (entry.ipv6 && !entry.local.address.isV4());
  if (anyV6) {
    std::set<std::uint64_t> v6only = v6OnlyListenerInodes(port);
    std::erase_if(wildcard, [&](const tableEntry& entry) {
      return entry.ipv6 && !entry.local.address.isV4() && v6only.count(entry.inode);
    });
  }
  return wildcard;
}

Expected<std::map<pid_t, processStat>> processTable() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return fs::pathError("open", "/proc", errno);
  std::map<pid_t, processStat> table;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = tableDecimal(entry->d_name);
    if (!pid || *pid > std::uint64_t(INT32_MAX)) continue;
    auto stat = readShortProcFile("/proc/" + std::string(entry->d_name) + "/stat");
    if (!stat) continue;
    if (auto fields = parseProcessStat(*stat)) table[pid_t(*pid)] = *fields;
  }
  ::closedir(dir);
  return table;
}

std::optional<processStat> processEntry(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readShortProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return parseProcessStat(*stat);
}

std::set<std::uint64_t> socketsHeldBy(const std::set<pid_t>& processes) {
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

}  // namespace tw::sockets
