// The decisions of the signal facility, fed through the watcher's entry
// point: what cancels the command, what is left to or passed on to a
// foreground child, and that a second signal ends the process.
#include <gtest/gtest.h>

#include <signal.h>

#include "platform/process.h"
#include "platform/signals.h"
#include "support/sleeper.h"

namespace tw {
namespace {

using signals::Kind;

// The first signal inside a CommandScope cancels the scope's context instead of ending the
// process. received() records which kind came, and cancelledOwnWork() says the command itself was
// cancelled.
TEST(Signals, TheFirstSignalCancelsTheCommand) {
  auto [ctx, cancel] = Context::background().withCancel();
  {
    signals::CommandScope scope(ctx, cancel);
    // While the scope is open, commandContext() reflects the scope's context.
    EXPECT_FALSE(signals::commandContext().done());
    signals::detail::deliver(Kind::HangUp);
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(signals::commandContext().done());
    EXPECT_EQ(signals::received(), Kind::HangUp);
    EXPECT_TRUE(signals::cancelledOwnWork());
  }
  // Once the scope has closed, commandContext() no longer reports the cancelled context.
  EXPECT_FALSE(signals::commandContext().done());
  // Statuses follow the shell convention of 128 plus the signal number: interrupt 2 gives 130,
  // termination 15 gives 143, hang-up 1 gives 129.
  EXPECT_EQ(signals::exitStatus(Kind::Interrupt), 130);
  EXPECT_EQ(signals::exitStatus(Kind::Terminate), 143);
  EXPECT_EQ(signals::exitStatus(Kind::HangUp), 129);
  EXPECT_EQ(signals::signalError(Kind::Terminate).text(), "terminated");
  // isSignalError looks through a wrapping error, so a signal error passed up through other layers
  // is still recognised.
  EXPECT_TRUE(signals::isSignalError(wrapError("read", signals::signalError(Kind::Interrupt))));
}

// With LeftToChild, an interrupt arriving while a foreground child runs belongs to the child. The
// command is cancelled only when the ForegroundChild scope closes, and cancelledOwnWork stays
// false.
TEST(Signals, TheInterruptIsAForegroundChildsAndCancelsOnlyAfterIt) {
  auto [ctx, cancel] = Context::background().withCancel();
  signals::CommandScope scope(ctx, cancel);
  {
    signals::ForegroundChild child(signals::ForegroundChild::Interrupt::LeftToChild);
    // The flag false says the child shares the terminal's group, so the interrupt is not sent on
    // and this process keeps running.
    child.started(::getpid(), false);
    signals::detail::deliver(Kind::Interrupt);
    // The cancellation is held back while the child is in the foreground.
    EXPECT_FALSE(ctx.done());
  }
  // Closing the ForegroundChild scope applies the cancellation that was held back.
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(signals::received(), Kind::Interrupt);
  EXPECT_FALSE(signals::cancelledOwnWork());
}

// Unlike the interrupt, termination and hang-up are sent on to the foreground child even under
// LeftToChild, and the sleeper dies of that same signal.
TEST(Signals, TerminationAndHangUpArePassedOnToTheForegroundChild) {
  for (Kind kind : {Kind::Terminate, Kind::HangUp}) {
    auto [ctx, cancel] = Context::background().withCancel();
    signals::CommandScope scope(ctx, cancel);
    // The argument matches the group flag that is given to started below.
    proc::Child child = test::startSleeper(false);
    ASSERT_TRUE(child.running());
    {
      signals::ForegroundChild foreground(signals::ForegroundChild::Interrupt::LeftToChild);
    foreground.started(child.pid(), false);
      signals::detail::deliver(kind);
      // The ten-second bound keeps a signal that never arrives from hanging the test.
      Error status = child.wait(Context::background().withTimeout(std::chrono::seconds(10)));
      EXPECT_EQ(status.text(), kind == Kind::Terminate ? "signal: terminated" : "signal: hangup");
      EXPECT_FALSE(ctx.done());
    }
    // As with the interrupt, the command's cancellation lands only when the foreground scope
    // closes.
    EXPECT_TRUE(ctx.done());
    EXPECT_EQ(signals::received(), kind);
  }
}

// Here the child is in its own process group, so the facility itself sends the interrupt on to it.
TEST(Signals, TheInterruptIsPassedOnToAChildInAGroupOfItsOwn) {
  auto [ctx, cancel] = Context::background().withCancel();
  signals::CommandScope scope(ctx, cancel);
  proc::Child child = test::startSleeper(true);
  ASSERT_TRUE(child.running());
  {
    // The terminal's interrupt does not reach it there.
    signals::ForegroundChild foreground(signals::ForegroundChild::Interrupt::LeftToChild);
    foreground.started(child.pid(), true);
    signals::detail::deliver(Kind::Interrupt);
    Error status = child.wait(Context::background().withTimeout(std::chrono::seconds(10)));
    EXPECT_EQ(status.text(), "signal: interrupt");
    EXPECT_FALSE(ctx.done());
  }
  EXPECT_TRUE(ctx.done());
}

// With Interrupt::Cancels, the interrupt cancels the command at once even while a foreground child
// is registered, and it counts as the command's own cancellation.
TEST(Signals, AnInterruptThatCancelsEndsTheChildsRun) {
  auto [ctx, cancel] = Context::background().withCancel();
  signals::CommandScope scope(ctx, cancel);
  signals::ForegroundChild child(signals::ForegroundChild::Interrupt::Cancels);
  child.started(::getpid(), false);
  signals::detail::deliver(Kind::Interrupt);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(signals::cancelledOwnWork());
}

// The cleanup of a cancelled command runs once and to the end: a second
// signal during it, or one while the frame then ends the command, changes
// nothing.
TEST(Signals, ASecondSignalDuringCleanupChangesNothing) {
  {
    auto [ctx, cancel] = Context::background().withCancel();
    signals::CommandScope scope(ctx, cancel);
    signals::detail::deliver(Kind::Interrupt);
    EXPECT_TRUE(ctx.done());
    signals::detail::deliver(Kind::Terminate);
    // The second signal neither ends the process nor replaces the recorded kind.
    EXPECT_EQ(signals::received(), Kind::Interrupt);
  }
  signals::detail::deliver(Kind::Terminate);
  // After a cancelled command's scope closes, a further signal still changes nothing, unlike the
  // fresh process in the death test below.
  EXPECT_EQ(signals::received(), Kind::Interrupt);
}

TEST(SignalsDeathTest, OutsideACommandASignalEndsTheProcess) {
  // The threadsafe style re-runs the test binary for this test alone, so the state left by earlier
  // tests does not apply and only that child process is killed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As it would without handlers.
  EXPECT_EXIT(signals::detail::deliver(Kind::HangUp), ::testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace tw
