/*
 * Downloads the current release into a fresh runtime directory and runs it as a child process on
 * fixed listen and admin addresses. It keeps the process only as long as the caller needs it.
 * temporaryTarnwickProcess owns the child, its binary path and the runtime directory. watch()
 * starts a thread that waits for exit without reaping and kills the child when the caller's
 * context ends, and cleanup() stops, reaps and deletes once. StartTemporaryTarnwick returns a
 * cleanup closure only after the service reports healthy; failures before the readiness wait also
 * print the final health status.
 */
#include "app/service/temporary_service.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/core/output.h"
#include "app/service/native/native_install.h"
#include "app/service/native/native_service.h"
#include "app/service/release.h"
#include "app/service/service_api.h"
#include "app/service/service_config.h"
#include "platform/context.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace tw {

std::string temporaryTarnwickVersionURL = defaultVersionURL;
// How long cleanup() waits after SIGINT before sending SIGKILL.
std::chrono::milliseconds temporaryTarnwickStopGrace{2000};

namespace {

// Bounds the version fetch, download and checksum only; the start-up and readiness wait use the
// caller's context.
constexpr std::chrono::seconds downloadTimeLimit{120};

}  // namespace

temporaryTarnwickProcess::temporaryTarnwickProcess(proc::Child child, std::string binaryPath, fs::TempDir runtimeDir)
    : cmd_(std::move(child)), binaryPath_(std::move(binaryPath)), runtimeDir_(std::move(runtimeDir)) {}

Error temporaryTarnwickProcess::watch(const Context& ctx) {
  pid_t pid = cmd_.pid();
  // The thread captures this, so the object must outlive it; cleanup(), also run by the
  // destructor, joins it.
  auto waiter = startThread([this, pid] { waitForExit(pid); });
  if (!waiter) return waiter.error();
  waiter_ = std::move(*waiter);
  // The process lives no longer than the context it was started for.
  auto contextWatch = ctx.onDone([pid] { ::kill(pid, SIGKILL); });
  if (!contextWatch) return contextWatch.error();
  contextWatch_ = std::move(*contextWatch);
  return Error();
}

temporaryTarnwickProcess::~temporaryTarnwickProcess() { cleanup(); }

// Waits without reaping, so the process id stays valid for the signals of
// cleanup() until the process is reaped there.
void temporaryTarnwickProcess::waitForExit(pid_t pid) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(doneMutex_);
  done_ = true;
  doneChanged_.notify_all();
}

void temporaryTarnwickProcess::cleanup() {
  // call_once keeps an explicit cleanup() and the destructor from signalling, reaping or deleting
  // twice.
  std::call_once(once_, [this] {
    // Joinable only when watch() started the waiter; otherwise nothing will observe the exit.
    if (waiter_.joinable()) {
      cmd_.signal(SIGINT);
      std::unique_lock<std::mutex> lock(doneMutex_);
      // With the default 2000 ms, a child that ignores SIGINT is killed after two seconds, then
      // waited for without limit.
      if (!doneChanged_.wait_for(lock, temporaryTarnwickStopGrace, [this] { return done_; })) {
        cmd_.signal(SIGKILL);
        doneChanged_.wait(lock, [this] { return done_; });
      }
      lock.unlock();
      // The waiter is joined before reaping, so its non-reaping wait has finished and the process
      // id stayed valid for every signal sent above.
      waiter_.join();
      contextWatch_.reset();
      (void)cmd_.wait(Context::background());
    } else {
      // Nothing waits for it: it is ended and reaped here.
      cmd_.signal(SIGKILL);
      (void)cmd_.wait(Context::background());
    }
    (void)::unlink(binaryPath_.c_str());
    (void)runtimeDir_.remove();
  });
}

Error StartTemporaryTarnwick(const Context& ctx, const HealthResult& result, readinessCleanup* cleanup) {
  readinessCleanup ignored;
  if (!cleanup) cleanup = &ignored;
  *cleanup = noReadinessCleanup;
  auto fail = [&result](Error err) {
    printHealthFinalStatus(result);
    return err;
  };

  (void)writeLine(*readinessOutput, "正在临时下载并启动 Tarnwick，本次 tw-cli 退出后会自动关闭。");
  auto [downloadCtx, releaseDownload] = ctx.withTimeout(downloadTimeLimit).withCancel();
  // Cancels the download context on every return, successful or not.
  ScopeExit releaseOnReturn(releaseDownload);

  auto info = fetchVersionInfo(downloadCtx, temporaryTarnwickVersionURL);
  if (!info) return fail(info.error());
  auto downloaded = downloadBinaryWithOutput(downloadCtx, info->DownloadURL, readinessOutput);
  if (!downloaded) return fail(downloaded.error());
  // Removes the download until it is moved into the runtime directory.
  ScopeExit removeDownload([path = *downloaded] { (void)::unlink(path.c_str()); });

  if (Error err = verifySHA256(downloadCtx, *downloaded, info->SHA256)) return fail(err);
  auto runtime = fs::makeTempDir("", "tarnwick-runtime-");
  if (!runtime) return fail(errorf("创建临时 Tarnwick 运行目录失败: %w", runtime.error()));
  std::string binaryPath = fs::joinPath(runtime->path(), installedBinaryName);
  // On failure the ScopeExit above still removes the download; once renamed, the file lives in the
  // runtime directory and is dismissed from that guard.
  if (::rename(downloaded->c_str(), binaryPath.c_str()) != 0) {
    return fail(errorf("准备临时 Tarnwick 可执行文件失败: %w", fs::pathError("rename", binaryPath, errno)));
  }
  removeDownload.dismiss();
  if (::chmod(binaryPath.c_str(), 0755) != 0) {
    return fail(errorf("设置临时 Tarnwick 可执行权限失败: %w", fs::pathError("chmod", binaryPath, errno)));
  }
  std::string cacheDir = fs::joinPath(runtime->path(), "cache");
  if (Error err = ensureCachePath(cacheDir)) return fail(err);

  proc::Command cmd;
  cmd.name = binaryPath;
  // The fixed addresses come from "5443" and "5003" passed through normalizeAddr.
  cmd.args = {std::string(serviceListenFlag) + normalizeAddr("5443"), std::string(serviceAdminFlag) + normalizeAddr("5003"),
              std::string(serviceCachePathFlag) + cacheDir};
  cmd.input = proc::Command::Input::Null;
  // Both of the service's streams go to this program's standard error.
  cmd.out.mode = proc::Output::Mode::ToWriter;
  cmd.out.writer = &standardError();
  cmd.err.mode = proc::Output::Mode::Inherit;
  auto child = proc::start(cmd);
  if (!child) return fail(errorf("启动临时 Tarnwick 失败: %w", child.error()));

  // Shared ownership lets the returned closure keep the process alive after this function; the
  // last copy's destruction runs cleanup().
  auto process = std::make_shared<temporaryTarnwickProcess>(std::move(*child), binaryPath, std::move(*runtime));
  if (Error err = process->watch(ctx)) {
    process->cleanup();
    return fail(errorf("启动临时 Tarnwick 失败: %w", err));
  }
  // A failed readiness wait returns its own error without the final-status print that fail() adds.
  if (Error err = waitForTarnwickHealthy(ctx, readinessWaitLimit, checkHealth)) {
    process->cleanup();
    return err;
  }
  *cleanup = [process] { process->cleanup(); };
  return Error();
}

}  // namespace tw
