// A scoped interrupt (Ctrl-C, SIGINT) notification: while an InterruptScope
// lives, SIGINT no longer ends the process but calls `onInterrupt` on a
// helper thread; the previous disposition comes back when the scope ends.
// One scope at a time.
#pragma once

#include <functional>
#include <memory>

#include "platform/error.h"

namespace tw {

class InterruptScope {
 public:
  explicit InterruptScope(std::function<void()> onInterrupt);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Why the handler could not be installed; the scope then does nothing.
  const Error& error() const { return err_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  Error err_;
};

}  // namespace tw
