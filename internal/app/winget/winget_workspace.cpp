#include "app/winget/winget_workspace.h"

#include <cstdlib>

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/errors.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/signals.h"

namespace tw {

namespace {

// What the frame would say of the interrupted command, with the operation's
// own words and the workspace that stays. It wraps the signal's error, so the
// frame keeps the message and gives the signal's exit status.
Error interruptedInWorkspace(Error result, std::string_view name, const std::string& root) {
  // Asked as the frame asks it: a signal left to a native child that
  // outlived it ends the operation just as well, after that child.
  if (!commandInterruptedBySignal(result)) return result;
  signals::Kind kind = signals::received();
  return wingetWorkspaceFailure(root, errorcode::operationFailed,
                                format("%s interrupted by %s", name, signals::name(kind)), signals::signalError(kind));
}

}  // namespace

Error runInWingetWorkspace(std::string_view prefix, std::string_view name,
                           const std::function<Error(const std::string& root)>& operation) {
  std::string parent;
  if (const char* configured = std::getenv("TARNWICK_WINGET_WORK_DIR"); configured && *configured) {
    auto absolute = fs::absPath(configured);
    if (!absolute) return absolute.error();
    parent = *absolute;
  }
  auto made = fs::makeTempDir(parent, std::string(prefix));
  if (!made) return made.error();
  // The directory is kept unless the operation succeeds; the guard removes
  // it only after that decision.
  std::string root = hostpath::clean(made->path());
  Error result = operation(root);
  const char* keep = std::getenv("TARNWICK_WINGET_KEEP_WORK");
  if (result || (keep && std::string_view(keep) == "1")) (void)made->release();
  if (result) return interruptedInWorkspace(std::move(result), name, root);
  return result;
}

std::map<std::string, std::string> wingetWorkspaceEnvironment(const std::string& root) {
  return {{"TEMP", root}, {"TMP", root}};
}

std::string wingetWorkspaceNote(const std::string& root) { return "; private diagnostic workspace: " + root; }

Error wingetWorkspaceFailure(const std::string& root, std::string code, const std::string& message, Error cause) {
  return cliError(std::move(code), message + wingetWorkspaceNote(root), std::move(cause));
}

void keepWingetDiagnostics(const std::string& prefix, const std::string& stdoutText, const std::string& stderrText) {
  (void)fs::writeFile(prefix + ".stdout", stdoutText, 0600);
  (void)fs::writeFile(prefix + ".stderr", stderrText, 0600);
}

}  // namespace tw
