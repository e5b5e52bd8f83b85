/*
 * Implements the context tree: each Context shares one State holding a cancel flag, a fixed
 * deadline, weak links to children and the registered onCancel hooks, all guarded by the state's
 * mutex. Cancelling a state sets the flag, wakes every waiter on its condition variable, runs its
 * hooks and then cancels each child still alive, so a cancel spreads downward. A deadline is never
 * an event; it is compared with the clock whenever done(), err() or a wait asks. onDone parks a
 * helper thread on the same condition variable until a cancel, the deadline or its guard's stop.
 */
#include "platform/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/thread.h"

namespace tw {

Error contextCanceled() {
  // Built once, so every caller gets the same Error object rather than a new one.
  static const Error e = newError("context canceled");
  return e;
}

Error contextDeadlineExceeded() {
  static const Error e = newError("context deadline exceeded");
  return e;
}

// One onCancel() registration. `mu` is held while `fn` runs, so a guard
// that goes away waits for a running `fn`; `dropped` keeps a cancel that
// took the entry just before from calling it afterwards.
struct Context::CancelHook::Entry {
  std::function<void()> fn;
  std::mutex mu;
  bool dropped = false;

  // Checking and setting `dropped` under `mu` lets `fn` run at most once, whichever of a cancel or
  // a guard's reset gets here first.
  void run() {
    std::lock_guard<std::mutex> lock(mu);
    if (dropped) return;
    dropped = true;
    fn();
  }
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu; read without it by done() and err().
  std::atomic<bool> cancelled{false};
  // Fixed before the state is shared.
  std::optional<Clock::time_point> deadline;
  // Held so that the chain up to the root lives as long as this context:
  // a parent reaches its children only through weak links, so an
  // intermediate context that no caller kept would otherwise vanish and
  // take the way down from every ancestor with it.
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<CancelHook::Entry>> hooks;

  // The children and hooks are swapped out under the lock and acted on only after it is released,
  // so no hook or child cancel runs while this mutex is held; the early return makes every later
  // cancel do nothing.
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::shared_ptr<CancelHook::Entry>> ran;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      kids.swap(children);
      ran.swap(hooks);
    }
    cv.notify_all();
    for (auto& entry : ran) entry->run();
    for (auto& weak : kids)
      if (auto child = weak.lock()) child->cancel();
  }

  bool isCancelled() const { return cancelled.load(std::memory_order_acquire); }
  // True after the deadline even when nothing was cancelled; it reads only the atomic flag and the
  // fixed deadline.
  bool doneLocked() const { return isCancelled() || (deadline && Clock::now() >= *deadline); }
};

Context Context::background() {
  // The root never cancels and has no deadline; its weak child links are pruned only when a new
  // child is made.
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

namespace {

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  bool parentCancelled;
  {
    // Reading the parent's flag and registering the child under one lock means a concurrent cancel
    // either finds the child in the list it swaps out or the child sees the flag.
    std::lock_guard<std::mutex> lock(parent->mu);
    parentCancelled = parent->isCancelled();
    child->deadline = parent->deadline;
    if (!parentCancelled) {
      // Drop links to children that are gone so long-lived parents stay small.
      auto& kids = parent->children;
      std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  // A deadline only tightens: with the parent's at 10 s, asking for 20 s keeps 10 s, while asking
  // for 5 s gives 5 s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  // A relaxed store suffices because the child is not yet shared with any other thread.
  if (parentCancelled) child->cancelled.store(true, std::memory_order_relaxed);
  return child;
}

}  // namespace

std::pair<Context, std::function<void()>> Context::withCancel() const {
  auto child = makeChild(state_, std::nullopt);
  std::weak_ptr<State> weak = child;
  // Capturing the child weakly means the cancel function does not keep it alive; once it is gone,
  // calling it does nothing.
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->cancel();
          }};
}

Context Context::withCancel(std::function<void()>* cancel) const {
  auto [ctx, fn] = withCancel();
  if (cancel) *cancel = std::move(fn);
  return ctx;
}

Context Context::withDeadline(Clock::time_point deadline) const { return Context(makeChild(state_, deadline)); }

bool Context::done() const { return state_->doneLocked(); }

Error Context::err() const {
  // Cancellation is reported first, even when the deadline has also passed.
  if (state_->isCancelled()) return contextCanceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return contextDeadlineExceeded();
  return Error();
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto now = Clock::now();
  return *d > now ? *d - now : Clock::duration::zero();
}

bool Context::waitFor(Clock::duration d) const {
  auto until = deadlineAfter(d);
  std::unique_lock<std::mutex> lock(state_->mu);
  // The wait ends at whichever comes first, `d` or the deadline; the predicate watches only the
  // flag because the time limit covers the deadline.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  state_->cv.wait_until(lock, until, [&] { return state_->isCancelled(); });
  return state_->doneLocked();
}

struct Context::DoneCallback::Shared {
  std::shared_ptr<Context::State> state;
  bool stop = false;  // guarded by state->mu
};

Context::DoneCallback& Context::DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    reset();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Context::DoneCallback::~DoneCallback() { reset(); }

void Context::DoneCallback::reset() {
  if (!thread_.joinable()) return;
  {
    // Setting `stop` under the state's mutex keeps the helper from missing it between its
    // predicate check and its wait; the join then waits out a running `fn`.
    std::lock_guard<std::mutex> lock(shared_->state->mu);
    shared_->stop = true;
  }
  shared_->state->cv.notify_all();
  thread_.join();
  shared_.reset();
}

Expected<Context::DoneCallback> Context::onDone(std::function<void()> fn) const {
  DoneCallback guard;
  guard.shared_ = std::make_shared<DoneCallback::Shared>();
  guard.shared_->state = state_;
  auto shared = guard.shared_;
  auto thread = startThread([shared, fn = std::move(fn)] {
    State& s = *shared->state;
    std::unique_lock<std::mutex> lock(s.mu);
    auto wake = [&] { return s.isCancelled() || shared->stop; };
    if (s.deadline) s.cv.wait_until(lock, *s.deadline, wake);
    else s.cv.wait(lock, wake);
    // A stop, or a wake with neither cancel nor deadline reached, returns without calling `fn`;
    // `fn` then runs unlocked so cancels and resets are not blocked.
    if (shared->stop || !s.doneLocked()) return;
    lock.unlock();
    fn();
  });
  if (!thread) return thread.error();
  guard.thread_ = std::move(*thread);
  return guard;
}

Context::CancelHook& Context::CancelHook::operator=(CancelHook&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Context::CancelHook::~CancelHook() { reset(); }

void Context::CancelHook::reset() {
  if (!entry_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Removing the entry first means a later cancel cannot reach it; locking the entry's mutex
    // afterwards waits for a run already under way.
    std::erase(state_->hooks, entry_);
  }
  {
    // Waits for a cancel that runs `fn` now.
    std::lock_guard<std::mutex> lock(entry_->mu);
    entry_->dropped = true;
  }
  entry_.reset();
  state_.reset();
}

Context::CancelHook Context::onCancel(std::function<void()> fn) const {
  CancelHook hook;
  auto entry = std::make_shared<CancelHook::Entry>();
  entry->fn = std::move(fn);
  bool already;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    already = state_->isCancelled();
    if (!already) state_->hooks.push_back(entry);
  }
  // Already cancelled: `fn` runs now on this thread and the empty hook returned makes its
  // destruction a no-op.
  if (already) {
    entry->run();
    return hook;
  }
  hook.state_ = state_;
  hook.entry_ = std::move(entry);
  return hook;
}

Clock::time_point deadlineAfter(Clock::duration d, Clock::time_point now) {
  Clock::rep at = 0;
  if (!__builtin_add_overflow(now.time_since_epoch().count(), d.count(), &at)) return Clock::time_point(Clock::duration(at));
  // On overflow a positive `d` saturates to the last time point, a negative one to the clock's
  // start.
  return d > Clock::duration::zero() ? Clock::time_point::max() : Clock::time_point();
}

int pollMillisUntil(std::optional<Clock::time_point> until, int ms, Clock::time_point now) {
  if (!until) return ms;
  // Rounding up keeps the poll from returning early: 1.2 ms left gives 2 ms.
  auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  if (leftMs < 0) leftMs = 0;
  if (leftMs > std::numeric_limits<int>::max()) return ms;
  return ms < 0 ? int(leftMs) : std::min(ms, int(leftMs));
}

}  // namespace tw
