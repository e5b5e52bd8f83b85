// Whose listener takes the connections to a loopback port. `runtime exec`
// accepts an answer on its service's admin port only from a listener of
// the process tree it started: a port freed by the reservation just before
// the start may be taken by anyone on this machine first.
//
// The Linux form (runtime_listener_posix.cpp) reads the kernel's socket
// tables (/proc/net/tcp and tcp6) and the descriptors of the service's
// process group and descendants; the Windows form (the owning process of
// the TCP table's entry) is not written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "platform/error.h"

namespace tw {

enum class runtimeListener {
  None,     // nothing listens where a connection to 127.0.0.1:PORT would go
  Service,  // every such listener is held by the service's processes
  Other,    // some such listener is held by a process outside them
};

// The listeners that would take a connection to 127.0.0.1:`port`, judged
// against the processes of `servicePID`: its process group (the service
// leads one) and its descendants.
Expected<runtimeListener> runtimeLoopbackListener(int port, pid_t servicePID);

// The Linux form's readers, for its tests and the fuzz harness.
struct procSocketLine {
  enum class Address { Loopback, Wildcard, Elsewhere };
  Address address = Address::Elsewhere;  // 127.0.0.1 (or ::ffff:127.0.0.1), 0.0.0.0 or ::, anything else
  int port = 0;
  bool listening = false;
  std::uint64_t inode = 0;
};
// One entry line of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6; none
// for the heading and for any line not of that form.
std::optional<procSocketLine> parseProcSocketLine(std::string_view line, bool ipv6);

struct procStatLine {
  pid_t parent = 0;
  pid_t group = 0;
};
// The parent and process group of /proc/PID/stat ("PID (COMM) STATE PPID
// PGRP ...", COMM holding any bytes, ')' too).
std::optional<procStatLine> parseProcStatLine(std::string_view stat);

// The socket inode of a descriptor's link text ("socket:[INODE]").
std::optional<std::uint64_t> parseSocketLink(std::string_view link);

}  // namespace tw
