#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace tw
