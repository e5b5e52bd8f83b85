// Starting a child with posix_spawn: lookup, environment, directory and the
// descriptor plan (every descriptor other than 0, 1 and 2 closed).
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/process_posix.h"
#include "platform/signals.h"
#include "platform/standard_descriptors.h"

namespace tw::proc {

std::string getenvOrEmpty(const char* name) {
  const char* value = ::getenv(name);
  return value ? value : "";
}

bool hasControllingTerminal() {
  UniqueFd tty(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return tty.valid();
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
  return env;
}

namespace detail {

Error errnoError(int err) { return fs::errnoError(err); }

Error pathError(const std::string& op, const std::string& path, int err) { return fs::pathError(op, path, err); }

Error syscallError(const std::string& op, int err) { return fs::syscallError(op, err); }

Error exitErrorFromStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error(std::make_shared<ExitError>(code, 0));
  }
  if (WIFSIGNALED(status)) return Error(std::make_shared<ExitError>(-1, WTERMSIG(status), WCOREDUMP(status)));
  return Error(std::make_shared<ExitError>(-1, 0));
}

void sendSignal(pid_t pid, int pidfd, bool group, int sig) {
  if (pid <= 0) return;
  if (group) ::kill(-pid, sig);
  // The leader too, in case it has left its group; through the pidfd when
  // there is one, so the signal can never reach a recycled pid.
  if (pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) ::kill(pid, sig);
}

pid_t reap(pid_t pid, int* status, int flags) {
  while (true) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

namespace {

// The child's environment: the last value of a key wins, in the order of the
// last occurrences; a NUL byte is refused.
Expected<std::vector<std::string>> childEnvironment(const Command& cmd) {
  std::vector<std::string> env = cmd.env ? *cmd.env : environment();
  if (!cmd.env && !cmd.dir.empty()) {
    // PWD describes the working directory; keep it true for the child.
    std::string dir = cmd.dir;
    if (dir[0] != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
    }
    env.push_back("PWD=" + dir);
  }
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    if (kv.find('\0') != std::string::npos) return newError("exec: environment variable contains NUL");
    size_t eq = kv.find('=', kv.empty() || kv[0] != '=' ? 0 : 1);
    if (eq == std::string::npos) {
      if (!kv.empty()) kept.push_back(kv);
      continue;
    }
    if (!seen.insert(kv.substr(0, eq)).second) continue;
    kept.push_back(kv);
  }
  return std::vector<std::string>(kept.rbegin(), kept.rend());
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// A copy of `fd` numbered 3 or above, so that placing the child's 0, 1 and 2
// never overwrites a source that is still to be placed.
UniqueFd highCopy(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

Error makePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return syscallError("pipe", errno);
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  return Error();
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attributes {
 public:
  Attributes() { posix_spawnattr_init(&attr_); }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// An inherited standard descriptor reaches the child as the caller handed
// it to this process: one that was closed at start stays closed for the
// child too, rather than the /dev/null that stands in for it here.
void inheritAsGiven(int fd, FileActions& fa) {
  if (!openAtStart(fd)) posix_spawn_file_actions_addclose(fa.get(), fd);
}

// Decides where the child's descriptor `fd` comes from. `source` receives the
// descriptor to place there (if any), `parentEnd` the parent's pipe end.
Error planOutput(const Output& out, int fd, FileActions& fa, UniqueFd* source, UniqueFd* parentEnd) {
  switch (out.mode) {
    case Output::Mode::Inherit:
      inheritAsGiven(fd, fa);
      return Error();
    case Output::Mode::Null:
      posix_spawn_file_actions_addopen(fa.get(), fd, "/dev/null", O_WRONLY, 0);
      return Error();
    case Output::Mode::ToWriter:
      if (!out.writer) return newError("exec: output to a writer without a writer");
      // A writer backed by a descriptor is handed to the child directly.
      if (out.writer->fd() >= 0) {
        *source = highCopy(out.writer->fd());
        if (source->valid()) return Error();
      }
      break;
    case Output::Mode::Capture:
      break;
  }
  if (Error err = makePipe(parentEnd, source)) return err;
  setNonBlocking(parentEnd->get());
  return Error();
}

}  // namespace

Expected<Spawned> spawnChild(const Command& cmd) {
  // Writes to a closed pipe then fail with EPIPE instead of ending this
  // process, and the child's status waits for us.
  signals::setCommandDispositions();

  std::string path = cmd.name;
  if (cmd.name.find('/') == std::string::npos) {
    auto found = lookPath(cmd.name);
    if (!found) return found.error();
    path = *found;
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return pathError("chdir", cmd.dir, errno);
  }
  auto env = childEnvironment(cmd);
  if (!env) return env.error();
  std::vector<std::string> argv;
  argv.push_back(cmd.name);
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return pathError("fork/exec", path, EINVAL);

  Spawned sp;
  FileActions fa;
  UniqueFd sources[3];  // what goes to the child's 0, 1 and 2; closed after the spawn
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), cmd.dir.c_str());
  switch (cmd.input) {
    case Command::Input::Inherit:
      inheritAsGiven(0, fa);
      break;
    case Command::Input::Null:
      posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
      break;
    case Command::Input::Data:
      if (Error err = makePipe(&sources[0], &sp.stdinPipe)) return err;
      setNonBlocking(sp.stdinPipe.get());
      break;
  }
  if (Error err = planOutput(cmd.out, 1, fa, &sources[1], &sp.outPipe)) return err;
  if (Error err = planOutput(cmd.err, 2, fa, &sources[2], &sp.errPipe)) return err;
  for (int fd = 0; fd < 3; ++fd) {
    if (!sources[fd].valid()) continue;
    if (sources[fd].get() < 3) {
      sources[fd] = highCopy(sources[fd].get());
      if (!sources[fd].valid()) return syscallError("fcntl", errno);
    }
    posix_spawn_file_actions_adddup2(fa.get(), sources[fd].get(), fd);
  }
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  Attributes attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t callers, deflt;
  sigemptyset(&deflt);
  // What this process ignores for itself, the child gets at its default;
  // what the caller blocked, it gets blocked, whatever this thread blocks
  // for its own work.
  signals::addChangedDispositions(&deflt);
  signals::callerSignalMask(&callers);
  posix_spawnattr_setsigmask(attr.get(), &callers);
  posix_spawnattr_setsigdefault(attr.get(), &deflt);
  if (cmd.newProcessGroup) {
    // A group of its own in the same session: it keeps the terminal, and
    // kill(-pid) reaches it and everything it starts.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  auto argvp = pointers(argv);
  auto envp = pointers(*env);
  int rc = ::posix_spawn(&sp.pid, path.c_str(), fa.get(), attr.get(), argvp.data(), envp.data());
  if (rc != 0) return pathError("fork/exec", path, rc);
  sp.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, sp.pid, 0)));
  return sp;
}

}  // namespace detail
}  // namespace tw::proc
