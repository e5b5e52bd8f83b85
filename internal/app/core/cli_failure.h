// The structured command failure every subsystem returns, and how the frame
// turns any error into one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/errors.h"
#include "platform/json.h"

namespace tw {

class cliFailure final : public ErrorNode {
 public:
  int SchemaVersion = 1;
  std::string Code;
  std::string Message;
  std::string NextAction;
  std::vector<std::string> NextCommand;
  int ProcessCode = 1;

  std::string text() const override;
  Error cause() const override { return cause_; }
  std::optional<std::string> errorCode() const override { return Code; }
  std::optional<int> exitCode() const override { return ProcessCode; }
  std::optional<bool> alreadyReported() const override { return reported_; }

  // The JSON error document's fields, in order.
  json::Value toJSON() const;

 private:
  friend std::shared_ptr<cliFailure> makeCLIFailure(std::string, std::string, Error, std::vector<std::string>);
  friend Error emitCLIJSONError(const Error&, const std::function<std::vector<std::string>()>&);
  Error cause_;
  bool reported_ = false;
};

// The one constructor. The exit code is 1, or ExitCode(cause) with a cause;
// the next action is commandDisplay(next).
std::shared_ptr<cliFailure> makeCLIFailure(std::string code, std::string message, Error cause,
                                           std::vector<std::string> next);

inline Error cliError(std::string code, std::string message, Error cause = Error(),
                      std::vector<std::string> next = {}) {
  return Error(makeCLIFailure(std::move(code), std::move(message), std::move(cause), std::move(next)));
}

// cliError with the next action replaced by a plain advice text.
Error cliErrorWithAdvice(std::string code, std::string message, Error cause, std::vector<std::string> next,
                         std::string advice);

// Maps any error to a failure (the returned error's node is a cliFailure).
// `recoveryHelp` gives the help command that unknown-command and argument
// failures carry as their next command ("tw-cli", "help" and the longest
// leading part of the command path that has help); it is asked only for
// those, since working it out reads the whole command catalog. An empty one
// gives no next command.
Error normalizeCLIError(const Error& err, const std::function<std::vector<std::string>()>& recoveryHelp);
Error normalizeCLIError(const Error& err, const std::vector<std::string>& recoveryHelp);

// JSON mode: normalises, writes the document on cliErrorOutput, marks it
// reported and returns it; a write failure gives "write JSON error: %w".
Error emitCLIJSONError(const Error& err, const std::function<std::vector<std::string>()>& recoveryHelp);

}  // namespace tw
