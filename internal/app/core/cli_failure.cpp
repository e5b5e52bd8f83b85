/*
 * Builds and reports the structured command failure. makeCLIFailure fills a cliFailure from a
 * code, a message, an optional cause and a next command, and cliError and cliErrorWithAdvice wrap
 * that failure in an Error. normalizeCLIError walks an error's cause chain: it returns a
 * cliFailure already in the chain, or it classifies the error by code, by known sentinel or by
 * message prefix. emitCLIJSONError normalises the error, writes its JSON document as one line on
 * cliErrorOutput, and only then marks it reported.
 */
#include "app/core/cli_failure.h"

#include "app/core/command_display.h"
#include "app/core/error_codes.h"
#include "app/core/output.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

std::string cliFailure::text() const {
  // Example: code INVALID_ARGUMENT, message "bad flag" and next action "tw-cli help" give
  // "INVALID_ARGUMENT: bad flag; next action: tw-cli help".
  std::string out = Code + ": " + Message;
  if (!NextAction.empty()) out += "; next action: " + NextAction;
  return out;
}

json::Value cliFailure::toJSON() const {
  json::Value doc = json::Value::object();
  doc.set("schema_version", SchemaVersion);
  doc.set("code", Code);
  doc.set("message", Message);
  doc.set("next_action", NextAction);
  doc.set("next_command", NextCommand);
  doc.set("exit_code", ProcessCode);
  return doc;
}

std::shared_ptr<cliFailure> makeCLIFailure(std::string code, std::string message, Error cause,
                                           std::vector<std::string> next) {
  auto f = std::make_shared<cliFailure>();
  f->Code = std::move(code);
  f->Message = std::move(message);
  // With a cause, the exit code comes from ExitCode(cause), so a wrapped tool failure keeps its
  // code; without one, the code is 1.
  f->ProcessCode = cause ? ExitCode(cause) : 1;
  f->cause_ = std::move(cause);
  // An empty next command leaves NextAction empty, while NextCommand still receives the empty
  // list.
  if (!next.empty()) f->NextAction = commandDisplay(next);
  f->NextCommand = std::move(next);
  return f;
}

Error cliErrorWithAdvice(std::string code, std::string message, Error cause, std::vector<std::string> next,
                         std::string advice) {
  auto f = makeCLIFailure(std::move(code), std::move(message), std::move(cause), std::move(next));
  // The advice overwrites the NextAction that makeCLIFailure derived from `next`, and NextCommand
  // keeps `next` unchanged.
  f->NextAction = std::move(advice);
  return Error(f);
}

Error normalizeCLIError(const Error& err, const std::function<std::vector<std::string>()>& recoveryHelp) {
  // A failure anywhere in the cause chain wins, and that inner failure is returned as it is, not
  // err itself.
  for (Error e = err; e; e = e.cause()) {
    if (dynamic_cast<const cliFailure*>(e.node())) return e;
  }
  // Deferred, so the help command is worked out only in the unknown-command and usage branches.
  auto help = [&recoveryHelp] { return recoveryHelp ? recoveryHelp() : std::vector<std::string>(); };
  std::string text = err.text();

  if (auto code = findErrorCode(err)) {
    // The service layer's own not-installed code is shown as SERVICE_NOT_INSTALLED and carries the
    // install command as its next step.
    std::string shown = *code == errorcode::tarnwickServiceNotInstalled ? errorcode::serviceNotInstalled : *code;
    if (shown == errorcode::serviceNotInstalled) return cliError(shown, text, err, {"tw-cli", "service", "install"});
    if (shown == errorcode::openwrtPackageManaged)
      return cliErrorWithAdvice(shown, text, err, {}, errorcode::openwrtRecoveryAction);
    return cliError(shown, text, err);
  }
  if (isError(err, proc::execNotFound()))
    return cliErrorWithAdvice(errorcode::toolNotFound, text, err, {}, "install the required executable and retry");
  if (isError(err, errServiceNotInstalled()))
    return cliError(errorcode::serviceNotInstalled, text, err, {"tw-cli", "service", "install"});
  if (isError(err, fs::errPermission()))
    return cliErrorWithAdvice(errorcode::permissionDenied, text, err, {}, "check the required permissions");
  // Order matters here: codes and sentinels are checked before these message prefixes, and an
  // error that carries an exit code becomes TOOL_EXECUTION_FAILED only when nothing above matched.
  if (hasPrefix(text, "unknown ")) return cliError(errorcode::unknownCommand, text, err, help());
  if (hasPrefix(text, "unsupported accelerated tool"))
    return cliError(errorcode::unknownTool, text, err, {"tw-cli", "help", "doctor"});
  if (hasPrefix(text, "usage:")) return cliError(errorcode::invalidArgument, text, err, help());
  if (findExitCode(err)) return cliError(errorcode::toolExecutionFailed, text, err);
  return cliError(errorcode::operationFailed, text, err);
}

Error normalizeCLIError(const Error& err, const std::vector<std::string>& recoveryHelp) {
  return normalizeCLIError(err, [&recoveryHelp] { return recoveryHelp; });
}

Error emitCLIJSONError(const Error& err, const std::function<std::vector<std::string>()>& recoveryHelp) {
  Error normalized = normalizeCLIError(err, recoveryHelp);
  // Every branch of normalizeCLIError returns an error whose node is a cliFailure, so this cast
  // yields a failure; the const_cast lets reported_ be set.
  auto* failure = const_cast<cliFailure*>(dynamic_cast<const cliFailure*>(normalized.node()));
  std::string line = json::encode(failure->toJSON());
  line += '\n';
  if (Error w = cliErrorOutput->write(line)) return errorf("write JSON error: %w", w);
  // The failure is marked reported only after a successful write; a failed write returns the write
  // error and leaves the failure unreported.
  failure->reported_ = true;
  return normalized;
}

}  // namespace tw
