/*
 * Defines the coded and reported error nodes and the shared sentinels for a failed command and a
 * missing service. It also holds the checks that classify an error as not installed or as
 * interrupted by a signal.
 */
#include "app/core/errors.h"

#include "app/core/error_codes.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/strings.h"

namespace tw {

std::string codedError::text() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_.text();
}

Error newCodedError(errorCode code, std::string message, Error cause) {
  return Error(std::make_shared<codedError>(std::move(code), std::move(message), std::move(cause)));
}

bool commandInterruptedBySignal(const Error& result) {
  // With no signal received, nothing counts as interrupted. If the program cancelled its own work,
  // any result counts. Otherwise only a failure that carries no proc::ExitError counts.
  if (signals::received() == signals::Kind::None) return false;
  if (signals::cancelledOwnWork()) return true;
  return result && !findError<proc::ExitError>(result);
}

Error errCommandFailed() {
  static const Error e = newError("command failed");
  return e;
}

// The text and cause of a reported command error are always the shared "command failed" sentinel,
// whatever exit code the error holds.
std::string reportedCommandError::text() const { return errCommandFailed().text(); }
Error reportedCommandError::cause() const { return errCommandFailed(); }

Error newReportedCommandError(int code) { return Error(std::make_shared<reportedCommandError>(code)); }

Error errServiceNotInstalled() {
  static const Error e = newError("the service is not installed");
  return e;
}

bool hasErrorCode(const Error& err, const errorCode& code) {
  auto found = findErrorCode(err);
  return found && *found == code;
}

bool isNotInstalledError(const Error& err) {
  if (!err) return false;
  if (hasErrorCode(err, errorcode::tarnwickServiceNotInstalled)) return true;
  if (isError(err, errServiceNotInstalled())) return true;
  const std::string text = toLower(err.text());
  // Falls back to the message text, so any error that mentions a missing file or path also counts
  // as not installed.
  return contains(text, "not installed") || contains(text, "no such file") || contains(text, "does not exist");
}

}  // namespace tw
