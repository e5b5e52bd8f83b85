// The one reader of the kernel's socket and process tables: who holds a
// TCP connection's far end, which listeners a connection to a loopback port
// would reach, and which processes hold which sockets. The trust rule of
// the local service (trusted_listener.h) and runtime exec's own stricter
// rule (the listener belongs to the process tree it started) both ask here.
//
// The Linux form (socket_table_posix.cpp) asks the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) for one connection by its two ends, a
// lookup of microseconds, and for what the text tables lack (whether an
// IPv6 listener takes IPv4 connections, IPV6_V6ONLY); it reads /proc/net/tcp
// and tcp6 in blocks under a line bound for the listeners of a port and
// where the diagnostics cannot answer (a connection not yet accepted, whose
// owner they do not give), /proc/PID/stat and the descriptor links under
// /proc/PID/fd for the processes. The Windows form (the TCP table with the
// owning process of each entry) is not written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/netaddr.h"

namespace tw::sockets {

// A TCP state as the tables number it.
inline constexpr int tcpEstablished = 0x01;
inline constexpr int tcpTimeWait = 0x06;
inline constexpr int tcpListen = 0x0A;

struct endpoint {
  net::IP address;  // an IPv4 address in its IPv4-mapped form
  int port = 0;
  friend bool operator==(const endpoint&, const endpoint&) = default;
};

// One entry line of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6.
struct tableEntry {
  endpoint local;
  endpoint remote;
  int state = 0;
  bool ipv6 = false;     // from the tcp6 table: an IPv6 socket
  std::uint32_t uid = 0;  // the socket's owner (a connection waiting to be accepted: its listener's)
  std::uint64_t inode = 0;  // 0 for a socket no process holds yet (or any longer)
  bool v6only = false;      // IPV6_V6ONLY; known only from the socket diagnostics
};
// None for the heading and for any line not of that form.
std::optional<tableEntry> parseTableLine(std::string_view line, bool ipv6);

struct processStat {
  char state = 0;  // 'R', 'S', ...; 'Z' for a process that has ended and waits to be reaped
  pid_t parent = 0;
  pid_t group = 0;
};
// The state, parent and process group of /proc/PID/stat ("PID (COMM) STATE
// PPID PGRP ...", COMM holding any bytes, ')' too).
std::optional<processStat> parseProcessStat(std::string_view stat);

// The socket inode of a descriptor's link text ("socket:[INODE]").
std::optional<std::uint64_t> parseSocketLink(std::string_view link);

// The sockets that the messages of a socket diagnostics answer describe
// (the bytes received, any number of netlink messages). `done` is set once
// the answer's end was among them: the end of a dump, a lookup's one
// message, or its "no such socket"; a malformed message, or another
// refusal, is an error.
Expected<std::vector<tableEntry>> parseDiagMessages(std::string_view messages, bool* done);

// The far end of the connection this process made from `local` to
// `remote`: the entry whose local end is `remote` and whose remote end is
// `local`, in either table. None when no live entry (anything but
// TIME_WAIT, which keeps no owner) is found.
Expected<std::optional<tableEntry>> connectionPeer(const endpoint& local, const endpoint& remote);

// The listeners that a connection to 127.0.0.1:`port` may reach: those
// bound to 127.0.0.1 (also as ::ffff:127.0.0.1), or, when there are none,
// the wildcard ones (0.0.0.0, and :: unless it takes IPv6 connections only),
// as the kernel looks them up.
Expected<std::vector<tableEntry>> loopbackListeners(int port);

// Every process of this machine with its parent and group; a process that
// ends during the walk is simply not there.
Expected<std::map<pid_t, processStat>> processTable();
// One process's entry; none once it has gone.
std::optional<processStat> processEntry(pid_t pid);

// The socket inodes among the descriptors of `processes`; a process whose
// descriptors cannot be read holds none.
std::set<std::uint64_t> socketsHeldBy(const std::set<pid_t>& processes);

}  // namespace tw::sockets
