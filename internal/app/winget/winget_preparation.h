// What the WinGet workflows share: the options of a prepared download or
// install, the WinGet patterns, the official community source, the private
// workspace of one operation and the path, hash, route and source checks.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace tw {

// The WinGet content-delivery host. The community source lives below it at
// "/cache"; the catalog and the source package are fetched from it.
inline constexpr std::string_view wingetCDNHost = "cdn.winget.microsoft.com";
// "https://cdn.winget.microsoft.com/cache", as `winget source export` reports it.
std::string wingetOfficialSourceURL();

// The registered community source as WinGet names it.
inline constexpr std::string_view wingetOfficialSourceName = "winget";
inline constexpr std::string_view wingetOfficialSourceType = "Microsoft.PreIndexed.Package";
inline constexpr std::string_view wingetOfficialSourceIdentity = "Microsoft.Winget.Source_8wekyb3d8bbwe";

// The one native client version the prepared workflows accept.
inline constexpr std::string_view wingetNativeVersion = "v1.29.380";

// A prepared download or install of one pinned package.
struct wingetPreparationOptions {
  std::string action;        // "download" or "install"
  std::string id;            // --id
  std::string version;       // --version
  std::string architecture;  // --architecture: x64, x86 or arm64
  std::string destination;   // --download-directory; empty for an install
  // The package-selecting arguments every native download run receives.
  std::vector<std::string> selection;
  // All arguments in their order, the action first, with "--source winget"
  // appended when the user named no source: what the native install gets.
  std::vector<std::string> original;
};

// `args` are the words after "winget", the action first. The errors are
// plain; the front reports them as INVALID_ARGUMENT.
Expected<wingetPreparationOptions> parseWingetPreparation(const std::vector<std::string>& args);

// The anchored WinGet patterns, compiled on first use and only read after.
const re2::RE2& wingetIdentifier();       // a package identifier, 1 to 200 characters
const re2::RE2& wingetVersionValue();     // a package version, 1 to 128 characters
const re2::RE2& wingetHashValue();        // a SHA-256 digest in hexadecimal, either case
const re2::RE2& wingetManifestVersion();  // a log line naming a manifest; group 1 is its version

// The private workspace of one operation: a new directory (mode 0700) named
// PREFIX + a random suffix, in TARNWICK_WINGET_WORK_DIR when that is set and
// not empty (made absolute), else in the system temporary directory. The
// operation gets the cleaned root. After it returns, the workspace is
// removed when the operation succeeded and TARNWICK_WINGET_KEEP_WORK is not
// exactly "1"; on a failure it stays for diagnosis. A creation failure is
// returned as it is and runs nothing.
inline constexpr std::string_view wingetWorkspacePrefix = "tw-cli-winget-";
Error runInWingetWorkspace(std::string_view prefix, const std::function<Error(const std::string& root)>& operation);

// The overrides every native child in the workspace runs with: TEMP and TMP
// set to the root, so WinGet's temporary tree lands inside it.
std::map<std::string, std::string> wingetWorkspaceEnvironment(const std::string& root);

// The end of every coded failure raised inside a workspace.
std::string wingetWorkspaceNote(const std::string& root);

// The SHA-256 of the file's bytes, 64 lower-case hexadecimal digits; an open
// or read failure is returned unchanged.
Expected<std::string> wingetFileHash(const std::string& path);

// Whether `path` lies strictly inside `root`, lexically; no file is examined.
bool wingetInside(const std::string& root, const std::string& path);

// Refuses a path that leaves `root` or passes through a symbolic link below
// it. Components that do not exist yet pass; the root itself is not examined.
Error wingetNoLinks(const std::string& root, const std::string& path);

// The download engine's "selected" route as the receipts' label.
Expected<std::string> wingetAccelerationValidation(std::string_view selected);

// Whether the output of `winget source export --name winget` describes the
// trusted official community source.
bool wingetSourceTrusted(std::string_view data);

}  // namespace tw
