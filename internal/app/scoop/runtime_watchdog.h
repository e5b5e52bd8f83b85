// The watchdog of a controlled runtime: a hidden second process of this
// program that removes the runtime directory when its owner dies, or when
// the owner asks for it through a marker file after a clean stop.
//
// Owner side: startRuntimeWatchdog, requestRuntimeWatchdogStop,
// stopRuntimeWatchdog. Watcher side: RunRuntimeWatchdog (entered from main
// with the words after "__runtime-watchdog"). The process operations below
// the decisions live in runtime_watchdog_posix.cpp.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tw {

// The marker file's name inside the runtime directory.
inline constexpr const char* runtimeWatchdogStopName = ".owner-cleanup-requested";
// The file inside the runtime directory through which the owner tells the
// watchdog, started before the service, the service's process id: the
// decimal id and a line feed, written once.
inline constexpr const char* runtimeWatchdogServiceName = ".service-pid";
// The prefix of every runtime directory's name.
inline constexpr const char* runtimeDirectoryPrefix = "tw-cli-runtime-";

std::string runtimeWatchdogStopPath(const std::string& runtimeDir);

// Exit codes: 0 done, 2 refused arguments, 3 failed watch.
int RunRuntimeWatchdog(const std::vector<std::string>& args);

struct runtimeWatchdogArgs {
  pid_t parentPID = 0;
  std::string runtimeDir;  // absolute, cleaned, directly in the temporary directory
};
Expected<runtimeWatchdogArgs> parseRuntimeWatchdogArgs(const std::vector<std::string>& args);
// The watch takes the directory's identity when it starts and removes that
// folder alone (fs::removeAllIfSame): once the name has been freed, whatever
// comes to stand there is left as it is. An owner that has gone before the
// watch could open it counts as gone. The service's id is taken from the
// runtime directory once the owner has announced it; an owner that dies
// before it started a service leaves only the directory to remove.
Error runRuntimeWatchdog(pid_t parentPID, const std::string& runtimeDir);
// Done once the name no longer stands for the folder `identity`.
Error removeOrphanRuntimeDirectory(const std::string& runtimeDir, const fs::FileIdentity& identity);

// Owner side. The watchdog is started as soon as the runtime directory
// exists, before anything is copied or started in it, and is told the
// service's id once the service runs.
Expected<proc::Child> startRuntimeWatchdog(const std::string& runtimeDir);
Error announceRuntimeService(const std::string& runtimeDir, pid_t servicePID);
// The announced id, or none while nothing (or only part of a line) is there.
std::optional<pid_t> announcedRuntimeService(const std::string& runtimeDir);
Error requestRuntimeWatchdogStop(const std::string& runtimeDir);
bool runtimeWatchdogStopRequested(const std::string& runtimeDir);
// Asks the watchdog to finish and waits up to 15 s for its exit with 0; a
// watchdog that misses that is killed. A Child that was never started is
// nothing to stop.
Error stopRuntimeWatchdog(proc::Child& watchdog, const std::string& runtimeDir);

// Kills a process together with all its descendants. Here the service leads
// its own process group, so the group is killed; ids of 1 or less are refused.
Error killWindowsProcessTree(pid_t pid);

// A waitable handle on a process this one need not have started (a pidfd).
// A process that has gone already (no such process) opens as one that has
// exited: its wait answers true at once.
class watchedProcess {
 public:
  static Expected<watchedProcess> open(pid_t pid);
  watchedProcess() = default;
  watchedProcess(watchedProcess&& o) noexcept : fd_(o.fd_), gone_(o.gone_) { o.fd_ = -1; }
  watchedProcess& operator=(watchedProcess&& o) noexcept;
  watchedProcess(const watchedProcess&) = delete;
  watchedProcess& operator=(const watchedProcess&) = delete;
  ~watchedProcess();

  // True when the process has exited within `timeout`.
  Expected<bool> waitExit(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  bool gone_ = false;
};

}  // namespace tw
