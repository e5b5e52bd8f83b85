// `tw-cli runtime exec`: one child command beside a verified, private,
// temporary copy of the service, which is stopped and removed afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "app/scoop/runtime_process_tree.h"
#include "app/service/service_capabilities.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace tw {

struct runtimeExecOptions {
  std::string ServiceBinary;  // absolute, cleaned
  std::string IdentityPath;   // absolute, cleaned
  std::vector<std::string> RequiredCapabilities;
  std::vector<std::string> Command;  // the child's program and arguments, verbatim
};

// The expected identity file.
struct runtimeExpectedIdentity {
  int SchemaVersion = 0;
  std::string Version;
  std::string Commit;
  std::string BuildNumber;
  std::string SHA256;  // lower case
  std::vector<std::string> RequiredCapabilities;
};

struct runtimeExecReceipt {
  int SchemaVersion = 1;
  std::string Status = "passed";
  bool Ephemeral = true;
  serviceBuildIdentity Service;
  std::optional<std::vector<std::string>> Capabilities;  // null when the service reported none
  std::string AdminURL;
  std::string TLSAddress;
  int ChildExitCode = 0;
  std::string Cleanup;

  json::Value toJSON() const;
};

// One started service: the waiter thread records its exit, readers take
// `mu` or wait for `done`.
class controlledRuntimeProcess {
 public:
  proc::Child cmd;
  UniqueFd log;          // the open log file, none once closed

  ~controlledRuntimeProcess();

  pid_t pid() const { return pid_; }
  // The waiter: blocks until the service exits, stores the result, raises done.
  void recordWait();
  Error err();
  bool done();
  // Waits up to `timeout` for done; true when raised.
  bool waitDone(std::chrono::milliseconds timeout);
  // Both do nothing once the service has exited.
  Error killTree();
  Error forceKill();
  Error closeLog();

 private:
  friend Expected<std::shared_ptr<controlledRuntimeProcess>> startControlledRuntime(
      const Context&, const std::string&, const std::string&, int, int, const std::function<void()>&, Error*);
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;  // the service is gone (perhaps not reaped yet); no more signals
  bool done_ = false;
  Error waitErr_;
  Context::DoneCallback cancelKill_;
  friend Error stopControlledRuntime(const std::shared_ptr<controlledRuntimeProcess>&, proc::Child&,
                                     const fs::TempDir&);
};

// Settings and hooks, replaceable in tests.
extern int runtimeCleanupMaxAttempts;                       // 120
extern std::chrono::milliseconds runtimeCleanupRetryDelay;  // 100 ms
extern std::function<Expected<std::string>(const Context&, const std::string&)> runtimeReadBinaryVersion;
// Removes the runtime directory only while its name still stands for the
// folder that was made (fs::removeAllIfSame).
extern std::function<Error(const std::string&, const fs::FileIdentity&)> removeRuntimeDirectory;
// Whether the name still stands for that folder: false once it has gone or
// names anything else (a folder, link or file someone put there since).
extern std::function<Expected<bool>(const std::string&, const fs::FileIdentity&)> runtimeDirectoryRemains;

Error runRuntimeCommand(const Context& ctx, const std::vector<std::string>& args, bool jsonOutput);
Expected<runtimeExecOptions> parseRuntimeExecOptions(const std::vector<std::string>& args);
// The most of an identity file that is read: it holds one small object.
inline constexpr size_t runtimeIdentityFileLimit = 1 << 20;
Expected<runtimeExpectedIdentity> loadRuntimeIdentity(const std::string& path);
Expected<serviceBuildIdentity> verifyRuntimeBinary(const Context& ctx, const std::string& path,
                                                   const runtimeExpectedIdentity& expected);

// The service runs from a private copy in the runtime directory ("bin/" and
// the file's name) made of the very bytes that are hashed here, so what runs
// is what was verified even if the given file is replaced in between.
Expected<std::string> copyVerifiedRuntimeBinary(const Context& ctx, const std::string& path, const std::string& runtimeDir,
                                                const runtimeExpectedIdentity& expected);
Expected<std::string> readRuntimeBinaryVersion(const Context& ctx, const std::string& path);
Error validateRuntimeCapabilities(const serviceCapabilitySet& actual, const runtimeExpectedIdentity& expected,
                                  const std::vector<std::string>& required);

struct runtimePorts {
  int tlsPort = 0;
  int adminPort = 0;
  std::function<void()> release;  // closes both listeners once
};
Expected<runtimePorts> allocateRuntimePorts();

// The started service's id is announced to the watchdog, which runs already;
// when only that fails, the started process is returned and *watchdogErr is
// set.
Expected<std::shared_ptr<controlledRuntimeProcess>> startControlledRuntime(
    const Context& ctx, const std::string& binary, const std::string& runtimeDir, int tlsPort, int adminPort,
    const std::function<void()>& releasePorts, Error* watchdogErr);
// The whole of readiness, the admin answer and the gateway together.
inline constexpr std::chrono::seconds runtimeReadinessLimit{20};
// The capability document parsed leniently; `present` tells whether it
// listed capabilities. Only a listener of the started process tree on
// 127.0.0.1:`adminPort` is asked (runtime_listener.h); a foreign one fails
// at once with SCOOP_RUNTIME_PORT_UNAVAILABLE. `budget` bounds the wait.
Expected<serviceCapabilitySet> waitRuntimeCapabilities(const Context& budget, controlledRuntimeProcess& process,
                                                       const runtimeProcessTree& tree, const std::string& adminURL,
                                                       int adminPort, bool* capabilitiesPresent);
// Waits, within `budget`, until the listener on 127.0.0.1:`tlsPort` is the
// started tree's; a foreign one, or none by the budget's end, fails with
// SCOOP_RUNTIME_PORT_UNAVAILABLE, a service that exits first as it exited.
Error waitRuntimeGateway(const Context& budget, controlledRuntimeProcess& process, const runtimeProcessTree& tree,
                         int tlsPort);
// Stops the service (when one was started) and the watchdog (when one was
// started) and removes the runtime directory made by `runtimeDir`'s guard, as
// that folder only; the guard is left holding it (the caller releases it once
// the cleanup has been reported).
Error stopControlledRuntime(const std::shared_ptr<controlledRuntimeProcess>& process, proc::Child& watchdog,
                            const fs::TempDir& runtimeDir);
Error waitForControlledRuntimeStop(controlledRuntimeProcess& process, Error stopErr,
                                   const std::function<Error()>& forceKill, std::chrono::milliseconds timeout);
// Removes the folder `identity` at `runtimeDir`, retried while the name
// still stands for it; a name that has gone or been taken over is done.
Error removeControlledRuntimeDirectory(const std::string& runtimeDir, const fs::FileIdentity& identity);
Expected<runtimeExecReceipt> executeControlledRuntime(const Context& ctx, const runtimeExecOptions& opts,
                                                      bool jsonOutput);
std::vector<std::string> uniqueRuntimeStrings(const std::vector<std::string>& values);

}  // namespace tw
