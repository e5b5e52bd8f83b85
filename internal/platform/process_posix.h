// Internal to the process runner on POSIX hosts: starting a child with
// posix_spawn and the small parts the runner and Child share. Not for use
// outside internal/platform/process*.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/waker.h"

namespace tw::proc::detail {

using tw::UniqueFd;

// A started child and the parent's ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;      // invalid when pidfd_open is not available
  UniqueFd stdinPipe;  // Input::Data: the write end (non-blocking)
  UniqueFd outPipe;    // Capture, or ToWriter without a descriptor: the read end (non-blocking)
  UniqueFd errPipe;
};

// Looks the program up, prepares the descriptors, environment and directory,
// and starts it. Sets the command's signal dispositions first (once).
Expected<Spawned> spawnChild(const Command& cmd);

// System-call failures: the errno text in lower case
// ("no such file or directory"), alone, after "OP PATH: " or after "OP: ".
Error errnoError(int err);
Error pathError(const std::string& op, const std::string& path, int err);
Error syscallError(const std::string& op, int err);

// The ExitError for a wait status; none for exit status 0.
Error exitErrorFromStatus(int status);

// Sends `sig` to the child, or to its whole group when `group` is set. Only
// call it before the child has been reaped.
void sendSignal(pid_t pid, int pidfd, bool group, int sig);

// waitpid without EINTR; `flags` as for waitpid. Returns waitpid's result.
pid_t reap(pid_t pid, int* status, int flags);

using tw::Waker;

}  // namespace tw::proc::detail
