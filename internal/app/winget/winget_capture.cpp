// The platform gate of the WinGet workflows.
#include "app/winget/winget_capture.h"

#include <string>

#include "app/core/cli_failure.h"
#include "app/winget/winget_official_source.h"
#include "platform/strings.h"

namespace tw {

Expected<std::shared_ptr<wingetCaptureRunner>> wingetNativeCaptureRunner(std::string_view refusal) {
  // dynamic_pointer_cast gives null both when packageToolRunner lacks the capture interface and
  // when it is itself null. Those cases and a platform other than "windows" all give the same
  // refusal. On success the pointer shares ownership with packageToolRunner.
  auto runner = std::dynamic_pointer_cast<wingetCaptureRunner>(packageToolRunner);
  if (!runner || runner->Platform() != "windows") {
    return cliError("WINGET_NATIVE_UNAVAILABLE", std::string(refusal));
  }
  return runner;
}

Error captureWingetChild(const Context& ctx, wingetCaptureRunner& runner, std::string name,
                         std::vector<std::string> args, std::map<std::string, std::string> environment,
                         std::string* out, std::string* err) {
  // Only the name, arguments and overrides are set; the command's other fields keep their
  // defaults.
  toolCommand command;
  command.Name = std::move(name);
  command.Args = std::move(args);
  command.Environment = std::move(environment);
  return runner.Capture(ctx, command, out, err);
}

Error wingetTrustedSourceCheck(const Context& ctx, wingetCaptureRunner& runner,
                               const std::map<std::string, std::string>& environment, std::string_view refusal) {
  std::string out, err;
  Error runErr = captureWingetChild(ctx, runner, "winget", {"source", "export", "--name", "winget"}, environment,
                                    &out, &err);
  // Through short-circuiting, the export output is judged only when the capture succeeded. A
  // failed run keeps its error as the cause.
  if (runErr || !wingetSourceTrusted(out)) return cliError("WINGET_SOURCE_UNTRUSTED", std::string(refusal), runErr);
  return Error();
}

Error wingetNativeChecks(const Context& ctx, wingetCaptureRunner& runner, std::string_view versionRefusal,
                         std::string_view sourceRefusal) {
  std::string out, err;
  Error runErr = captureWingetChild(ctx, runner, "winget", {"--version"}, {}, &out, &err);
  // Trimming makes a trailing newline irrelevant. A run failure and a different version both stop
  // here, so the source export never runs.
  if (runErr || trimSpace(out) != wingetNativeVersion) {
    return cliError("WINGET_VERSION_UNSUPPORTED", std::string(versionRefusal), runErr);
  }
  return wingetTrustedSourceCheck(ctx, runner, {}, sourceRefusal);
}

}  // namespace tw
