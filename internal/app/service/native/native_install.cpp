/*
 * Installs the release's executable as the native system service. installNativeTarnwick fetches
 * the version info and, unless Yes is set, asks for confirmation and the settings. It then
 * downloads and verifies the file, and installBinary copies it into the installation directory
 * while hashing it, moving any earlier executable aside. If registration fails,
 * undoBinaryAfterFailedRegistration puts the old executable back or removes the new one, and in
 * automatic mode an unsupported service manager leads to the Docker Compose installation. Only
 * after registration succeeds is the replaced executable dropped, the configuration saved and
 * health awaited.
 */
#include "app/service/native/native_install.h"

#include <cerrno>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/mirror_registries.h"
#include "app/core/output.h"
#include "app/service/compose/compose_install.h"
#include "app/service/health.h"
#include "app/service/install.h"
#include "app/service/native/native_service.h"
#include "app/service/prompt.h"
#include "app/service/release.h"
#include "app/service/service_config.h"
#include "app/service/shared_temp.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/scope_exit.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

std::function<Error(const std::string&)> removeBinaryFile = [](const std::string& path) { return fs::removeFile(path); };

// The port answers come from the Docker Compose question set; only the cache path is added,
// offering the defaults' value.
Expected<userConfig> collectUserConfigWithDefaults(const userConfig& defaults) {
  auto cfg = collectDockerComposeConfigWithDefaults(defaults);
  if (!cfg) return cfg.error();
  auto cache = promptForInput("缓存路径", defaults.CachePath);
  if (!cache) return cache.error();
  cfg->CachePath = *cache;
  return *cfg;
}

Error installNativeTarnwick(const Context& ctx, const InstallOptions& opts) {
  // A blank or whitespace-only URL falls back to the default version URL.
  std::string versionURL = trimSpace(opts.VersionURL);
  if (versionURL.empty()) versionURL = defaultVersionURL;
  auto info = fetchVersionInfo(ctx, versionURL);
  if (!info) return info.error();

  sayLine("");
  sayLine("=== 安装信息 ===");
  sayLine(format("版本: %s", info->Version));
  sayLine(format("下载地址: %s", net::redactedURL(info->DownloadURL)));

  if (!opts.Yes) {
    auto answer = promptForInput("确认安装该版本? (y/n)", "y");
    if (!answer) return answer.error();
    // Any answer that does not lower-case to "y" cancels with an error.
    if (toLower(*answer) != "y") return newError("安装已取消");
  }

  // With Yes the options are used as they stand and no question is asked.
  userConfig cfg = userConfigFromInstallOptions(opts);
  if (!opts.Yes) {
    auto answers = collectUserConfigWithDefaults(cfg);
    if (!answers) return answers.error();
    cfg = *answers;
  }

  auto downloaded = downloadBinaryWithOutput(ctx, info->DownloadURL, cliOutput);
  if (!downloaded) return downloaded.error();
  // The download is only a staging copy: a failed removal leaves a file in the temp dir.
  ScopeExit removeDownload([path = *downloaded] { (void)fs::removeFile(path); });

  // The download is verified here, and installBinary checks the hash again over the bytes it
  // actually copies into place.
  if (Error err = verifySHA256(ctx, *downloaded, info->SHA256)) return err;
  auto installed = installBinary(ctx, *downloaded, info->SHA256);
  if (!installed) return installed.error();
  if (Error err = ensureCachePath(cfg.CachePath)) return err;

  // The executable is undone before anything else, so both the fallback and the plain error leave
  // the earlier executable where it was. Only a Mode equal to "auto" falls back.
  if (Error err = installService(installed->path(), cfg)) {
    undoBinaryAfterFailedRegistration(*installed);
    if (opts.Mode == serviceInstallModeAuto && isUnsupportedNativeServiceInstallError(err)) {
      return installDockerComposeFallbackWithConfig(ctx, cfg, opts.Yes, err);
    }
    return err;
  }
  // From here the new executable stands: the replaced one is removed even if saving the
  // configuration or the health wait fails afterwards.
  installed->keep();
  if (Error err = saveInstalledServiceConfig(cfg)) return err;
  if (Error err = WaitForTarnwickHealthyWithTargets(ctx, readinessWaitLimit, healthCheckTargetsForConfig(cfg))) {
    return err;
  }

  sayLine("");
  sayLine("=== 服务信息 ===");
  sayLine(format("监听端口: %s", normalizeAddr(cfg.ListenPort)));
  sayLine(format("管理面板端口: %s", normalizeAddr(cfg.AdminPort)));
  sayLine(format("缓存路径: %s", cfg.CachePath));
  sayLine(format("管理面板地址: %s", healthBaseURLFromAddr("http", cfg.AdminPort, defaultAdminBaseURL)));
  sayLine("可使用以下命令测试拉取:");
  sayLine(format("docker pull %s:%s/library/alpine", dockerHubMirrorRegistryHost, mirrorRegistryPort));
  sayLine("");
  sayLine("Tarnwick 安装完成并配置为开机自启动");
  return Error();
}

Expected<installedBinary> installBinary(const Context& ctx, const std::string& src, const std::string& expectedSHA256) {
  auto dir = defaultInstallDir();
  if (!dir) return errorf("创建安装目录失败: %w", dir.error());
  if (Error err = makeSharedTempDirs(*dir, sharedTempPlace::serviceFolder))
    return sharedTempFailure(err, "拒绝写入不可信的安装目录", "创建安装目录失败");
  std::string dest = fs::joinPath(*dir, installedBinaryName);

  // The staging file sits in the destination directory, so the final rename stays within one
  // directory and does not have to cross filesystems.
  auto staged = fs::createTempFile(*dir, ".tarnwick-", ".exe");
  if (!staged) return errorf("准备安装文件失败: %w", staged.error());
  auto in = fs::openRegularFile(src);
  if (!in) return errorf("读取下载文件失败: %w", in.error());

  Sha256 hasher;
  FdWriter out(staged->fd());
  Error err = fs::copyStream(ctx, in->get(), src, out, [&](std::string_view chunk) { hasher.update(chunk); });
  // The source is closed before the copy's error is checked.
  in->reset();
  if (err) return errorf("写入安装文件失败: %w", err);
  // The hash is of the bytes written, so a source that differs from the expected digest is never
  // renamed into place.
  if (Error mismatch = compareSHA256(expectedSHA256, hasher.hexDigest())) return mismatch;
  if (::fchmod(staged->fd(), 0755) != 0) {
    return errorf("设置可执行权限失败: %w", fs::pathError("chmod", staged->path(), errno));
  }
  // The data is synced and the file closed before its name can point at it.
  if (::fsync(staged->fd()) != 0) return errorf("写入安装文件失败: %w", fs::pathError("sync", staged->path(), errno));
  if (Error closed = staged->close()) return errorf("写入安装文件失败: %w", closed);

  // An executable already there is moved aside, not overwritten, so that a
  // failed registration can put the working installation back.
  fs::TempFile previous;
  struct stat st;
  // lstat checks the name itself, so even a symbolic link at the destination is moved aside rather
  // than overwritten.
  if (::lstat(dest.c_str(), &st) == 0) {
    // The aside file is created and closed only to reserve a unique name; the rename below
    // replaces it with the old executable.
    auto aside = fs::createTempFile(*dir, ".tarnwick-previous-", ".exe");
    if (!aside) return errorf("替换安装文件失败: %w", aside.error());
    (void)aside->close();
    if (::rename(dest.c_str(), aside->path().c_str()) != 0) {
      return errorf("替换安装文件失败: %w", fs::pathError("rename", dest, errno));
    }
    previous = std::move(*aside);
  }
  if (::rename(staged->path().c_str(), dest.c_str()) != 0) {
    Error err = fs::pathError("rename", dest, errno);
    // On failure the old executable is renamed back; it is released either way, so an unsuccessful
    // move back leaves it under its hidden name instead of deleting it.
    if (!previous.path().empty()) {
      (void)::rename(previous.path().c_str(), dest.c_str());
      (void)previous.release();  // back in place, or left aside: never removed here
    }
    return errorf("替换安装文件失败: %w", err);
  }
  (void)staged->release();  // renamed into place: nothing left to remove
  sayLine(format("已安装到: %s", dest));
  return installedBinary(dest, std::move(previous));
}

// Releasing first stops the temporary file from removing the old executable; if the rename fails
// it stays aside and both paths appear in the error.
Error installedBinary::restorePrevious() {
  if (!replacedPrevious()) return Error();
  std::string aside = previous_.release();
  if (::rename(aside.c_str(), path_.c_str()) != 0) {
    return errorf("rename %s %s: %w", aside, path_, fs::errnoError(errno));
  }
  return Error();
}

Error removeBinary(const std::string& path) {
  if (path.empty()) return Error();
  auto trusted = checkSharedTempPath(path, sharedTempPlace::serviceFolder);
  if (!trusted) return trusted.error();
  if (!*trusted) return Error();  // a folder on the way is missing: nothing to remove
  struct stat st;
  // lstat tests the name without following a link; a present name is handed to the replaceable
  // removal hook.
  if (::lstat(path.c_str(), &st) == 0) return removeBinaryFile(path);
  // A missing file is success; any other lstat failure is returned as a path error.
  if (fs::isNotExistErrno(errno)) return Error();
  return fs::pathError("lstat", path, errno);
}

void cleanupNativeInstallAfterFallback(const std::string& binaryPath) {
  // A failed removal only warns, so the caller's fallback or error return goes on.
  if (Error err = removeBinary(binaryPath)) {
    sayLineOn(*cliErrorOutput, format("警告: Docker Compose fallback 前清理原生安装文件失败: %v", err));
  }
}

void undoBinaryAfterFailedRegistration(installedBinary& installed) {
  // A first installation has nothing to restore, so its new executable is removed instead.
  if (!installed.replacedPrevious()) return cleanupNativeInstallAfterFallback(installed.path());
  if (Error err = installed.restorePrevious()) {
    sayLineOn(*cliErrorOutput, format("警告: 恢复原有 Tarnwick 可执行文件失败: %v", err));
  }
}

Error ensureCachePath(const std::string& path) {
  if (path.empty()) return newError("缓存路径不能为空");
  // Creation goes through the shared temporary-directory rules, which refuse a folder owned by
  // another user.
  if (Error err = makeSharedTempDirs(path, sharedTempPlace::cacheFolder))
    return sharedTempFailure(err, "拒绝写入不可信的缓存目录", "创建缓存目录失败");
  return Error();
}

}  // namespace tw
