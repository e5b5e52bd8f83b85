#include "app/frame/cli.h"

#include "app/core/cli_failure.h"
#include "app/core/cli_flags.h"
#include "app/core/error_codes.h"
#include "app/core/errors.h"
#include "app/frame/cli_help.h"
#include "app/frame/command_catalog.h"
#include "app/frame/command_table.h"
#include "downloadcmd/cli.h"
#include "platform/exception_guard.h"
#include "platform/format.h"
#include "platform/signals.h"
#include "platform/scope_exit.h"
#include "platform/strings.h"

namespace tw {

DownloadCLIFunc runDownloadCLI = [](const Context& ctx, const std::vector<std::string>& args, Writer& out,
                                     Writer& err) {
  downloadcmd::Result result;
  int code = downloadcmd::RunCLIWithCommandName(ctx, args, out, err, "tw-cli download", &result);
  return downloadCLIResult{code, result.error, result.outputIntoErrorStream};
};

const std::vector<compatibilityCommandDescriptor>& compatibilityCommandCatalog() {
  static const std::vector<compatibilityCommandDescriptor> rows = {
      {"installer", "service", "deprecated", "tw-cli service", true, false},
      {"health", "status", "deprecated", "tw-cli status", false, true},
      {"clear-cache", "cache clean", "deprecated", "tw-cli cache clean", false, false},
      {"login", "auth login", "deprecated", "tw-cli auth login", false, false},
      {"logout", "auth logout", "deprecated", "tw-cli auth logout", false, false},
  };
  return rows;
}

std::vector<std::string> resolveCompatibilityCommand(const std::vector<std::string>& args,
                                                     const compatibilityCommandDescriptor** matched) {
  *matched = nullptr;
  if (args.empty()) return args;
  for (const auto& row : compatibilityCommandCatalog()) {
    if (row.Name != args[0]) continue;
    *matched = &row;
    if (row.preserveLegacy) return args;
    std::vector<std::string> out = split(row.Replacement, " ");
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& w = args[i];
      if (row.dropVerboseFlags && (w == "--verbose" || w == "-v" || w == "-vv")) continue;
      out.push_back(w);
    }
    return out;
  }
  return args;
}

namespace {

bool takesOwnJSONFlag(const commandRow& row) { return row.JSONFromOwnFlag; }

bool supportsExplain(const commandRow& row) { return row.Traits.SupportsExplain; }

}  // namespace

bool commandRequestsJSON(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (!isHelpWord(args[0]) && !anyCommandRow(args[0], takesOwnJSONFlag)) return false;
  return wrapperRequestOptions(args).jsonOutput;
}

namespace {

// A command that a signal ended: its exit status is the shell's for the
// signal, its message says what was interrupted (or is the failure's own
// when that already names the signal, like a prompt's). Its code says only
// that the command did not finish: what the cancelled work failed with on
// its way out (a download required, a native step failed) is no failure the
// user had. A command whose foreground child ended and whose failure is that
// child's end keeps the child's failure. A command that a signal cancelled
// and that still returned no failure (its work was done, but a last line
// waited for room when the signal came and was cut short) was interrupted
// all the same. None when no signal is involved.
Error interruptedCommandFailure(const Error& err, const std::vector<std::string>& words) {
  if (!commandInterruptedBySignal(err)) return Error();
  signals::Kind kind = signals::received();
  // A command that said all it had to say (a download whose body went
  // into standard error) gets no line after it: the signal's status says
  // what ended it.
  if (ErrorAlreadyReported(err)) return newReportedCommandError(signals::exitStatus(kind));
  Error normalized = normalizeCLIError(err, std::vector<std::string>{});
  auto* failure = findError<cliFailure>(normalized);
  // Every failure of `download` reads DOWNLOAD_FAILED, this one too.
  std::string code = !words.empty() && words[0] == "download" ? errorcode::downloadFailed : errorcode::operationFailed;
  std::string message = signals::isSignalError(err) && failure
                            ? failure->Message
                            : format("%s interrupted by %s", join(commandPath(words), " "), signals::name(kind));
  auto interrupted = makeCLIFailure(code, message, err, {});
  interrupted->ProcessCode = signals::exitStatus(kind);
  return Error(interrupted);
}

Error runCommandWords(std::vector<std::string>& words, const globalCLIOptions& options, bool jsonMode) {
  const compatibilityCommandDescriptor* row = nullptr;
  words = resolveCompatibilityCommand(words, &row);
  if (row && !jsonMode)
    (void)cliErrorOutput->write(
        format("tw-cli: warning: 'tw-cli %s' is deprecated; use '%s'\n", row->Name, row->ReplacementUsage));

  if (!words.empty() && !knownTopLevelCommand(words[0]))
    return cliError(errorcode::unknownCommand, format("unknown command %q", words[0]), Error(), {"tw-cli", "help"});

  if (options.explain) {
    if (words.empty())
      return cliError(errorcode::invalidArgument, "--explain requires a command", Error(), {"tw-cli", "help"});
    const std::string& first = words[0];
    if (!anyCommandRow(first, supportsExplain)) {
      std::vector<std::string> path = commandPath(words);
      std::vector<std::string> next = {"tw-cli", "help"};
      next.insert(next.end(), path.begin(), path.end());
      return cliError("EXPLAIN_UNSUPPORTED", "Explain is not supported for " + join(path, " "), Error(), next);
    }
  }

  wrapperRequest req = wrapperRequestOptions(words);
  if (req.help) return printCommandHelp(req.path, jsonMode);
  if (words.empty()) return printCommandHelp({}, jsonMode);

  if ((options.strict || options.verbose) && words[0] != "docker")
    return cliError(errorcode::unsupportedOption, "--strict and --verbose are only supported by tw-cli docker", Error(),
                    {"tw-cli", "help", words[0]});

  return dispatchTWCLI(words, options, jsonMode);
}

}  // namespace

Error RunTWCLI(const std::vector<std::string>& args) {
  globalCLIOptions options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") options.json = true;
    else if (a == "--strict") options.strict = true;
    else if (a == "--explain") options.explain = true;
    else if (a == "--verbose") options.verbose = true;
    else break;
  }
  std::vector<std::string> words(args.begin() + static_cast<long>(i), args.end());
  bool jsonMode = options.json || commandRequestsJSON(words);

  // The output state this command switches goes back on every way out.
  ScopeExit restore([json = cliJSONMode, readiness = readinessOutput, docker = dockerDiagnostics] {
    cliJSONMode = json;
    readinessOutput = readiness;
    dockerDiagnostics = docker;
  });
  cliJSONMode = jsonMode;
  if (jsonMode) {
    readinessOutput = &discardWriter();
    dockerDiagnostics = &discardWriter();
  }

  // A signal cancels the command through its context; its cleanups run on
  // the way back here. An exception that escapes the command is reported
  // as an internal error, after the command's cleanups ran as it passed.
  auto [ctx, cancel] = Context::background().withCancel();
  Error err = runGuarded([&, ctx = ctx, cancel = cancel] {
    signals::CommandScope scope(ctx, cancel);
    return runCommandWords(words, options, jsonMode);
  });
  // What the command printed on a standard output that was closed when the
  // process started reached no one, even where the command went on.
  if (!err || isCLIHelpRequest(err)) err = standardOutputRefusal();
  if (Error interrupted = interruptedCommandFailure(err, words)) err = interrupted;
  if (!err) return Error();
  auto recoveryHelp = [&words] { return recoveryHelpCommand(words); };
  if (jsonMode) return emitCLIJSONError(err, recoveryHelp);
  if (ErrorAlreadyReported(err)) return err;
  return normalizeCLIError(err, recoveryHelp);
}

Error dispatchTWCLI(const std::vector<std::string>& args, const globalCLIOptions& options, bool jsonOutput) {
  const std::string& word = args.at(0);
  const commandRow* row = firstCommandRow(word);
  if (!row || !row->Handler)
    return cliError(errorcode::unknownCommand, format("unknown command %q", word), Error(), {"tw-cli", "help"});
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return row->Handler(commandCall{signals::commandContext(), word, std::move(rest), options, jsonOutput});
}

}  // namespace tw
