// The last guards against exceptions: what one that reached a guard says,
// and a call that turns one into an error value.
#pragma once

#include <exception>
#include <functional>

#include "platform/error.h"

namespace tw {

// "internal error: " and the exception's what(), or a fixed text for one
// that is no std::exception. Needs no memory when there is none.
Error internalError(std::exception_ptr exception) noexcept;

// Writes "tw-cli: " and internalError(exception) as one line on standard
// error: where a guard has no caller to hand the error to.
void reportInternalError(std::exception_ptr exception) noexcept;

// Runs `call`; an exception that escapes it becomes internalError(...).
// The call's own cleanups (RAII) run as the exception passes.
Error runGuarded(const std::function<Error()>& call);

}  // namespace tw
