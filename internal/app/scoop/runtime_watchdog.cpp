#include "app/scoop/runtime_watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/context.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "platform/unique_fd.h"

namespace tw {
namespace {

constexpr auto ownerPollInterval = std::chrono::milliseconds(100);
constexpr auto serviceExitWait = std::chrono::milliseconds(10000);
constexpr int orphanRemovalAttempts = 50;
constexpr auto orphanRemovalDelay = std::chrono::milliseconds(200);
constexpr auto acknowledgementWait = std::chrono::seconds(15);

// A positive decimal process id, digits only.
bool parseProcessID(const std::string& text, pid_t* out) {
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > INT32_MAX) return false;
  *out = pid_t(value);
  return true;
}

}  // namespace

std::string runtimeWatchdogStopPath(const std::string& runtimeDir) {
  return fs::joinPath(runtimeDir, runtimeWatchdogStopName);
}

Expected<runtimeWatchdogArgs> parseRuntimeWatchdogArgs(const std::vector<std::string>& args) {
  if (args.size() != 2) return newError("runtime watchdog needs PARENT_PID RUNTIME_DIR");
  runtimeWatchdogArgs out;
  if (!parseProcessID(args[0], &out.parentPID)) return newError("runtime watchdog process id must be a positive decimal integer");
  auto dir = fs::absPath(args[1]);
  if (!dir) return dir.error();
  auto temp = fs::absPath(fs::tempDir());
  if (!temp) return temp.error();
  if (fs::dirName(*dir) != *temp || !hasPrefix(fs::baseName(*dir), runtimeDirectoryPrefix))
    return newError("runtime watchdog directory is outside the temporary directory");
  out.runtimeDir = *dir;
  return out;
}

bool runtimeWatchdogStopRequested(const std::string& runtimeDir) {
  struct stat st;
  return ::lstat(runtimeWatchdogStopPath(runtimeDir).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error removeOrphanRuntimeDirectory(const std::string& runtimeDir, const fs::FileIdentity& identity) {
  Error last;
  for (int attempt = 0; attempt < orphanRemovalAttempts; ++attempt) {
    last = fs::removeAllIfSame(runtimeDir, identity);
    // Gone, or the name stands for something else now: either way the
    // folder that was watched is no more, and nothing else is touched.
    auto remains = fs::isSameDirectory(runtimeDir, identity);
    if (remains && !*remains) return Error();
    std::this_thread::sleep_for(orphanRemovalDelay);
  }
  if (last) return last;
  return newError("runtime directory still exists: " + runtimeDir);
}

Error runRuntimeWatchdog(pid_t parentPID, const std::string& runtimeDir) {
  auto owner = watchedProcess::open(parentPID);
  if (!owner) return owner.error();
  // The folder as it is now, while its owner lives and holds the name: the
  // removal later takes this folder and nothing that comes to bear its name.
  auto identity = fs::directoryIdentity(runtimeDir);
  if (!identity) return identity.error();
  std::optional<pid_t> servicePID;
  while (true) {
    auto exited = owner->waitExit(ownerPollInterval);
    if (!exited) return exited.error();
    // Read after the wait: an owner that announced its service and then
    // died has left the id here.
    if (!servicePID) servicePID = announcedRuntimeService(runtimeDir);
    if (*exited) {
      if (servicePID) {
        auto service = watchedProcess::open(*servicePID);
        (void)killWindowsProcessTree(*servicePID);
        if (service) (void)service->waitExit(serviceExitWait);
      }
      return removeOrphanRuntimeDirectory(runtimeDir, *identity);
    }
    if (runtimeWatchdogStopRequested(runtimeDir)) return removeOrphanRuntimeDirectory(runtimeDir, *identity);
  }
}

int RunRuntimeWatchdog(const std::vector<std::string>& args) {
  auto parsed = parseRuntimeWatchdogArgs(args);
  if (!parsed) return 2;
  // The watch outlives its owner: neither an interrupt meant for the owner's
  // terminal nor the terminal's hang-up ends it.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  if (runRuntimeWatchdog(parsed->parentPID, parsed->runtimeDir)) return 3;
  return 0;
}

Error requestRuntimeWatchdogStop(const std::string& runtimeDir) {
  const std::string path = runtimeWatchdogStopPath(runtimeDir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST && runtimeWatchdogStopRequested(runtimeDir)) return Error();
    return fs::pathError("open", path, err);
  }
  if (::close(fd) != 0) return fs::pathError("close", path, errno);
  return Error();
}

Error announceRuntimeService(const std::string& runtimeDir, pid_t servicePID) {
  const std::string path = fs::joinPath(runtimeDir, runtimeWatchdogServiceName);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fs::pathError("open", path, errno);
  // One write of the whole line: a reader sees the line or less of it.
  if (Error err = fs::writeAll(fd.get(), path, std::to_string(servicePID) + "\n")) return err;
  if (int errnum = fd.close()) return fs::pathError("close", path, errnum);
  return Error();
}

std::optional<pid_t> announcedRuntimeService(const std::string& runtimeDir) {
  auto text = fs::readRegularFile(fs::joinPath(runtimeDir, runtimeWatchdogServiceName), 32);
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  pid_t pid = 0;
  if (!parseProcessID(text->substr(0, text->size() - 1), &pid)) return std::nullopt;
  return pid;
}

Error stopRuntimeWatchdog(proc::Child& watchdog, const std::string& runtimeDir) {
  if (!watchdog.running()) return Error();
  if (Error err = requestRuntimeWatchdogStop(runtimeDir)) return errorf("signal runtime watchdog: %w", err);
  Context limit = Context::background().withTimeout(acknowledgementWait);
  Error result = watchdog.wait(limit);
  if (result && isError(result, contextDeadlineExceeded())) {
    watchdog.signal(SIGKILL);
    (void)watchdog.wait(Context::background());
    return newError("runtime watchdog did not acknowledge graceful cleanup");
  }
  if (result) return errorf("runtime watchdog graceful cleanup: %w", result);
  return Error();
}

}  // namespace tw
