// The temporary service of `runtime exec`: its ports, start, readiness, stop
// and directory, and the run that ties them together.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <poll.h>

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/exit_code.h"
#include "app/core/output.h"
#include "app/scoop/runtime_exec.h"
#include "app/scoop/runtime_listener.h"
#include "app/scoop/runtime_process_tree.h"
#include "app/scoop/runtime_watchdog.h"
#include "platform/context.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json_decode.h"
#include "platform/scope_exit.h"
#include "platform/strings.h"
#include "platform/thread.h"

namespace tw {

int runtimeCleanupMaxAttempts = 120;
std::chrono::milliseconds runtimeCleanupRetryDelay{100};
std::function<Error(const std::string&, const fs::FileIdentity&)> removeRuntimeDirectory = fs::removeAllIfSame;
std::function<Expected<bool>(const std::string&, const fs::FileIdentity&)> runtimeDirectoryRemains =
    fs::isSameDirectory;

namespace {

Error startFailed(const Error& err) { return cliError(errorcode::scoopRuntimeStartFailed, err.text(), err); }

// A port of the service held by a listener outside the process tree
// started here.
Error foreignRuntimeListener(int port) {
  return cliError(errorcode::scoopRuntimePortUnavailable,
                  tw::format("the listener on 127.0.0.1:%d is outside the started temporary Tarnwick's process tree",
                             port));
}

// How the service ended before it was ready: its exit status ("exit status
// 0" for a clean exit, which is no exit code of the run's).
Error exitedBeforeReadiness(controlledRuntimeProcess& process) {
  Error status = process.err();
  if (!status) status = newError("exit status 0");
  return errorf("temporary Tarnwick exited before readiness: %w", status);
}

// Waits the readiness pause (100 ms), unless the service exits or the
// budget ends first, which end the wait.
Error readinessPause(const Context& budget, controlledRuntimeProcess& process) {
  auto pause = Clock::now() + std::chrono::milliseconds(100);
  while (Clock::now() < pause) {
    if (process.done()) return exitedBeforeReadiness(process);
    if (budget.done()) return errorf("temporary Tarnwick readiness failed: %w", budget.err());
    process.waitDone(std::chrono::milliseconds(10));
  }
  if (process.done()) return exitedBeforeReadiness(process);
  if (budget.done()) return errorf("temporary Tarnwick readiness failed: %w", budget.err());
  return Error();
}

// A loopback listener on an ephemeral port; the descriptor in *fd.
Expected<int> listenLoopback(UniqueFd* fd) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fs::syscallError("listen tcp 127.0.0.1:0: socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 16) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fs::syscallError("listen tcp 127.0.0.1:0", errno);
  }
  *fd = std::move(s);
  return int(ntohs(addr.sin_port));
}

}  // namespace

Expected<runtimePorts> allocateRuntimePorts() {
  auto sockets = std::make_shared<std::pair<UniqueFd, UniqueFd>>();
  auto tls = listenLoopback(&sockets->first);
  if (!tls) return tls.error();
  auto admin = listenLoopback(&sockets->second);
  if (!admin) return admin.error();
  auto released = std::make_shared<std::once_flag>();
  runtimePorts ports;
  ports.tlsPort = *tls;
  ports.adminPort = *admin;
  ports.release = [released, sockets] {
    std::call_once(*released, [&] {
      sockets->first.reset();
      sockets->second.reset();
    });
  };
  return ports;
}

controlledRuntimeProcess::~controlledRuntimeProcess() = default;

void controlledRuntimeProcess::recordWait() {
  if (pidfd_.valid()) {
    // Learn of the exit before reaping, so that no signal can reach a reused id.
    pollfd p{pidfd_.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
  }
  Error result = cmd.wait(Context::background());
  std::lock_guard<std::mutex> lock(mu_);
  waitErr_ = result;
  done_ = true;
  cv_.notify_all();
}

Error controlledRuntimeProcess::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return waitErr_;
}

bool controlledRuntimeProcess::done() {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool controlledRuntimeProcess::waitDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

Error controlledRuntimeProcess::killTree() {
  std::lock_guard<std::mutex> lock(mu_);
  if (exited_) return Error();
  return killWindowsProcessTree(pid_);
}

Error controlledRuntimeProcess::forceKill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (exited_) return Error();
  if (::kill(pid_, SIGKILL) != 0) return wrapError(tw::format("kill pid %d", pid_), fs::errnoError(errno));
  return Error();
}

Error controlledRuntimeProcess::closeLog() {
  if (int errnum = log.close()) return fs::syscallError("close tarnwick.log", errnum);
  return Error();
}

Expected<std::shared_ptr<controlledRuntimeProcess>> startControlledRuntime(
    const Context& ctx, const std::string& binary, const std::string& runtimeDir, int tlsPort, int adminPort,
    const std::function<void()>& releasePorts, Error* watchdogErr) {
  const std::string logPath = fs::joinPath(runtimeDir, "tarnwick.log");
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log.valid()) return fs::pathError("open", logPath, errno);
  auto process = std::make_shared<controlledRuntimeProcess>();
  FdWriter logWriter(log.get());
  process->log = std::move(log);
  proc::Command cmd;
  cmd.name = binary;
  cmd.args = {"-foreground", tw::format("-localAddr=127.0.0.1:%d", tlsPort),
              tw::format("-adminAddr=127.0.0.1:%d", adminPort), "-cachePath=" + fs::joinPath(runtimeDir, "cache")};
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::ToWriter;
  cmd.out.writer = &logWriter;
  cmd.err.mode = proc::Output::Mode::ToWriter;
  cmd.err.writer = &logWriter;
  cmd.newProcessGroup = true;
  if (releasePorts) releasePorts();
  auto child = proc::start(cmd);
  if (!child) return child.error();  // the record closes the log
  process->pid_ = child->pid();
  process->cmd = std::move(*child);
  // Told at once: the watchdog, running since before the start, knows what
  // to kill should this process die from here on.
  Error announced = announceRuntimeService(runtimeDir, process->pid_);
  process->pidfd_.reset(int(::syscall(SYS_pidfd_open, process->pid_, 0)));
  if (Error err = startDetachedThread([process] { process->recordWait(); })) {
    // Nothing would learn of its exit: it is ended and reaped here.
    (void)process->forceKill();
    process->recordWait();
    return err;
  }
  // Cancellation of the run ends the service.
  auto cancelKill = ctx.onDone([raw = process.get()] { (void)raw->killTree(); });
  if (!cancelKill) {
    (void)process->forceKill();
    while (!process->waitDone(std::chrono::seconds(1))) {
    }
    return cancelKill.error();
  }
  process->cancelKill_ = std::move(*cancelKill);

  if (announced) *watchdogErr = errorf("start parent-death watchdog: %w", announced);
  return process;
}

Expected<serviceCapabilitySet> waitRuntimeCapabilities(const Context& budget, controlledRuntimeProcess& process,
                                                       const runtimeProcessTree& tree, const std::string& adminURL,
                                                       int adminPort, bool* capabilitiesPresent) {
  const std::string url = trimRight(adminURL, "/") + "/api/v1/capabilities";
  // Whether the admin port's listener is the service's: an answer counts
  // only from the process tree started here, since the port, free between
  // the reservation's release and the service's bind, may have been taken
  // by any process of this machine. Checked before the request and again
  // after its answer, so the answer came while the service held the port.
  auto serviceListens = [&]() -> Expected<bool> {
    auto listener = runtimeLoopbackListener(adminPort, tree);
    if (!listener) return errorf("temporary Tarnwick readiness failed: %w", listener.error());
    if (*listener == runtimeListener::Other) return foreignRuntimeListener(adminPort);
    return *listener == runtimeListener::Service;
  };
  while (true) {
    if (Error err = readinessPause(budget, process)) return err;
    auto before = serviceListens();
    if (!before) return before.error();
    if (!*before) continue;
    http::Request req;
    req.url = url;
    // Between the listener checks, the connection itself is judged too.
    req.localService = true;
    req.timeout = std::chrono::seconds(1);
    req.maxBody = 1 << 20;
    req.truncateAtMaxBody = true;
    auto resp = http::fetch(budget, req);
    if (!resp || resp->code != 200) continue;
    auto doc = json::parseDocument(budget, resp->body);
    if (!doc) continue;
    auto set = decodeServiceCapabilityValue(*doc, json::Lenient, capabilitiesPresent);
    if (!set) continue;
    auto after = serviceListens();
    if (!after) return after.error();
    if (!*after) continue;
    return set;
  }
}

Error waitRuntimeGateway(const Context& budget, controlledRuntimeProcess& process, const runtimeProcessTree& tree,
                         int tlsPort) {
  for (;;) {
    auto gateway = runtimeLoopbackListener(tlsPort, tree);
    if (!gateway) return errorf("temporary Tarnwick readiness failed: %w", gateway.error());
    if (*gateway == runtimeListener::Other) return foreignRuntimeListener(tlsPort);
    if (*gateway == runtimeListener::Service) return Error();
    if (Error err = readinessPause(budget, process)) {
      if (process.done()) return err;
      return cliError(errorcode::scoopRuntimePortUnavailable,
                      tw::format("temporary Tarnwick did not listen on its gateway port 127.0.0.1:%d: %s", tlsPort,
                                 budget.err().text()),
                      budget.err());
    }
  }
}

Error waitForControlledRuntimeStop(controlledRuntimeProcess& process, Error stopErr,
                                   const std::function<Error()>& forceKill, std::chrono::milliseconds timeout) {
  if (process.waitDone(timeout)) return Error();
  if (Error err = forceKill()) return joinErrors(stopErr, err);
  if (process.waitDone(timeout)) return Error();
  return joinErrors(stopErr, newError("temporary Tarnwick did not exit after forced termination"));
}

Error removeControlledRuntimeDirectory(const std::string& runtimeDir, const fs::FileIdentity& identity) {
  Error removeErr, stateErr;
  for (int attempt = 0; attempt < runtimeCleanupMaxAttempts; ++attempt) {
    removeErr = removeRuntimeDirectory(runtimeDir, identity);
    auto remains = runtimeDirectoryRemains(runtimeDir, identity);
    if (remains && !*remains) return Error();
    stateErr = remains ? Error() : remains.error();
    if (attempt + 1 < runtimeCleanupMaxAttempts && runtimeCleanupRetryDelay.count() > 0)
      std::this_thread::sleep_for(runtimeCleanupRetryDelay);
  }
  if (removeErr) return errorf("runtime directory remains at %s: %w", runtimeDir, removeErr);
  if (stateErr) return errorf("runtime directory state at %s is unresolved: %w", runtimeDir, stateErr);
  return newError(tw::format("runtime directory remains at %s", runtimeDir));
}

Error stopControlledRuntime(const std::shared_ptr<controlledRuntimeProcess>& process, proc::Child& watchdog,
                            const fs::TempDir& dir) {
  const std::string& runtimeDir = dir.path();
  Error failures;
  auto collect = [&failures](Error err) { failures = joinErrors(failures, std::move(err)); };
  if (process) {
    process->cancelKill_.reset();
    if (!process->done()) {
      Error treeErr = process->killTree();
      collect(waitForControlledRuntimeStop(*process, treeErr, [&] { return process->forceKill(); },
                                           std::chrono::seconds(5)));
    }
    // What the service left behind, outside its group (a daemon), goes too.
    std::set<pid_t> started;
    if (watchdog.running()) started.insert(watchdog.pid());
    collect(runtimeProcessTree(process->pid(), std::move(started), runtimeDir).stopOthers());
    collect(process->closeLog());
  }
  collect(stopRuntimeWatchdog(watchdog, runtimeDir));
  // The watchdog has normally removed the folder by now; what stands at
  // the name afterwards is someone else's and stays.
  collect(removeControlledRuntimeDirectory(runtimeDir, dir.identity()));
  return failures;
}

namespace {

Expected<runtimeExecReceipt> runControlledRuntime(const Context& ctx, const runtimeExecOptions& opts,
                                                  bool jsonOutput, const runtimeExpectedIdentity& identity,
                                                  const serviceBuildIdentity& verified, const runtimePorts& ports,
                                                  const std::string& runtimeDir, const proc::Child& watchdog,
                                                  std::shared_ptr<controlledRuntimeProcess>* process) {
  // The watchdog is running already: an owner that dies from here on, in
  // the copy or just after the start, leaves nothing behind.
  auto binary = copyVerifiedRuntimeBinary(ctx, opts.ServiceBinary, runtimeDir, identity);
  if (!binary) return binary.error();
  Error watchdogErr;
  auto started =
      startControlledRuntime(ctx, *binary, runtimeDir, ports.tlsPort, ports.adminPort, ports.release, &watchdogErr);
  if (!started) return startFailed(started.error());
  *process = *started;
  if (watchdogErr) return startFailed(watchdogErr);

  const std::string adminURL = tw::format("http://127.0.0.1:%d", ports.adminPort);
  const runtimeProcessTree tree((*process)->pid(), {watchdog.pid()}, runtimeDir);
  // One budget for the whole of readiness: the admin answer and the gateway.
  Context readiness = ctx.withTimeout(runtimeReadinessLimit);
  bool capabilitiesPresent = false;
  auto capabilities =
      waitRuntimeCapabilities(readiness, **process, tree, adminURL, ports.adminPort, &capabilitiesPresent);
  if (!capabilities) {
    // A foreign listener is a port problem and says so with its own code.
    if (findError<cliFailure>(capabilities.error())) return capabilities.error();
    return startFailed(capabilities.error());
  }
  if (Error err = validateRuntimeCapabilities(*capabilities, identity, opts.RequiredCapabilities)) return err;
  // The gateway port was as free as the admin port: the child starts only
  // once the service listens there itself, never beside a port that is
  // still free for anyone to take, nor one another process holds.
  if (Error err = waitRuntimeGateway(readiness, **process, tree, ports.tlsPort)) {
    if (findError<cliFailure>(err)) return err;
    return startFailed(err);
  }

  const std::string tlsAddress = tw::format("127.0.0.1:%d", ports.tlsPort);
  proc::Command child;
  child.name = opts.Command.front();
  child.args.assign(opts.Command.begin() + 1, opts.Command.end());
  std::vector<std::string> env = proc::environment();
  env.push_back("TARNWICK_ADMIN_URL=" + adminURL);
  env.push_back("TARNWICK_TLS_ADDRESS=" + tlsAddress);
  env.push_back("TARNWICK_RUNTIME_DIR=" + runtimeDir);
  child.env = std::move(env);
  child.input = proc::Command::Input::Inherit;
  child.out.mode = proc::Output::Mode::ToWriter;
  child.out.writer = jsonOutput ? cliErrorOutput : cliOutput;
  child.err.mode = proc::Output::Mode::ToWriter;
  child.err.writer = cliErrorOutput;
  // A group of its own keeps the terminal's Ctrl-C for this program, which
  // then ends the child. The terminal treats such a group as a background
  // job, though, and stops a child that reads it (or writes it under
  // `stty tostop`) whatever its standard input is, so where there is a
  // controlling terminal the child stays in this program's job.
  child.newProcessGroup = !proc::hasControllingTerminal();
  child.foreground = proc::Command::Foreground::InterruptCancels;
  Error childErr = proc::run(ctx, child);

  runtimeExecReceipt receipt;
  receipt.Service = verified;
  if (capabilitiesPresent) receipt.Capabilities = capabilities->Capabilities;
  receipt.AdminURL = adminURL;
  receipt.TLSAddress = tlsAddress;
  receipt.ChildExitCode = ExitCode(childErr);
  if (childErr)
    return cliError(errorcode::scoopNativeFailed, tw::format("runtime child exited with code %d", receipt.ChildExitCode),
                    childErr);
  return receipt;
}

}  // namespace

Expected<runtimeExecReceipt> executeControlledRuntime(const Context& ctx, const runtimeExecOptions& opts,
                                                      bool jsonOutput) {
  auto identity = loadRuntimeIdentity(opts.IdentityPath);
  if (!identity) return identity.error();
  auto verified = verifyRuntimeBinary(ctx, opts.ServiceBinary, *identity);
  if (!verified) return verified.error();

  // Whatever the service leaves behind comes to this process, which stops
  // it with the rest of the tree.
  if (Error err = adoptRuntimeOrphans()) return startFailed(err);

  auto ports = allocateRuntimePorts();
  if (!ports) return cliError(errorcode::scoopRuntimePortUnavailable, ports.error().text(), ports.error());
  ScopeExit releasePorts(ports->release);

  auto dir = fs::makeTempDir("", runtimeDirectoryPrefix);
  if (!dir) return startFailed(dir.error());
  // The guard removes the directory on a failure before the service starts;
  // from then on the cleanup removes it, as the folder the guard made.
  const std::string runtimeDir = dir->path();
  if (::chmod(runtimeDir.c_str(), 0700) != 0) return startFailed(fs::pathError("chmod", runtimeDir, errno));

  // The watch on this process starts before anything is put in the folder.
  auto watchdog = startRuntimeWatchdog(runtimeDir);
  if (!watchdog) return startFailed(errorf("start parent-death watchdog: %w", watchdog.error()));

  std::shared_ptr<controlledRuntimeProcess> process;
  auto result =
      runControlledRuntime(ctx, opts, jsonOutput, *identity, *verified, *ports, runtimeDir, *watchdog, &process);
  Error cleanupErr = stopControlledRuntime(process, *watchdog, *dir);
  // Removed, or left as the residual path reported below: nothing to retry.
  (void)dir->release();
  if (cleanupErr) {
    Error failure = cliError(errorcode::scoopRuntimeCleanupFailed,
                             "temporary runtime cleanup failed; residual path: " + runtimeDir + "; " + cleanupErr.text(),
                             cleanupErr);
    if (!result) return joinErrors(result.error(), failure);
    return failure;
  }
  if (!result) return result.error();
  result->Cleanup = "complete";
  return result;
}

}  // namespace tw
