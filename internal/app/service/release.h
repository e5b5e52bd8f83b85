// A release of the service: its version file, the download of its
// executable with a progress line, and the SHA-256 check. Used by the native
// installation and by the temporary service.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tw {

// The built-in version file.
inline constexpr const char* defaultVersionURL = "https://releases.tarnwick.example/bin/version.txt";

// The platform this program is built for, as the release names it.
inline constexpr const char* releaseOSName = "windows";
inline constexpr const char* releaseTargetOS = "win";
inline constexpr const char* releaseArch = "amd64";
inline constexpr const char* releasePlatformKey = "windows.amd64";

// Lines of a version file, with their line end, are at most this long.
inline constexpr size_t versionFileLineLimit = 65536;
// A version file, local or fetched, holds a few lines: it is read up to this
// size and this many lines.
inline constexpr size_t versionFileLimit = 1 << 20;
inline constexpr size_t versionFileLineCountLimit = 4096;

struct versionInfo {
  std::string Version;
  std::string SHA256;       // as written in the file
  std::string DownloadURL;  // a URL, or a local path for a local version file
};

// Reads a version file from an http(s) URL, a file:// URL or a local path.
// A redirect from https to http is refused.
Expected<versionInfo> fetchVersionInfo(const Context& ctx, const std::string& versionURL);
// A local version file may be a FIFO: the wait for its writer ends with `ctx`.
Expected<versionInfo> fetchVersionInfoFromFile(const Context& ctx, const std::string& filePath);

// The version and the hashes of a version file that this platform's install
// may use ("default" for SHA256=, "os.arch" for a SHA256_OS_ARCH= line whose
// key shaKeyCandidates names); the lines of other platforms are not kept.
struct versionFile {
  std::string Version;
  std::map<std::string, std::string> Hashes;
};

// Reads a version file as it arrives, one line at a time, holding no more
// than one line and the entries the install may use.
class versionFileParser {
 public:
  // "读取版本文件失败: %w" for an over-long line, a file over
  // versionFileLimit bytes or versionFileLineCountLimit lines.
  Error feed(std::string_view chunk);
  // The file, or "版本文件格式不正确，未找到 VERSION 或 SHA256" when it has
  // no version or no hash line at all.
  Expected<versionFile> finish();

 private:
  Error takeLines();
  void line(std::string_view text);

  std::string pending_;
  size_t bytes_ = 0;
  size_t lines_ = 0;
  bool hashSeen_ = false;
  versionFile file_;
};

Expected<versionFile> parseVersionFile(std::string_view text);

std::vector<std::string> shaKeyCandidates(const std::string& goos, const std::string& targetOS, const std::string& arch,
                                          const std::string& platformKey);
// The hash for this platform: its own line, else the default one.
Expected<std::string> selectPlatformSHA256(const versionFile& file);
// "OrbfenBooster-" + OS word + (".exe" for "win") + "." + architecture.
std::string releaseBinaryName(const std::string& targetOS, const std::string& arch);
// The version address with the last part of its path replaced by the
// release executable's name; everything else kept.
Expected<std::string> releaseDownloadURL(const std::string& versionURL);

struct localPath {
  std::string Path;
  bool Local = false;
};
// Whether the value names a local file: a "file://" URL always does (or
// fails); another value with "://" never does; anything else when it exists.
Expected<localPath> localPathFromInput(const std::string& value);

// Fetches the executable into a new temporary file ("tarnwick-*") and gives
// its path; the header, size and progress lines go to `output` (null:
// standard output). A local file is copied silently.
Expected<std::string> downloadBinaryWithOutput(const Context& ctx, const std::string& downloadURL, Writer* output);
// Copies a local executable into a new temporary file ("tarnwick-*"); the
// context's end stops the copy within a block and removes the copy.
Expected<std::string> copyLocalBinary(const Context& ctx, const std::string& src);

// Trimmed, lower-cased, 64 hexadecimal digits.
std::string normalizeSHA256(const std::string& expected);
// Nil when the file's SHA-256 equals the expectation (in either letter case);
// the context's end stops the hash within a block.
Error verifySHA256(const Context& ctx, const std::string& filePath, const std::string& expected);
// "校验失败，期望 %s 实际 %s" unless `actual` equals the normalised expectation.
Error compareSHA256(const std::string& expected, const std::string& actual);

}  // namespace tw
