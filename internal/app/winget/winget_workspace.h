// The private workspace of one WinGet operation: where it is made, what the
// native children in it are told, how a failure inside it names it, and the
// diagnostics kept in it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tw {

// A new directory (mode 0700) named PREFIX + a random suffix, in
// TARNWICK_WINGET_WORK_DIR when that is set and not empty (made absolute),
// else in the system temporary directory. The operation gets the cleaned
// root. After it returns, the workspace is removed when the operation
// succeeded and TARNWICK_WINGET_KEEP_WORK is not exactly "1"; on a failure
// it stays for diagnosis. A creation failure is returned as it is and runs
// nothing. A failure after a signal cancelled the command is the coded
// failure "NAME interrupted by SIGNAL" with the workspace note: `name` is
// the operation as the user gave it ("winget source update").
inline constexpr std::string_view wingetWorkspacePrefix = "tw-cli-winget-";
Error runInWingetWorkspace(std::string_view prefix, std::string_view name,
                           const std::function<Error(const std::string& root)>& operation);

// The overrides every native child in the workspace runs with: TEMP and TMP
// set to the root, so WinGet's temporary tree lands inside it.
std::map<std::string, std::string> wingetWorkspaceEnvironment(const std::string& root);

// The end of every coded failure raised inside a workspace.
std::string wingetWorkspaceNote(const std::string& root);

// The coded failure of a step inside the workspace `root`: the message ends
// with the workspace note.
Error wingetWorkspaceFailure(const std::string& root, std::string code, const std::string& message,
                             Error cause = Error());

// Writes two captured streams as PREFIX.stdout and PREFIX.stderr (mode
// 0600); write failures are ignored, the files being diagnostics.
void keepWingetDiagnostics(const std::string& prefix, const std::string& stdoutText, const std::string& stderrText);

}  // namespace tw
