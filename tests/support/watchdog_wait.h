// Waiting for a runtime watchdog to watch its owner, so a test kills the
// owner only once the watchdog holds its handle on it, however slowly the
// program starts on a loaded machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tw::test {

// Whether `pid` holds a process descriptor; polled until `deadline`.
inline bool waitUntilHoldingPidfd(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  namespace fsys = std::filesystem;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fsys::directory_iterator(fdDir, ec)) {
      std::error_code linkErr;
      if (fsys::read_symlink(entry.path(), linkErr).string() == "anon_inode:[pidfd]") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The watchdog child ("__runtime-watchdog" in its command line) of `owner`.
inline std::optional<pid_t> findWatchdogOf(pid_t owner) {
  namespace fsys = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command name may hold spaces.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != owner) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (words.find("__runtime-watchdog") != std::string::npos) return pid_t(std::stoi(name));
  }
  return std::nullopt;
}

// Waits up to 20 s for `owner`'s watchdog to hold its handle on the owner.
inline bool waitUntilWatchdogWatches(pid_t owner) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto watchdog = findWatchdogOf(owner)) return waitUntilHoldingPidfd(*watchdog, deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tw::test
