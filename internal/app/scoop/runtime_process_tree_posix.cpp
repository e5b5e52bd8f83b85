// The started process tree on Linux: this process as the child subreaper,
// the process table of /proc, and signals through pidfds opened after the
// process was found, so a number freed and reused meanwhile is never hit.
#include "app/scoop/runtime_process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/socket_table.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace tw {
namespace {

// The most of a process's environment looked at for the child's marker.
constexpr size_t environmentReadLimit = 8 << 20;
// How long the stop waits for the tree's processes to go.
constexpr auto treeStopLimit = std::chrono::seconds(5);
constexpr auto treeStopPause = std::chrono::milliseconds(20);

bool isSubreaper() {
  int set = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &set) == 0 && set != 0;
}

// Whether the environment of `pid` holds the entry `marker` ("NAME=VALUE").
// An environment that cannot be read holds none.
bool environmentHolds(pid_t pid, const std::string& marker) {
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string entry;
  std::vector<char> block(fs::readChunkSize);
  for (size_t total = 0; total < environmentReadLimit;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += size_t(n);
    for (ssize_t i = 0; i < n; ++i) {
      if (block[size_t(i)] != '\0') {
        // An entry longer than the marker is not it; only its end is waited for.
        if (entry.size() <= marker.size()) entry.push_back(block[size_t(i)]);
        continue;
      }
      if (entry == marker) return true;
      entry.clear();
    }
  }
  return entry == marker;
}

// SIGKILL to `pid` only while it is still the process that was found: its
// pidfd is opened first, then its entry read again.
void killIfSame(pid_t pid, const sockets::processStat& found) {
  UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return;
  auto now = sockets::processEntry(pid);
  if (!now || now->parent != found.parent || now->group != found.group) return;
  (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
}

}  // namespace

Error adoptRuntimeOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fs::syscallError("become the child subreaper", errno);
  return Error();
}

runtimeProcessTree::runtimeProcessTree(pid_t service, std::set<pid_t> started, std::string runtimeDir)
    : service_(service),
      started_(std::move(started)),
      childMarker_(runtimeDir.empty() ? "" : "TARNWICK_RUNTIME_DIR=" + runtimeDir) {}

namespace {

// The tree's processes with their entries, from one reading of the table.
std::map<pid_t, sockets::processStat> treeEntries(const std::map<pid_t, sockets::processStat>& table, pid_t service,
                                                  const std::set<pid_t>& started, const std::string& childMarker) {
  const pid_t self = ::getpid();
  const bool adopts = isSubreaper();
  std::set<pid_t> roots = {service};
  for (const auto& [pid, entry] : table) {
    if (entry.group == service) roots.insert(pid);
    // A child this process did not start was left to it by a process of
    // the tree, since it adopts orphans; the child command's are its own.
    if (adopts && entry.parent == self && pid != service && !started.count(pid) &&
        (childMarker.empty() || !environmentHolds(pid, childMarker)))
      roots.insert(pid);
  }
  std::map<pid_t, sockets::processStat> members;
  for (const auto& [pid, entry] : table) {
    bool member = roots.count(pid) > 0;
    // The chain up is short; the bound keeps a table read in passing (a
    // parent that changed meanwhile) from going round.
    pid_t up = entry.parent;
    for (int step = 0; !member && step < 4096 && up > 1; ++step) {
      if (roots.count(up)) member = true;
      if (member || up == self) break;
      auto next = table.find(up);
      if (next == table.end()) break;
      up = next->second.parent;
    }
    if (member) members[pid] = entry;
  }
  return members;
}

}  // namespace

Expected<std::set<pid_t>> runtimeProcessTree::members() const {
  auto table = sockets::processTable();
  if (!table) return table.error();
  std::set<pid_t> out;
  for (const auto& [pid, entry] : treeEntries(*table, service_, started_, childMarker_)) out.insert(pid);
  return out;
}

Error runtimeProcessTree::stopOthers() const {
  const pid_t self = ::getpid();
  const auto until = std::chrono::steady_clock::now() + treeStopLimit;
  std::vector<pid_t> left;
  for (;;) {
    auto table = sockets::processTable();
    if (!table) return table.error();
    left.clear();
    for (const auto& [pid, entry] : treeEntries(*table, service_, started_, childMarker_)) {
      if (pid == service_) continue;
      // An adopted process that has ended is reaped here; nobody else will.
      if (entry.parent == self) (void)::waitpid(pid, nullptr, WNOHANG);
      if (entry.state == 'Z' || entry.state == 'X') continue;
      killIfSame(pid, entry);
      left.push_back(pid);
    }
    if (left.empty()) return Error();
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(treeStopPause);
  }
  std::vector<std::string> ids;
  for (pid_t pid : left) ids.push_back(std::to_string(pid));
  return newError("temporary Tarnwick processes outlived the stop: " + join(ids, ", "));
}

}  // namespace tw
