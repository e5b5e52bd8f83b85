/*
 * Turns an exception that escaped into an Error value, or writes it as one line on standard error
 * where no caller can take it. Both fallbacks rely on text made before any failure, so they need
 * no new memory.
 */
#include "platform/exception_guard.h"

#include <string>

#include "platform/format.h"
#include "platform/io.h"

namespace tw {

namespace {

// Made at start-up: when memory ran out, the error that says so must not
// need any.
const Error outOfMemory = newError("internal error: out of memory");

}  // namespace

Error internalError(std::exception_ptr exception) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      // A null exception_ptr leaves the "unknown exception" text.
      if (exception) std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    return newError("internal error: " + what);
  } catch (...) {
    return outOfMemory;
  }
}

void reportInternalError(std::exception_ptr exception) noexcept {
  try {
    (void)standardError().write("tw-cli: " + terminalLine(internalError(exception).text()) + "\n");
  } catch (...) {
    try {
      (void)standardError().write("tw-cli: internal error: out of memory\n");
    } catch (...) {
    }
  }
}

Error runGuarded(const std::function<Error()>& call) {
  try {
    return call();
  } catch (...) {
    return internalError(std::current_exception());
  }
}

}  // namespace tw
