// Error kinds that layers below the frame raise and the frame examines.
#pragma once

#include <string>

#include "app/core/exit_code.h"
#include "platform/error.h"

namespace tw {

using errorCode = std::string;

// An error with a machine code, for layers that build no full failure.
// Text: the message, or "message: cause".
class codedError final : public ErrorNode {
 public:
  codedError(std::string code, std::string message, Error cause)
      : code_(std::move(code)), message_(std::move(message)), cause_(std::move(cause)) {}
  std::string text() const override;
  Error cause() const override { return cause_; }
  std::optional<std::string> errorCode() const override { return code_; }

 private:
  std::string code_;
  std::string message_;
  Error cause_;
};

Error newCodedError(errorCode code, std::string message, Error cause = Error());

// Whether a command that ends with `result` was interrupted by the signal
// it received: the signal cancelled work of the program's own, or it was
// left to a foreground child and the command went on to fail with anything
// but that child's end (which the child's failure reports). The frame
// reports such a command as interrupted; a workflow that adds to that
// report (the workspace it keeps) asks the same question.
bool commandInterruptedBySignal(const Error& result);

// A failure whose message the command already printed; only its exit code matters.
class reportedCommandError final : public ErrorNode {
 public:
  explicit reportedCommandError(int code) : code_(code) {}
  std::string text() const override;
  Error cause() const override;
  std::optional<int> exitCode() const override { return code_; }
  std::optional<bool> alreadyReported() const override { return true; }

 private:
  int code_;
};

Error newReportedCommandError(int code);

// "command failed"
Error errCommandFailed();

// The service manager's "the service is not installed" error.
Error errServiceNotInstalled();

// True when the first code in the chain is exactly `code`.
bool hasErrorCode(const Error& err, const errorCode& code);

// Whether the error tells of a missing installation: the not-installed code,
// the service manager's not-installed error, or a text that says so.
bool isNotInstalledError(const Error& err);

}  // namespace tw
