#include "app/frame/command_handlers.h"

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/output.h"
#include "app/core/program_version.h"
#include "app/docker/docker_command.h"
#include "app/docker/docker_explain.h"
#include "app/scoop/runtime_exec.h"
#include "app/scoop/scoop_adapter.h"
#include "app/scoop/scoop_doctor.h"
#include "app/service/admin.h"
#include "app/service/service_routers.h"
#include "app/service/status.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_doctor.h"
#include "app/tools/tool_explain.h"
#include "app/tools/tool_profiles.h"
#include "app/winget/winget_command.h"
#include "platform/strings.h"

namespace tw {

namespace {

// The call's words as typed: the first word and the rest.
std::vector<std::string> callWords(const commandCall& call) {
  std::vector<std::string> words = {call.word};
  words.insert(words.end(), call.rest.begin(), call.rest.end());
  return words;
}

// Whether JSON mode comes only from the global flag, so that the command
// must be told with a "--json" of its own.
bool jsonOnlyFromGlobalFlag(const commandCall& call) {
  return call.jsonOutput && !commandRequestsJSON(callWords(call));
}

}  // namespace

Error runToolWord(const commandCall& call) {
  if (call.options.explain) return explainToolCommand(call.word, call.rest, call.jsonOutput);
  return runToolCommand(call.ctx, call.word, call.rest);
}

Error runDockerWord(const commandCall& call) {
  if (call.options.explain) return explainDockerCommand(call.rest, call.jsonOutput, call.options.strict);
  return runDockerCommand(call.ctx, call.rest, dockerCommandOptions{call.options.strict, call.options.verbose, false});
}

Error runScoopWord(const commandCall& call) {
  return runScoopCommand(call.ctx, call.rest, call.options.explain, call.jsonOutput);
}

Error runRuntimeWord(const commandCall& call) { return runRuntimeCommand(call.ctx, call.rest, call.jsonOutput); }

Error runWingetWord(const commandCall& call) {
  return runWingetCommand(call.rest, call.options.explain, call.jsonOutput);
}

// The engine's diagnostics go to the user in text mode; in JSON mode they
// become the message of the JSON error document, or the result's error when
// there are none (--progress none, -q), whether or not the engine printed
// its result.
Error runDownloadWord(const commandCall& call) {
  if (!call.jsonOutput) {
    downloadCLIResult run = runDownloadCLI(call.ctx, call.rest, *cliOutput, *cliErrorOutput);
    if (run.code == 0) return Error();
    // A cancelled download has printed nothing of its end; the frame says
    // what stopped it, unless the body went where the frame would say it.
    if (call.ctx.done() && !run.outputIntoErrorStream)
      return cliError(errorcode::downloadFailed, "download canceled", newReportedCommandError(run.code));
    return newReportedCommandError(run.code);
  }
  // The frame writes the error document on standard error whenever the
  // download fails: no output may be that stream.
  BufferWriter buffer(cliErrorOutput->fd());
  downloadCLIResult run = runDownloadCLI(call.ctx, call.rest, *cliOutput, buffer);
  if (run.code == 0) return Error();
  std::string message = trimSpace(buffer.str());
  if (message.empty()) message = run.error;
  return cliError(run.code == 1 ? errorcode::invalidArgument : errorcode::downloadFailed, message,
                  newReportedCommandError(run.code), {"tw-cli", "help", "download"});
}

Error runStatusWord(const commandCall& call) {
  std::vector<std::string> args = call.rest;
  if (jsonOnlyFromGlobalFlag(call)) args.insert(args.begin(), "--json");
  return runCLIStatus(args);
}

// A second word that is no flag names what to examine: "scoop" the Scoop
// doctor, any other the tool doctor (which refuses a word that is no tool).
Error runDoctorWord(const commandCall& call) {
  std::vector<std::string> args = call.rest;
  if (jsonOnlyFromGlobalFlag(call)) args.push_back("--json");
  if (!args.empty() && (args[0].empty() || !hasPrefix(args[0], "-"))) {
    if (args[0] == "scoop") return runScoopDoctor(std::vector<std::string>(args.begin() + 1, args.end()));
    return runToolDoctor(args);
  }
  return runCLIDoctor(args);
}

bool documentedDoctorTarget(const std::string& word) { return findToolProfile(word) || word == "scoop"; }

Error runAdminWord(const commandCall& call) { return runCLIAdmin(call.rest); }

Error runAuthWord(const commandCall& call) { return runCLIAuth(call.rest); }

Error runCacheWord(const commandCall& call) { return runCLICache(call.rest); }

// An upgraded service must offer every capability some tool profile needs.
Error runServiceWord(const commandCall& call) { return runCLIService(call.rest, toolRequiredCapabilities()); }

Error runInstallerWord(const commandCall& call) { return runCLIInstaller(call.rest, toolRequiredCapabilities()); }

// The version and, when set, the build commit and number.
Error runVersionWord(const commandCall&) {
  std::string line = Version;
  if (*BuildCommit) line += std::string(" commit=") + BuildCommit;
  if (*BuildNumber) line += std::string(" build-number=") + BuildNumber;
  return cliOutput->write(line + "\n");
}

}  // namespace tw
