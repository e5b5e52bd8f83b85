/*
 * Checks the socket-table code in two ways: first against text and bytes built here (lines in the
 * kernel's TCP table format, process stat lines, fd link targets, and sock_diag netlink dumps),
 * then against real loopback sockets this process opens. procWord and procLine lay out table lines
 * the way the kernel prints them, and diagMessage and diagDone build netlink messages by hand.
 * boundSocket and inodeOf make live sockets and read their inodes with fstat. Those inodes are
 * then matched against what connectionPeer, loopbackListeners, socketsHeldBy and processTable
 * report.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/socket_table.h"
#include "platform/unique_fd.h"

namespace tw {
namespace {

using namespace tw::sockets;

// The kernel writes each 32-bit word of an address in this machine's byte
// order: the lines are made the same way here.
std::string procWord(const unsigned char* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, 4);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", word);
  return text;
}

// Only the address, state, uid and inode columns vary; every other column, including the slot
// number 3, is fixed.
std::string procLine(const std::string& local, const std::string& remote, const std::string& state,
                     const std::string& uid, const std::string& inode) {
  return "   3: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 " + inode + " 1 0000000000000000 100 0 0 10 0";
}

// Used only with literal addresses, and the parse result is dereferenced directly.
net::IP ip(const char* text) { return *net::parseIP(text); }

TEST(SocketTable, TableLines) {
  const unsigned char loopback[4] = {127, 0, 0, 1}, other[4] = {127, 0, 0, 2}, zero[4] = {0, 0, 0, 0};
  const unsigned char mapped[4] = {0, 0, 0xff, 0xff}, one[4] = {0, 0, 0, 1};
  const std::string v4Loopback = procWord(loopback), v4Other = procWord(other), v4Any = procWord(zero);
  // An IPv6 address is four such words, all zero for "::".
  const std::string v6Any = v4Any + v4Any + v4Any + v4Any;
  // For ::1 the 1 sits in the last word alone.
  const std::string v6Loopback = v4Any + v4Any + v4Any + procWord(one);
  const std::string v6Mapped = v4Any + v4Any + procWord(mapped) + v4Loopback;
  struct Case {
    std::string line;
    bool ipv6;
    bool parsed;
    // The defaults serve the cases that must not parse; the loop never reads these fields for
    // them.
    const char* local = "";
    int localPort = 0;
    const char* remote = "";
    int remotePort = 0;
    // The hex state column compared as a number: "0A" is tcpListen, "01" is tcpEstablished, and
    // 0x03 is checked as a raw value.
    int state = 0;
    std::uint32_t uid = 0;
  } cases[] = {
      {procLine(v4Loopback + ":1F90", v4Any + ":0000", "0A", "1000", "4242"), false, true, "127.0.0.1", 8080,
       "0.0.0.0", 0, tcpListen, 1000},
      {procLine(v4Other + ":1F90", v4Loopback + ":D431", "01", "65534", "4242"), false, true, "127.0.0.2", 8080,
       "127.0.0.1", 54321, tcpEstablished, 65534},
      {procLine(v6Any + ":1F90", v6Any + ":0000", "0A", "0", "4242"), true, true, "::", 8080, "::", 0, tcpListen, 0},
      {procLine(v6Loopback + ":1F90", v6Any + ":0000", "0A", "0", "4242"), true, true, "::1", 8080, "::", 0,
       tcpListen, 0},
      {procLine(v6Mapped + ":1F90", v6Mapped + ":D431", "03", "7", "4242"), true, true, "127.0.0.1", 8080,
       "127.0.0.1", 54321, 0x03, 7},
      // A v4 address in the v6 table, a port of three digits, a bad uid
      // or inode column, the heading, nothing.
      {procLine(v4Loopback + ":1F90", v4Any + ":0000", "0A", "0", "4242"), true, false},
      {procLine(v4Loopback + ":F90", v4Any + ":0000", "0A", "0", "4242"), false, false},
      {procLine(v4Loopback + ":1F90", v4Any + ":0000", "0A", "-1", "4242"), false, false},
      {procLine(v4Loopback + ":1F90", v4Any + ":0000", "0A", "4294967296", "4242"), false, false},
      {procLine(v4Loopback + ":1F90", v4Any + ":0000", "0A", "0", "99999999999999999999999"), false, false},
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", false,
       false},
      {"", false, false},
  };
  // Ports are hex in the table: ":1F90" must come out as 8080 and ":D431" as 54321.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto entry = parseTableLine(c.line, c.ipv6);
    ASSERT_EQ(entry.has_value(), c.parsed);
    if (!entry) continue;
    EXPECT_EQ(entry->local, (endpoint{ip(c.local), c.localPort}));
    EXPECT_EQ(entry->remote, (endpoint{ip(c.remote), c.remotePort}));
    EXPECT_EQ(entry->state, c.state);
    EXPECT_EQ(entry->uid, c.uid);
    EXPECT_EQ(entry->ipv6, c.ipv6);
    // Every case that parses uses inode 4242.
    EXPECT_EQ(entry->inode, 4242u);
  }
}

// Fields are read after the last ')', so "(a) S 7 9 (x)" is all part of the name, and the state,
// parent and group are R, 55 and 1234.
TEST(SocketTable, StatAndLinkLines) {
  // A command name may hold blanks and ')'.
  auto stat = parseProcessStat("1234 (a) S 7 9 (x) R 55 1234 1234 0 -1 4194560");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'R');
  EXPECT_EQ(stat->parent, 55);
  EXPECT_EQ(stat->group, 1234);
  // The lines below are rejected for a missing ')', a non-numeric parent, and a two-letter state.
  EXPECT_FALSE(parseProcessStat("1234 (a S 1 2"));
  EXPECT_FALSE(parseProcessStat("1234 (a) S x 2"));
  EXPECT_FALSE(parseProcessStat("1234 (a) SS 1 2"));

  // The inode between "socket:[" and "]" is returned. An empty, unterminated, non-numeric or
  // non-socket link gives nothing.
  EXPECT_EQ(parseSocketLink("socket:[4026531993]"), 4026531993u);
  for (const char* link : {"socket:[]", "socket:[12", "pipe:[12]", "socket:[1x]", "/dev/null"})
    EXPECT_FALSE(parseSocketLink(link)) << link;
}

// One message of a socket diagnostics dump: a listener on `port` with
// `inode`, its IPV6_V6ONLY attribute when `v6only` is set.
std::string diagMessage(int port, std::uint32_t inode, std::optional<bool> v6only) {
  // The inet_diag_msg is padded to NLMSG_ALIGN so that any attribute starts at an aligned offset.
  std::string body(NLMSG_ALIGN(sizeof(inet_diag_msg)), '\0');
  inet_diag_msg msg{};
  msg.idiag_family = AF_INET6;
  msg.idiag_state = tcpListen;
  msg.id.idiag_sport = htons(std::uint16_t(port));
  msg.idiag_inode = inode;
  std::memcpy(body.data(), &msg, sizeof msg);
  if (v6only) {
    nlattr attr{};
    // The length covers the attribute header plus one payload byte and is padded to NLA_ALIGN, so
    // 4 + 1 becomes 8.
    attr.nla_len = sizeof attr + 1;
    attr.nla_type = INET_DIAG_SKV6ONLY;
    std::string a(NLA_ALIGN(attr.nla_len), '\0');
    std::memcpy(a.data(), &attr, sizeof attr);
    a[sizeof attr] = *v6only ? 1 : 0;
    body += a;
  }
  nlmsghdr header{};
  // The length counts the header and the padded body, the attribute included.
  header.nlmsg_len = std::uint32_t(sizeof header + body.size());
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_MULTI marks the message as part of a dump series, so the parser expects more to follow.
  header.nlmsg_flags = NLM_F_MULTI;
  std::string out(sizeof header, '\0');
  std::memcpy(out.data(), &header, sizeof header);
  return out + body;
}

std::string diagDone() {
  nlmsghdr header{};
  // A 16-byte header plus a four-byte payload makes 20 bytes, already aligned.
  header.nlmsg_len = sizeof header + 4;
  header.nlmsg_type = NLMSG_DONE;
  std::string out(NLMSG_ALIGN(header.nlmsg_len), '\0');
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

TEST(SocketTable, DiagnosticsMessages) {
  bool done = false;
  auto found = parseDiagMessages(diagMessage(8080, 11, true) + diagMessage(8080, 12, false) +
                                     diagMessage(9090, 13, std::nullopt),
                                 &done);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].inode, 11u);
  EXPECT_EQ((*found)[0].local.port, 8080);
  EXPECT_TRUE((*found)[0].ipv6);
  EXPECT_TRUE((*found)[0].v6only);
  EXPECT_EQ((*found)[0].state, tcpListen);
  EXPECT_FALSE((*found)[1].v6only);
  EXPECT_FALSE((*found)[2].v6only);
  EXPECT_EQ((*found)[2].local.port, 9090);
  // With no NLMSG_DONE the series is unfinished, so done stays false and a caller would read
  // again.
  EXPECT_FALSE(done);
  found = parseDiagMessages(diagMessage(8080, 11, true) + diagDone(), &done);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_TRUE(done);
  // A lookup's answer: one message, not part of a series.
  std::string single = diagMessage(8080, 11, false);
  // nlmsg_flags follows the 4-byte length and 2-byte type. Zeroing both bytes clears NLM_F_MULTI,
  // so the parser stops after this message, ignores the second one and reports done.
  single[6] = 0;  // nlmsg_flags
  single[7] = 0;
  done = false;
  found = parseDiagMessages(single + diagMessage(8080, 12, false), &done);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_TRUE(done);
  // "No such socket" ends a lookup with nothing found; another refusal fails.
  for (int error : {-ENOENT, -EACCES}) {
    nlmsghdr header{};
    // The payload is an nlmsgerr, whose first field is the negative errno copied in below.
    header.nlmsg_len = sizeof header + sizeof(nlmsgerr);
    header.nlmsg_type = NLMSG_ERROR;
    std::string refusal(header.nlmsg_len, '\0');
    std::memcpy(refusal.data(), &header, sizeof header);
    std::memcpy(refusal.data() + sizeof header, &error, sizeof error);
    done = false;
    found = parseDiagMessages(refusal, &done);
    // -ENOENT yields an empty success, while -EACCES yields an error.
    EXPECT_EQ(bool(found), error == -ENOENT);
    if (found) {
      EXPECT_TRUE(found->empty());
    }
  }
  // A length past the data, an attribute past its message.
  std::string cut = diagMessage(8080, 11, true);
  // Cutting four bytes leaves nlmsg_len past the data, and ten bytes is not even a whole header.
  EXPECT_FALSE(parseDiagMessages(cut.substr(0, cut.size() - 4), &done));
  EXPECT_FALSE(parseDiagMessages(cut.substr(0, 10), &done));
  std::string longAttr = cut;
  nlattr attr{};
  attr.nla_len = 200;
  attr.nla_type = INET_DIAG_SKV6ONLY;
  // The attribute header after the padded inet_diag_msg is overwritten to claim 200 bytes, beyond
  // the message's end.
  std::memcpy(longAttr.data() + sizeof(nlmsghdr) + NLMSG_ALIGN(sizeof(inet_diag_msg)), &attr, sizeof attr);
  EXPECT_FALSE(parseDiagMessages(longAttr, &done));
}

// A TCP socket of this process bound to `address`:`port` (0: an ephemeral
// one), listening when `listen` is set; the port in *bound.
UniqueFd boundSocket(const char* address, int port, bool listen, int* bound, bool v6only = false,
                     bool reusePort = false) {
  // The family is chosen by whether the address text holds ':'.
  const bool v6 = std::strchr(address, ':') != nullptr;
  UniqueFd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return s;
  // IPV6_V6ONLY is set explicitly either way, so results do not depend on the system default.
  int on = 1, flag = v6only ? 1 : 0;
  // SO_REUSEPORT lets the listener test bind several listeners to one port.
  if (reusePort) ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t len;
  if (v6) {
    ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  }
  // A failed bind or listen returns an invalid fd, which callers check with valid().
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) return UniqueFd();
  if (listen && ::listen(s.get(), 4) != 0) return UniqueFd();
  // getsockname reports the port the kernel picked when port was 0.
  socklen_t got = sizeof storage;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&storage), &got);
  *bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return s;
}

std::uint64_t inodeOf(const UniqueFd& fd) {
  struct stat st;
  // The fstat inode of a socket fd is what the tables list; 0 means fstat failed.
  return ::fstat(fd.get(), &st) == 0 ? std::uint64_t(st.st_ino) : 0;
}

// The far end of a connection this process made is found by the
// connection's own two ends, with its owner; the connection's near end is
// not its far end, and nothing is found for a connection that is not there.
TEST(SocketTable, TheFarEndOfAConnection) {
  int port = 0;
  UniqueFd listener = boundSocket("127.0.0.1", 0, true, &port);
  ASSERT_TRUE(listener.valid());
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);
  // local is the client's end and remote is the listener's.
  const endpoint local{ip("127.0.0.1"), ntohs(from.sin_port)}, remote{ip("127.0.0.1"), port};

  // Not accepted yet, then accepted: the same entry, owned alike.
  auto waiting = connectionPeer(local, remote);
  // The outer result fails only when the lookup itself fails; an absent peer is an empty inner
  // optional.
  ASSERT_TRUE(waiting) << waiting.error().text();
  ASSERT_TRUE(waiting->has_value());
  EXPECT_EQ((*waiting)->uid, ::geteuid());
  // The peer entry's own local end is the address this client connected to, and it already exists
  // before accept.
  EXPECT_EQ((*waiting)->local, remote);
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  auto peer = connectionPeer(local, remote);
  ASSERT_TRUE(peer && peer->has_value());
  // After accept, the entry's inode is that of the accepted fd.
  EXPECT_EQ((*peer)->inode, inodeOf(accepted));
  EXPECT_EQ((*peer)->state, tcpEstablished);

  // Nothing connects the listener's address to port 1, so the lookup succeeds with nothing found.
  auto none = connectionPeer(remote, endpoint{ip("127.0.0.1"), 1});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Collected into a set so the comparisons ignore order.
std::set<std::uint64_t> inodes(const std::vector<tableEntry>& entries) {
  std::set<std::uint64_t> out;
  for (const auto& e : entries) out.insert(e.inode);
  return out;
}

// Which listeners a connection to 127.0.0.1:PORT reaches: one bound to
// 127.0.0.1 ahead of every wildcard one; a wildcard IPv6 one only when it
// takes IPv4 too; a bound socket that does not listen, none.
TEST(SocketTable, TheListenersAConnectionReaches) {
  int port = 0;
  // This is an IPv6 wildcard listener with IPV6_V6ONLY and SO_REUSEPORT, so the later sockets can
  // share its port.
  UniqueFd v6only = boundSocket("::", 0, true, &port, true, true);
  ASSERT_TRUE(v6only.valid());
  auto reached = loopbackListeners(port);
  ASSERT_TRUE(reached) << reached.error().text();
  EXPECT_TRUE(reached->empty()) << "an IPV6_V6ONLY listener takes no IPv4 connection";

  // The port is passed in and written back unchanged, keeping all three listeners on one port.
  UniqueFd wildcard = boundSocket("0.0.0.0", port, true, &port, false, true);
  ASSERT_TRUE(wildcard.valid());
  reached = loopbackListeners(port);
  ASSERT_TRUE(reached);
  EXPECT_EQ(inodes(*reached), (std::set<std::uint64_t>{inodeOf(wildcard)}));

  UniqueFd exact = boundSocket("127.0.0.1", port, true, &port, false, true);
  ASSERT_TRUE(exact.valid());
  reached = loopbackListeners(port);
  ASSERT_TRUE(reached);
  EXPECT_EQ(inodes(*reached), (std::set<std::uint64_t>{inodeOf(exact)}));

  int other = 0;
  // The dual-stack wildcard is given a fresh port so the earlier listeners do not interfere.
  UniqueFd dualStack = boundSocket("::", 0, true, &other, false);
  ASSERT_TRUE(dualStack.valid());
  reached = loopbackListeners(other);
  ASSERT_TRUE(reached);
  EXPECT_EQ(inodes(*reached), (std::set<std::uint64_t>{inodeOf(dualStack)}));

  int idle = 0;
  // This socket is bound but never listens, so it must not be reported.
  UniqueFd bound = boundSocket("127.0.0.1", 0, false, &idle);
  ASSERT_TRUE(bound.valid());
  reached = loopbackListeners(idle);
  ASSERT_TRUE(reached);
  EXPECT_TRUE(reached->empty());
}

// socketsHeldBy finds the listener's inode among this process's sockets. processTable and
// processEntry report a parent and group that match getppid and getpgrp.
TEST(SocketTable, TheSocketsAProcessHolds) {
  int port = 0;
  UniqueFd listener = boundSocket("127.0.0.1", 0, true, &port);
  ASSERT_TRUE(listener.valid());
  EXPECT_TRUE(socketsHeldBy({::getpid()}).count(inodeOf(listener)));
  auto table = processTable();
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_TRUE(table->count(::getpid()));
  EXPECT_EQ(table->at(::getpid()).parent, ::getppid());
  EXPECT_EQ(table->at(::getpid()).group, ::getpgrp());
  auto self = processEntry(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, ::getppid());
}

}  // namespace
}  // namespace tw
