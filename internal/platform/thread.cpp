/*
 * Every thread starts through guardedBody, which catches whatever the body throws and passes it to
 * reportInternalError. An exception from std::thread's constructor becomes an Error for the
 * caller.
 */
#include "platform/thread.h"

#include <system_error>

#include "platform/exception_guard.h"
#include "platform/format.h"
#include "platform/fs.h"

namespace tw {

namespace {

// The body as the new thread runs it: nothing escapes.
std::function<void()> guardedBody(std::function<void()> body) {
  // Without the catch, an exception leaving this noexcept lambda would call std::terminate.
  return [body = std::move(body)]() noexcept {
    try {
      body();
    } catch (...) {
      reportInternalError(std::current_exception());
    }
  };
}

Error threadStartError(const std::exception& e) {
  // A system_error keeps its code as an errno error; any other exception is described by its
  // what() text.
  if (auto* system = dynamic_cast<const std::system_error*>(&e)) {
    return wrapError("cannot start a thread", fs::errnoError(system->code().value()));
  }
  return errorf("cannot start a thread: %s", std::string(e.what()));
}

}  // namespace

Expected<std::thread> startThread(std::function<void()> body) {
  try {
    return std::thread(guardedBody(std::move(body)));
  } catch (const std::exception& e) {
    return threadStartError(e);
  }
}

Error startDetachedThread(std::function<void()> body) {
  auto thread = startThread(std::move(body));
  if (!thread) return thread.error();
  thread->detach();
  return Error();
}

}  // namespace tw
