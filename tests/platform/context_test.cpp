#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(ContextCancelHook, RunsOnceOnTheCancellingThreadAndNeverAfterReset) {
  auto [parent, cancelParent] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();

  int ran = 0;
  std::thread::id where;
  auto hook = child.onCancel([&] {
    ++ran;
    where = std::this_thread::get_id();
  });
  int droppedRan = 0;
  auto dropped = child.onCancel([&] { ++droppedRan; });
  dropped.reset();

  std::thread canceller([cancel = cancelParent] { cancel(); });
  std::thread::id cancellerId = canceller.get_id();
  canceller.join();
  cancelChild();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(where, cancellerId);  // the parent's cancel reached the child's hook
  EXPECT_EQ(droppedRan, 0);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(isError(child.err(), contextCanceled()));

  // Registered on a context that has already ended: at once, here.
  int late = 0;
  auto lateHook = child.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextCancelHook, ResetWaitsForARunningHook) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::atomic<bool> started{false}, finished{false};
  auto hook = ctx.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  hook.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// One derivation step; the context it returns is the only one kept, so every
// context between the root and the leaf is a temporary no caller holds.
enum class Step { Cancel, Timeout, Deadline };

Context derive(const Context& from, Step step) {
  switch (step) {
    case Step::Cancel: return from.withCancel().first;
    case Step::Timeout: return from.withTimeout(1h);
    case Step::Deadline: return from.withDeadline(Clock::now() + 1h);
  }
  return from;
}

TEST(ContextDerivation, EveryChainFollowsItsRootAndNoLeafReachesIt) {
  using S = Step;
  const std::vector<std::vector<Step>> chains = {
      {S::Cancel},
      {S::Timeout},
      {S::Timeout, S::Cancel},
      {S::Deadline, S::Cancel},
      {S::Cancel, S::Timeout},
      {S::Timeout, S::Timeout, S::Deadline},
      {S::Cancel, S::Deadline, S::Cancel, S::Timeout, S::Cancel},
      {S::Timeout, S::Cancel, S::Timeout, S::Cancel, S::Deadline, S::Cancel},
  };
  for (size_t i = 0; i < chains.size(); ++i) {
    SCOPED_TRACE("chain " + std::to_string(i));
    auto [root, cancelRoot] = Context::background().withCancel();
    Context leaf = root;
    for (Step step : chains[i]) leaf = derive(leaf, step);
    // A leaf of its own below the chain: its cancel stays below.
    auto [own, cancelOwn] = leaf.withCancel();
    cancelOwn();
    EXPECT_TRUE(own.done());
    EXPECT_FALSE(leaf.done());
    EXPECT_FALSE(root.done());

    int hooked = 0;
    auto hook = leaf.onCancel([&] { ++hooked; });
    std::atomic<bool> doneRan{false};
    auto onDone = leaf.onDone([&] { doneRan = true; });
    std::thread waiter([leaf = leaf] { EXPECT_TRUE(leaf.waitFor(10s)); });

    cancelRoot();
    waiter.join();
    EXPECT_TRUE(leaf.done());
    EXPECT_TRUE(isError(leaf.err(), contextCanceled()));
    EXPECT_EQ(hooked, 1);
    for (auto until = Clock::now() + 10s; !doneRan && Clock::now() < until;) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(doneRan);
  }
}


// A deadline too far away for the clock to name is held at its last time
// point and never passes; one too far back is held at its start, which has.
TEST(ContextDeadlines, TooFarToNameIsHeldAtTheClocksEnds) {
  const Clock::time_point now = Clock::now();
  const Clock::duration longest = Clock::duration::max();
  const Clock::duration room = Clock::time_point::max() - now;
  struct Case {
    std::string name;
    Clock::duration limit;
    Clock::time_point want;
  } cases[] = {
      {"a second", 1s, now + 1s},
      {"none", 0s, now},
      {"a second back", -1s, now - 1s},
      {"just within reach", room, Clock::time_point::max()},
      {"one past reach", room + 1ns, Clock::time_point::max()},
      {"the longest duration", longest, Clock::time_point::max()},
      {"the longest duration back", Clock::duration::min(), now + Clock::duration::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deadlineAfter(c.limit, now), c.want);
  }
  EXPECT_EQ(deadlineAfter(Clock::duration::min(), Clock::time_point(-1s)), Clock::time_point());

  // A context with the longest time-out runs and waits like one without.
  for (Clock::duration limit : {longest, longest - 1s, Clock::duration(std::chrono::hours(2562047))}) {
    Context ctx = Context::background().withTimeout(limit);
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.err());
    EXPECT_FALSE(ctx.waitFor(1ms));
    EXPECT_GT(*ctx.remaining(), std::chrono::hours(2562000));
    EXPECT_EQ(pollMillisUntil(ctx.deadline(), 1000), 1000);
  }
}

}  // namespace
}  // namespace tw
