// Threads started through the platform: a body that throws ends its own
// thread, never the process, and the thread can still be joined.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/exception_guard.h"
#include "platform/thread.h"

namespace tw {
namespace {

TEST(StartThread, AnEscapingExceptionEndsTheThreadOnly) {
  std::atomic<int> ran{0};
  auto thread = startThread([&] {
    ++ran;
    throw std::runtime_error("thrown in a thread");
  });
  ASSERT_TRUE(thread) << thread.error().text();
  thread->join();
  EXPECT_EQ(ran, 1);

  std::atomic<bool> detachedRan{false};
  ASSERT_FALSE(startDetachedThread([&] {
    detachedRan = true;
    throw 1;
  }));
  for (int i = 0; i < 1000 && !detachedRan; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(detachedRan);
}

TEST(RunGuarded, ExceptionsBecomeInternalErrors) {
  EXPECT_FALSE(runGuarded([] { return Error(); }));
  EXPECT_EQ(runGuarded([] { return newError("plain"); }).text(), "plain");
  EXPECT_EQ(runGuarded([]() -> Error { throw std::length_error("too long"); }).text(), "internal error: too long");
  EXPECT_EQ(runGuarded([]() -> Error { throw 7; }).text(), "internal error: unknown exception");
}

}  // namespace
}  // namespace tw
