// Cancellation and deadlines for every bounded call.
//
// A Context is a cheap handle to shared state. Children made with withCancel,
// withTimeout or withDeadline end when their parent ends; a deadline never
// extends the parent's. A child keeps its ancestors alive, so a cancel
// anywhere above reaches it through any chain of derivations, whether or
// not the caller kept the contexts in between. The background context never
// ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/error.h"

namespace tw {

using Clock = std::chrono::steady_clock;

// The sentinels of a context's end: "context canceled" and
// "context deadline exceeded".
Error contextCanceled();
Error contextDeadlineExceeded();

// The time `d` after `now`. A limit so long that the clock cannot name its
// end is held at the clock's last time point, which never passes: so long a
// limit is no limit in practice. (One so far back is held at the clock's
// start, which has passed.) Every deadline made from a limit that may be
// long (one the user gives) comes from here.
Clock::time_point deadlineAfter(Clock::duration d, Clock::time_point now = Clock::now());

class Context {
 public:
  struct State;

  static Context background();

  std::pair<Context, std::function<void()>> withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const { return withDeadline(deadlineAfter(timeout)); }
  // A child that also ends when `cancel` is called; `cancel` may be called
  // from any thread and more than once.
  Context withCancel(std::function<void()>* cancel) const;

  bool done() const;
  // none while running; contextCanceled() or contextDeadlineExceeded() after.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt without one; zero when past).
  std::optional<Clock::duration> remaining() const;

  // Sleeps until the context ends or `d` has passed; true when it ended.
  bool waitFor(Clock::duration d) const;

  // Runs `fn` once on a helper thread when the context ends, unless the
  // returned guard is destroyed first. Destroying the guard waits for a
  // running `fn` to finish. Fails when the helper thread cannot start.
  class DoneCallback {
   public:
    DoneCallback() = default;
    DoneCallback(DoneCallback&&) noexcept = default;
    DoneCallback& operator=(DoneCallback&&) noexcept;
    ~DoneCallback();
    void reset();

   private:
    friend class Context;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
  };
  Expected<DoneCallback> onDone(std::function<void()> fn) const;

  // Runs `fn` once when the context is cancelled (its own cancel or a
  // parent's), on the cancelling thread, or at once on this thread when it
  // already is; no thread is started. A deadline passing is no event here:
  // a waiter bounds its wait by deadline() itself. Destroying the returned
  // guard first means `fn` never runs; destroying it while `fn` runs waits
  // for `fn` to finish. `fn` must be quick and must not destroy its guard.
  class CancelHook {
   public:
    CancelHook() = default;
    CancelHook(CancelHook&&) noexcept = default;
    CancelHook& operator=(CancelHook&&) noexcept;
    ~CancelHook();
    void reset();

    struct Entry;

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The time-out in milliseconds of a poll that must return once `until` has
// passed: `ms` (-1: no limit of its own) shortened to the time left, rounded
// up and never below zero. Without `until`, `ms`.
int pollMillisUntil(std::optional<Clock::time_point> until, int ms, Clock::time_point now = Clock::now());

}  // namespace tw
