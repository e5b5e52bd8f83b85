// The processes of `runtime exec`'s started service: whatever it started,
// however it started it. A service may fork and leave its children behind
// (a daemon's fork, setsid and fork): they leave its process group and its
// line of descent, so neither finds them. This process therefore takes
// them in as their reaper before the service starts (adoptRuntimeOrphans),
// and the tree is the service, its process group, its descendants, and the
// orphans this process has adopted with their descendants, but for the
// processes of the child command (which carry its TARNWICK_RUNTIME_DIR in
// their environment) and those this process started itself.
//
// The Linux form (runtime_process_tree_posix.cpp) is a child subreaper
// (prctl PR_SET_CHILD_SUBREAPER) and the process table of /proc
// (platform/socket_table.h); the Windows form, a job object the service is
// started in, is not written.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

#include "platform/error.h"

namespace tw {

// From here on, descendants of this process that lose their parent come to
// this process rather than to init.
Error adoptRuntimeOrphans();

class runtimeProcessTree {
 public:
  // The tree of `service`; `started` are further children this process
  // started itself (the watchdog), and `runtimeDir` the child command's
  // runtime directory, whose TARNWICK_RUNTIME_DIR entry marks its processes.
  explicit runtimeProcessTree(pid_t service, std::set<pid_t> started = {}, std::string runtimeDir = "");

  pid_t service() const { return service_; }
  // The processes of the tree now, the service included while it runs.
  Expected<std::set<pid_t>> members() const;
  // Kills every process of the tree but the service itself (its own record
  // stops it), again while new ones appear, reaps those adopted here, and
  // fails when any outlives a few seconds.
  Error stopOthers() const;

 private:
  pid_t service_;
  std::set<pid_t> started_;
  std::string childMarker_;
};

}  // namespace tw
