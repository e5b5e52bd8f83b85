/*
 * Parses a command's flag set without printing and turns the outcome into the frame's terms. The
 * result is either success, the private help sentinel after the usage is printed, or an
 * INVALID_ARGUMENT failure that points at the command's help. In capture mode it hands over the
 * flag set and returns the sentinel without parsing.
 */
#include "app/core/cli_flags.h"

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/output.h"
#include "platform/strings.h"

namespace tw {

HelpFlagCapture captureHelpFlags;

namespace {

// Private to this parser, so nothing else can turn a failure into success.
Error cliHelpSentinel() {
  static const Error e = newError("flag: help requested");
  return e;
}

}  // namespace

bool isCLIHelpRequest(const Error& err) { return isError(err, cliHelpSentinel()); }

bool isHelpWord(const std::string& word) { return word == "help" || word == "--help" || word == "-h"; }

Error parseCLIFlags(FlagSet& fs, const std::vector<std::string>& args) {
  if (captureHelpFlags) {
    captureHelpFlags(fs);
    return cliHelpSentinel();
  }
  // The flag set's own messages are discarded, because parse errors reach the user only through
  // the returned failure.
  fs.setOutput(&discardWriter());
  Error err = fs.parse(args);
  if (!err) return Error();
  if (isError(err, flagHelpRequested())) {
    fs.setOutput(cliOutput);
    if (Error written = cliOutput->write(fs.usage())) return written;
    return cliHelpSentinel();
  }
  std::vector<std::string> next = {"tw-cli", "help"};
  // The flag set's name gives the help path: "service install" yields tw-cli help service install.
  for (auto& w : split(fs.name(), " ")) next.push_back(w);
  return cliError(errorcode::invalidArgument, err.text(), err, next);
}

}  // namespace tw
