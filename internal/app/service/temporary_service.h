// A temporary Tarnwick for one command: the current release, verified, run
// from a private directory on the default ports and removed afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/service/health.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tw {

// The version file the temporary service is taken from: the built-in one.
// Replaced only by tests.
extern std::string temporaryTarnwickVersionURL;
// How long a stop request is given before the process is killed: 2 s.
extern std::chrono::milliseconds temporaryTarnwickStopGrace;

// One running temporary service; its owner calls cleanup().
class temporaryTarnwickProcess {
 public:
  temporaryTarnwickProcess(proc::Child child, std::string binaryPath, fs::TempDir runtimeDir);
  ~temporaryTarnwickProcess();
  temporaryTarnwickProcess(const temporaryTarnwickProcess&) = delete;
  temporaryTarnwickProcess& operator=(const temporaryTarnwickProcess&) = delete;

  // Starts the waiter for the process's exit, and its end with `ctx`.
  // Fails when a thread cannot start; cleanup() still stops the process.
  Error watch(const Context& ctx);
  // Stops the process (interrupt, then kill after the grace period) and
  // removes its files; runs its body at most once.
  void cleanup();

 private:
  void waitForExit(pid_t pid);

  proc::Child cmd_;
  // The exit outcome, delivered once by the waiter.
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::thread waiter_;
  Context::DoneCallback contextWatch_;
  std::once_flag once_;
  std::string binaryPath_;
  fs::TempDir runtimeDir_;  // the guard that made it removes it
};

// Downloads, verifies and starts the temporary service, then waits for it
// to be healthy. On success *cleanup stops and removes it; on failure
// everything is removed already, *cleanup does nothing, and `result` (the
// caller's failed probe) has been printed as the health line.
Error StartTemporaryTarnwick(const Context& ctx, const HealthResult& result, readinessCleanup* cleanup);

}  // namespace tw
