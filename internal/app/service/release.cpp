/*
 * Finds, fetches and checks a release executable. fetchVersionInfo uses localPathFromInput to
 * choose a local read or an HTTP stream; both feed chunks to versionFileParser, which keeps only
 * the unfinished line and the hashes this platform can use. selectPlatformSHA256 picks the hash,
 * and the download address is the executable's name placed beside the version file.
 * downloadBinaryWithOutput either copies a local file or streams HTTP into a temporary file with
 * progress output. verifySHA256 then hashes that file against the normalised expectation. The
 * stream callbacks record their own error in callbackErr, so it is returned unwrapped, and
 * bodyStarted separates failures before the body from failures during it.
 */
#include "app/service/release.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/output.h"
#include "app/service/download_progress.h"
#include "app/service/paths.h"
#include "app/service/permission_error.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {
namespace {

// The directory part of a "/"-separated path: everything before the last
// separator, cleaned ("." when there is none).
std::string slashDir(const std::string& path) {
  size_t slash = path.rfind('/');
  // For "/bin/version.txt" the prefix is "/bin/", which cleans to "/bin".
  return fs::cleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

Expected<versionInfo> versionInfoFrom(const versionFile& file, std::string downloadURL) {
  auto sha = selectPlatformSHA256(file);
  if (!sha) return sha.error();
  return versionInfo{file.Version, *sha, std::move(downloadURL)};
}

// The version file over http(s); no redirect leads from https to http.
Expected<versionFile> fetchRemoteVersionFile(const Context& ctx, const std::string& versionURL) {
  // The address is parsed before streaming, so a malformed one fails as a request-creation error.
  if (auto parsed = net::parseURL(versionURL); !parsed) return errorf("创建版本信息请求失败: %w", parsed.error());

  versionFileParser parser;
  bool bodyStarted = false;
  Error callbackErr;
  http::Request req;
  req.url = versionURL;
  req.refuseHTTPSDowngrade = true;
  auto resp = http::stream(
      ctx, req,
      [&](const http::Response& head) -> Error {
        // Assigning to callbackErr lets the caller recognise this error and return it without a
        // second wrapper.
        if (head.code != 200) return callbackErr = errorf("获取版本信息失败，状态码: %d", head.code);
        bodyStarted = true;
        return Error();
      },
      [&](std::string_view chunk) -> Error {
        if (Error err = parser.feed(chunk)) return callbackErr = err;
        return Error();
      });
  // finish parses a last line that has no line feed and checks that a version and a hash were
  // seen.
  if (resp) return parser.finish();
  Error err = resp.error();
  // The callback's own error already carries its message and is returned as is.
  if (callbackErr && err == callbackErr) return err;
  if (auto* refused = findError<http::DowngradeRefusedError>(err)) {
    return errorf("下载版本信息失败: 拒绝从 https 地址 %s 重定向到非 https 地址 %s", refused->from(), refused->to());
  }
  // A failure after the head was accepted is a read error. An earlier one is a download error.
  if (bodyStarted) return errorf("读取版本文件失败: %w", err);
  return errorf("下载版本信息失败: %w", err);
}

}  // namespace

// Version file.

Error versionFileParser::feed(std::string_view chunk) {
  // Bytes are counted before appending, so the chunk that pushes the total past 1048576 is refused
  // without being buffered.
  bytes_ += chunk.size();
  if (bytes_ > versionFileLimit) {
    return errorf("读取版本文件失败: %w", newError(format("file larger than %d bytes", versionFileLimit)));
  }
  pending_.append(chunk);
  return takeLines();
}

Error versionFileParser::takeLines() {
  size_t start = 0;
  for (;;) {
    size_t end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    // A line of 65536 or more bytes before its line feed stops the loop. The check after the erase
    // then reports it; 65535 bytes plus the line feed still pass.
    if (end - start >= versionFileLineLimit) break;
    // Only complete lines are counted here; the unterminated last line read by finish is not.
    if (++lines_ > versionFileLineCountLimit) {
      return errorf("读取版本文件失败: %w", newError(format("more than %d lines", versionFileLineCountLimit)));
    }
    line(std::string_view(pending_).substr(start, end - start));
    start = end + 1;
  }
  // Consumed lines are dropped, so pending_ holds only the unfinished remainder.
  pending_.erase(0, start);
  // A line feed still present means the loop stopped on a long line. Otherwise the unfinished tail
  // is measured, so pending_ never grows past 65535 bytes.
  size_t end = pending_.find('\n');
  size_t lineLength = end == std::string::npos ? pending_.size() : end;
  if (lineLength >= versionFileLineLimit) {
    return errorf("读取版本文件失败: %w", newError(format("line longer than %d bytes", versionFileLineLimit)));
  }
  return Error();
}

namespace {

// The keys of a version file's hash lines that this platform's install looks
// up.
bool platformHashKey(const std::string& key) {
  // The list is built once from the build's release constants.
  static const std::vector<std::string> keys =
      shaKeyCandidates(releaseOSName, releaseTargetOS, releaseArch, releasePlatformKey);
  // With the constants shown, the accepted keys are "windows.amd64", "win.amd64" and "default".
  return key == "default" || std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

void versionFileParser::line(std::string_view raw) {
  // This strips the carriage return of CRLF line ends.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string text = trimSpace(raw);
  std::string key;
  std::string_view value;
  if (hasPrefix(text, "VERSION=")) {
    // A later VERSION line overwrites an earlier one.
    file_.Version = trimSpace(std::string_view(text).substr(8));
    return;
  }
  if (hasPrefix(text, "SHA256=")) {
    key = "default";
    value = std::string_view(text).substr(7);
  } else if (hasPrefix(text, "SHA256_")) {
    std::string_view rest = std::string_view(text).substr(7);
    size_t eq = rest.find('=');
    // A line without "=", or one without an underscore in the name, is ignored and does not count
    // as a hash line.
    if (eq == std::string_view::npos) return;
    std::string osArch = toLower(trimSpace(rest.substr(0, eq)));
    size_t underscore = osArch.find('_');
    if (underscore == std::string::npos) return;
    // The split is at the first underscore: "SHA256_Windows_AMD64=x" gives "windows.amd64", and
    // "SHA256_LINUX_ARM_V7" gives "linux.arm_v7".
    key = osArch.substr(0, underscore) + "." + osArch.substr(underscore + 1);
    value = rest.substr(eq + 1);
  } else {
    return;
  }
  // Any well-formed hash line sets this, even one for another platform. finish then accepts the
  // file, and selectPlatformSHA256 decides later whether a usable hash exists.
  hashSeen_ = true;
  // A later line with the same key overwrites the stored value.
  if (platformHashKey(key)) file_.Hashes[key] = trimSpace(value);
}

Expected<versionFile> versionFileParser::finish() {
  // The tail's length was already limited by takeLines.
  if (!pending_.empty()) {
    line(pending_);
    pending_.clear();
  }
  if (file_.Version.empty() || !hashSeen_) return newError("版本文件格式不正确，未找到 VERSION 或 SHA256");
  return file_;
}

Expected<versionFile> parseVersionFile(std::string_view text) {
  versionFileParser parser;
  if (Error err = parser.feed(text)) return err;
  return parser.finish();
}

std::vector<std::string> shaKeyCandidates(const std::string& goos, const std::string& targetOS, const std::string& arch,
                                          const std::string& platformKey) {
  // Candidates are tried in order: the platform key, then targetOS.arch, then an alias for darwin
  // or windows.
  std::vector<std::string> keys = {platformKey, targetOS + "." + arch};
  if (goos == "darwin") keys.push_back("macos." + arch);
  if (goos == "windows") keys.push_back("windows." + arch);
  return keys;
}

Expected<std::string> selectPlatformSHA256(const versionFile& file) {
  for (const std::string& key : shaKeyCandidates(releaseOSName, releaseTargetOS, releaseArch, releasePlatformKey)) {
    auto found = file.Hashes.find(key);
    if (found == file.Hashes.end()) continue;
    if (!found->second.empty()) return found->second;
    // An empty value under the first candidate found ends the search. The default is then used
    // without trying the remaining candidates.
    break;
  }
  auto fallback = file.Hashes.find("default");
  if (fallback == file.Hashes.end()) return errorf("版本文件未提供当前平台(%s)的 SHA256", releasePlatformKey);
  return fallback->second;
}

std::string releaseBinaryName(const std::string& targetOS, const std::string& arch) {
  // For "win" the ".exe" comes right after the OS word, before the architecture; other OS words
  // get no extension.
  return format("OrbfenBooster-%s%s.%s", targetOS, targetOS == "win" ? ".exe" : "", arch);
}

Expected<std::string> releaseDownloadURL(const std::string& versionURL) {
  auto parsed = net::parseURL(versionURL);
  if (!parsed) return errorf("version.txt 地址不合法: %w", parsed.error());
  net::URL u = *parsed;
  u.path = fs::cleanPath(slashDir(u.path) + "/" + releaseBinaryName(releaseTargetOS, releaseArch));
  u.rawPath.clear();
  return u.toString();
}

Expected<versionInfo> fetchVersionInfoFromFile(const Context& ctx, const std::string& filePath) {
  versionFileParser parser;
  Error parseErr;
  Error err = fs::readUserFile(ctx, filePath, versionFileLimit,
                               [&](std::string_view chunk) { return parseErr = parser.feed(chunk); });
  // A parser error already carries its message. Other read failures are wrapped with the
  // permission hint when they qualify.
  if (err) return err == parseErr ? err : withPermissionHint("读取版本文件失败", err);
  auto file = parser.finish();
  if (!file) return file.error();
  // The executable is expected in the same directory as the local version file.
  return versionInfoFrom(*file, fs::joinPath(fs::dirName(filePath), releaseBinaryName(releaseTargetOS, releaseArch)));
}

Expected<versionInfo> fetchVersionInfo(const Context& ctx, const std::string& versionURL) {
  auto local = localPathFromInput(versionURL);
  if (!local) return local.error();
  if (local->Local) return fetchVersionInfoFromFile(ctx, local->Path);
  auto file = fetchRemoteVersionFile(ctx, versionURL);
  if (!file) return file.error();
  auto sha = selectPlatformSHA256(*file);
  if (!sha) return sha.error();
  auto downloadURL = releaseDownloadURL(versionURL);
  if (!downloadURL) return downloadURL.error();
  return versionInfo{file->Version, *sha, *downloadURL};
}

// Local paths.

Expected<localPath> localPathFromInput(const std::string& value) {
  std::string trimmed = trimSpace(value);
  // An empty value is reported as not local.
  if (trimmed.empty()) return localPath{};
  std::string path = trimmed;
  bool fileURL = hasPrefix(toLower(trimmed), "file://");
  if (fileURL) {
    auto u = net::parseURL(trimmed);
    if (!u) return errorf("解析本地文件路径失败: %w", u.error());
    path = u->path;
    if (path.empty() && !u->host.empty()) path = u->host;
    path = localPathFromFileURLPath(path);
    if (path.empty()) return errorf("本地文件路径为空: %s", value);
  } else if (contains(trimmed, "://")) {
    return localPath{};
  }

  struct stat st;
  // Any existing entry counts as local, a directory included.
  if (::stat(path.c_str(), &st) == 0) return localPath{path, true};
  int errnum = errno;
  // Permission failures are reported for plain paths and file URLs alike.
  if (errnum == EACCES || errnum == EPERM) {
    return newError(format("无法访问本地文件: %s", path) + permissionHint);
  }
  // A plain value that cannot be statted for another reason is not local, so "host/version.txt"
  // goes on to the remote branch.
  if (!fileURL) return localPath{};
  if (fs::isNotExistErrno(errnum)) return errorf("本地文件不存在: %s", path);
  return errorf("检查本地文件失败: %w", fs::pathError("stat", path, errnum));
}

// Download.

Expected<std::string> copyLocalBinary(const Context& ctx, const std::string& src) {
  auto in = fs::openRegularFile(src);
  if (!in) return withPermissionHint("读取本地二进制失败", in.error());
  auto tmp = fs::createTempFile(fs::tempDir(), "tarnwick-");
  if (!tmp) return errorf("创建临时文件失败: %w", tmp.error());
  FdWriter out(tmp->fd());
  Error err = fs::copyStream(ctx, in->get(), src, out);
  // The temporary file is closed before it is released, so a failed close is reported as a copy
  // failure.
  if (!err) err = tmp->close();
  if (err) return errorf("复制本地二进制失败: %w", err);
  return tmp->release();
}

Expected<std::string> downloadBinaryWithOutput(const Context& ctx, const std::string& downloadURL, Writer* output) {
  // A null output falls back to cliOutput.
  Writer& out = output ? *output : *cliOutput;
  auto local = localPathFromInput(downloadURL);
  if (!local) return local.error();
  if (local->Local) return copyLocalBinary(ctx, local->Path);

  if (auto parsed = net::parseURL(downloadURL); !parsed) return errorf("创建下载请求失败: %w", parsed.error());

  fs::TempFile tmp;
  std::unique_ptr<FdWriter> file;
  std::unique_ptr<progressWriter> progress;
  bool bodyStarted = false;
  Error callbackErr;

  http::Request req;
  req.url = downloadURL;
  auto resp = http::stream(
      ctx, req,
      [&](const http::Response& head) -> Error {
        if (head.code != 200) return callbackErr = errorf("下载失败，状态码: %d", head.code);
        (void)writeLine(out, "\n=== 下载文件 ===");
        // A missing or zero Content-Length leaves total at -1, and the size line is skipped.
        std::int64_t total = -1;
        if (head.contentLength > 0) {
          total = head.contentLength;
          (void)out.write(format("文件大小: %.2f MB\n", static_cast<double>(total) / 1048576));
        }
        // The temporary file is created only after a 200 head, so a refused request leaves no file
        // behind.
        auto created = fs::createTempFile(fs::tempDir(), "tarnwick-");
        if (!created) return callbackErr = errorf("创建临时文件失败: %w", created.error());
        tmp = std::move(*created);
        file = std::make_unique<FdWriter>(tmp.fd());
        progress = std::make_unique<progressWriter>(*file, total, &out);
        bodyStarted = true;
        return Error();
      },
      [&](std::string_view chunk) -> Error {
        // This callback runs only after the head callback accepted the response, which is when
        // progress was created.
        if (Error err = progress->write(chunk)) return callbackErr = errorf("保存二进制失败: %w", err);
        return Error();
      });
  if (!resp) {
    Error err = resp.error();
    if (callbackErr && err == callbackErr) return err;
    if (bodyStarted) return errorf("保存二进制失败: %w", err);
    return errorf("下载二进制失败: %w", err);
  }
  // The progress output is finished before the close, and a failed close is still reported.
  progress->Finish();
  if (Error err = tmp.close()) return errorf("保存二进制失败: %w", err);
  return tmp.release();
}

// Verification.

std::string normalizeSHA256(const std::string& expected) { return toLower(trimSpace(expected)); }

Error compareSHA256(const std::string& expected, const std::string& actual) {
  std::string want = normalizeSHA256(expected);
  if (actual != want) return errorf("校验失败，期望 %s 实际 %s", want, actual);
  return Error();
}

Error verifySHA256(const Context& ctx, const std::string& filePath, const std::string& expected) {
  std::string want = normalizeSHA256(expected);
  // The length is checked after normalising: a padded upper-case 64-digit value passes, while 63
  // or 65 characters fail before the file is opened.
  if (want.size() != 64) return errorf("SHA256 校验值长度不正确: %s", want);
  auto fd = fs::openRegularFile(filePath);
  if (!fd) return errorf("打开文件失败: %w", fd.error());
  Sha256 hasher;
  Error err = fs::copyStream(ctx, fd->get(), filePath, discardWriter(),
                             [&](std::string_view chunk) { hasher.update(chunk); });
  if (err) return errorf("计算 SHA256 失败: %w", err);
  // want is already normalised, so compareSHA256's own normalisation leaves it unchanged.
  return compareSHA256(want, hasher.hexDigest());
}

}  // namespace tw
