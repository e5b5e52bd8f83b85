// The WinGet diagnostics that belong to one prepared operation: the logs
// below its workspace and the client's own diagnostics folder entries
// written since the preparation loop began, each kept only when it names the
// workspace.
#include "app/winget/winget_logs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/strings.h"

namespace tw {

namespace {

constexpr std::string_view kClientPackagePrefix = "Microsoft.DesktopAppInstaller_";

bool isLogName(const std::string& path) { return hasSuffix(toLower(fs::baseName(path)), ".log"); }

std::chrono::system_clock::time_point modified(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// LOCALAPPDATA\Packages\Microsoft.DesktopAppInstaller_*\LocalState\DiagOutputDir
// when LOCALAPPDATA is set and not empty; only the package component holds a
// wildcard, the variable's own text is taken as it stands.
std::vector<std::string> clientDiagnosticFolders() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') return {};
  std::string packages = hostpath::join(local, "Packages");
  Expected<std::vector<fs::DirEntry>> entries = fs::readDir(packages);
  if (!entries) return {};
  std::vector<std::string> folders;
  for (const fs::DirEntry& entry : *entries) {
    if (!hasPrefix(entry.name, kClientPackagePrefix)) continue;
    std::string folder = hostpath::join(hostpath::join(packages, entry.name), "LocalState/DiagOutputDir");
    if (fs::isDir(folder)) folders.push_back(std::move(folder));
  }
  return folders;
}

// The client's logs in `folder` modified later than `after`; entries whose
// details cannot be read are skipped.
void collectRecentLogs(const std::string& folder, std::chrono::system_clock::time_point after,
                       std::vector<std::string>* paths) {
  Expected<std::vector<fs::DirEntry>> entries = fs::readDir(folder);
  if (!entries) return;
  for (const fs::DirEntry& entry : *entries) {
    std::string path = hostpath::join(folder, entry.name);
    struct stat st;
    if (entry.isDir || !isLogName(path) || ::lstat(path.c_str(), &st) != 0) continue;
    if (modified(st) > after) paths->push_back(std::move(path));
  }
}

}  // namespace

Expected<std::string> wingetOwnedLogs(const std::string& root, std::chrono::system_clock::time_point since) {
  std::vector<std::string> paths;
  Error walkErr = fs::walkTree(root, [&](const fs::WalkEntry& entry) {
    if (!entry.isLink && !entry.isDir && isLogName(entry.path)) paths.push_back(entry.path);
    return Error();
  });
  if (walkErr) return walkErr;
  for (const std::string& folder : clientDiagnosticFolders()) {
    collectRecentLogs(folder, since - std::chrono::seconds(1), &paths);
  }
  std::sort(paths.begin(), paths.end());

  const std::string workspaceName = fs::baseName(hostpath::clean(root));
  std::string joined;
  for (const std::string& path : paths) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > wingetLogFileLimit) {
      continue;
    }
    Expected<std::string> text = fs::readRegularFile(path, wingetLogFileLimit);
    if (!text) return text.error();
    std::string_view log = *text;
    if (hasPrefix(log, "\xEF\xBB\xBF")) log.remove_prefix(3);
    if (!contains(log, workspaceName)) continue;
    if (joined.size() + log.size() + 1 > wingetJoinedLogLimit) {
      return newError("native diagnostics exceeded the command log limit");
    }
    joined.append(log);
    joined += '\n';
  }
  return joined;
}

}  // namespace tw
