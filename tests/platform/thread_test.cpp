// Threads started through the platform: a body that throws ends its own
// thread, never the process, and the thread can still be joined.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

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

// Where a guard has no caller to hand the error to, it writes one line on
// standard error: the program's name first, and the exception's text
// escaped, so that no control sequence and no line of its own reaches the
// terminal from it.
TEST(ReportInternalError, WritesOneEscapedLineOnStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], 2), 2);
  reportInternalError(std::make_exception_ptr(std::runtime_error("bad \x1b[2J\nsecond line")));
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  std::string written;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) written.append(buf, size_t(n));
  ::close(fds[0]);
  EXPECT_EQ(written, "tw-cli: internal error: bad \\x1b[2J\\nsecond line\n");
}

}  // namespace
}  // namespace tw
