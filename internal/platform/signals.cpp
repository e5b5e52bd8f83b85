// What a received signal means, whatever the platform delivered it as.
#include "platform/signals.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <optional>
#include <unistd.h>
#include <vector>

namespace tw::signals {
namespace {

struct foregroundEntry {
  pid_t pid;
  bool group;
  ForegroundChild::Interrupt interrupt;
};

struct signalState {
  std::mutex mu;
  Kind first = Kind::None;
  bool ownWork = false;
  // The command's context has been cancelled (by a signal); one more signal
  // ends the process.
  bool cancelled = false;
  // A signal came while a foreground child ran; it cancels when the child ends.
  bool pending = false;
  std::optional<Context> ctx;
  std::function<void()> cancel;
  std::optional<foregroundEntry> foreground;
};

// The changes that live (ScopedChange), oldest first. Once the process
// ends on a signal the lock is held until it has ended.
struct registeredChange {
  const std::function<void()>* apply;
  const std::function<void()>* undo;
};

struct changeRegistry {
  std::mutex mu;
  std::vector<registeredChange> live;
  // The live changes were undone for a stop (SIGTSTP) and not applied since.
  bool undone = false;
  // The continues (detail::continuesSeen) the changes were applied for.
  unsigned continuesHandled = 0;
};

changeRegistry& changes() {
  static changeRegistry* r = new changeRegistry();  // never destroyed, as the state
  return *r;
}

// Newest first, as guards unwind; the caller holds the registry's lock.
void undoLiveChanges(changeRegistry& r) {
  for (auto it = r.live.rbegin(); it != r.live.rend(); ++it) (*it->undo)();
}

[[noreturn]] void undoChangesAndEnd(Kind kind) {
  changeRegistry& r = changes();
  r.mu.lock();  // never unlocked: nothing is changed or undone until the end
  detail::TerminalStopsBlocked unstoppable;
  undoLiveChanges(r);
  detail::endProcess(kind);
}

std::atomic<unsigned> raisedSignals{0};
std::atomic<unsigned> decidedSignals{0};

// Waits (a moment at most) until the watcher has decided every signal
// raised so far.
void awaitDecisions() {
  unsigned raised = raisedSignals.load();
  for (int i = 0; i < 200 && decidedSignals.load() < raised; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

signalState& state() {
  static signalState* s = new signalState();  // never destroyed: the watcher may outlive main
  return *s;
}

class signalErrorNode final : public ErrorNode {
 public:
  explicit signalErrorNode(Kind kind) : kind_(kind) {}
  std::string text() const override {
    switch (kind_) {
      case Kind::Interrupt: return "interrupt";
      case Kind::Terminate: return "terminated";
      case Kind::HangUp: return "hangup";
      case Kind::None: break;
    }
    return "signal";
  }

 private:
  Kind kind_;
};

}  // namespace

std::string name(Kind kind) {
  switch (kind) {
    case Kind::Interrupt: return "SIGINT";
    case Kind::Terminate: return "SIGTERM";
    case Kind::HangUp: return "SIGHUP";
    case Kind::None: break;
  }
  return "";
}

int exitStatus(Kind kind) {
  switch (kind) {
    case Kind::Interrupt: return 130;
    case Kind::Terminate: return 143;
    case Kind::HangUp: return 129;
    case Kind::None: break;
  }
  return 1;
}

Error signalError(Kind kind) { return Error(std::make_shared<signalErrorNode>(kind)); }

bool isSignalError(const Error& err) { return findError<signalErrorNode>(err) != nullptr; }

Error waitEndedError(const Context& ctx) {
  Kind kind = received();
  if (kind != Kind::None) return signalError(kind);
  return ctx.err();
}

Kind received() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().first;
}

bool cancelledOwnWork() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().ownWork;
}

CommandScope::CommandScope(Context ctx, std::function<void()> cancel) {
  signalState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.first = Kind::None;
  s.ownWork = s.cancelled = s.pending = false;
  s.ctx = std::move(ctx);
  s.cancel = std::move(cancel);
}

CommandScope::~CommandScope() {
  signalState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.ctx.reset();
  s.cancel = nullptr;
}

Context commandContext() {
  signalState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.ctx ? *s.ctx : Context::background();
}

Context streamContext() {
  static const Context ended = [] {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    return ctx;
  }();
  signalState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.ctx) return *s.ctx;
  return s.first != Kind::None ? ended : Context::background();
}

// The state's lock is held from here to started(), so the watcher decides a
// signal that comes meanwhile only once the child's process id is known.
ForegroundChild::ForegroundChild(Interrupt interrupt) {
  signalState& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.foreground) return;
  s.foreground = foregroundEntry{-1, false, interrupt};
  tracked_ = true;
  starting_ = std::move(lock);
}

void ForegroundChild::started(pid_t pid, bool group) {
  if (!tracked_ || !starting_.owns_lock()) return;
  state().foreground->pid = pid;
  state().foreground->group = group;
  starting_.unlock();
}

ForegroundChild::~ForegroundChild() {
  if (!tracked_) return;
  signalState& s = state();
  if (starting_.owns_lock()) {
    // The child never started.
    s.foreground.reset();
    starting_.unlock();
    return;
  }
  // A signal that came while the child ran (and may have ended it) is
  // decided as the child's, not as one for the work after it.
  awaitDecisions();
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.foreground.reset();
    if (!s.pending || s.cancelled) return;
    s.pending = false;
    s.cancelled = true;
    cancel = s.cancel;
  }
  if (cancel) cancel();
}

bool awaitForeground(const Context& ctx, int fd) {
  while (!detail::mayUseTerminal(fd)) {
    if (ctx.done()) return false;
    detail::stopForTerminal();
    // Continued: a signal sent while it was stopped is decided first. The
    // pause keeps a group that no SIGTTOU stops (an orphaned one) from
    // spinning.
    awaitDecisions();
    if (ctx.waitFor(std::chrono::milliseconds(20))) return false;
  }
  return true;
}

bool mayWriteTerminalNow(int fd) { return detail::mayWriteTerminal(fd); }

bool awaitTerminalWrite(const Context& ctx, int fd) {
  while (!detail::mayWriteTerminal(fd)) {
    if (ctx.done()) return false;
    const unsigned continues = detail::continuesSeen();
    detail::stopForTerminal();
    awaitDecisions();
    if (ctx.waitFor(std::chrono::milliseconds(20))) return false;
    // Never stopped: the kernel drops the stops of an orphaned job, and
    // answers its write itself.
    if (detail::continuesSeen() == continues) return true;
  }
  return true;
}

ssize_t writeTerminal(int fd, const char* data, size_t size) {
  if (!detail::mayWriteTerminal(fd)) return ::write(fd, data, size);
  detail::TerminalStopsBlocked unstoppable;
  return ::write(fd, data, size);
}

// The wait for the foreground comes before the lock: a stopped process
// holds no lock that the end needs.
ScopedChange::ScopedChange(int terminal, std::function<void()> apply, std::function<void()> undo)
    : apply_(std::move(apply)), undo_(std::move(undo)) {
  if (!awaitForeground(commandContext(), terminal)) return;
  std::lock_guard<std::mutex> lock(changes().mu);
  detail::TerminalStopsBlocked unstoppable;
  apply_();
  changes().live.push_back({&apply_, &undo_});
  // Applied in the light of every continue so far.
  changes().continuesHandled = detail::continuesSeen();
  changes().undone = false;
  applied_ = true;
}

ScopedChange::~ScopedChange() {
  if (!applied_) return;
  changeRegistry& r = changes();
  std::lock_guard<std::mutex> lock(r.mu);
  detail::TerminalStopsBlocked unstoppable;
  undo_();
  std::erase_if(r.live, [this](const registeredChange& c) { return c.undo == &undo_; });
}

namespace detail {

void noteRaised() { raisedSignals.fetch_add(1); }

// No lock is held while the process is stopped: a guard may go, or end the
// process, the moment it is continued.
void stopRequested() {
  const unsigned before = continuesSeen();
  {
    changeRegistry& r = changes();
    std::lock_guard<std::mutex> lock(r.mu);
    TerminalStopsBlocked unstoppable;
    undoLiveChanges(r);
    r.undone = true;
  }
  stopProcess();
  // The continue's handler may run on another thread a moment after this
  // one goes on; it is counted first, so that the same continue, decided
  // again from the watcher's pipe, is seen as handled. A process the stop
  // never stopped (an orphaned one) is continued by no one.
  for (int i = 0; i < 20 && continuesSeen() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  continued();
}

// Once per continue. A continue that no undo for a stop came before (the
// process was stopped by SIGSTOP, which no handler sees, and the terminal's
// modes and contents are the shell's now) has the changes undone and
// applied again, so they are taken afresh.
void continued() {
  changeRegistry& r = changes();
  std::lock_guard<std::mutex> lock(r.mu);
  const unsigned seen = continuesSeen();
  if (!r.undone && seen == r.continuesHandled) return;
  r.continuesHandled = seen;
  const bool unseenStop = !r.undone;
  r.undone = false;
  TerminalStopsBlocked unstoppable;
  for (const registeredChange& c : r.live) {
    if (unseenStop) (*c.undo)();
    (*c.apply)();
  }
}

void deliver(Kind kind) {
  signalState& s = state();
  struct decided {
    ~decided() { decidedSignals.fetch_add(1); }
  } counted;
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.cancel) {
      // No command to cancel: the signal does what it would by default,
      // unless one ended the command that ran last, whose frame is on its
      // way out with that signal's status.
      if (s.first != Kind::None) return;
    } else {
      if (s.first == Kind::None) s.first = kind;
      if (s.foreground) {
        const foregroundEntry& child = *s.foreground;
        bool interruptLeft = child.interrupt == ForegroundChild::Interrupt::LeftToChild;
        // The terminal's interrupt does not reach a child in a group of its
        // own, so it is passed on like the others.
        if (kind != Kind::Interrupt || (interruptLeft && child.group)) {
          forward(child.pid, child.group, kind);
          s.pending = true;
          return;
        }
        if (interruptLeft) {
          s.pending = true;
          return;
        }
      }
      // Once the command is cancelled its cleanups run, once and to the
      // end, whatever comes meanwhile.
      if (s.cancelled) return;
      s.cancelled = true;
      s.ownWork = true;
      cancel = s.cancel;
    }
  }
  if (!cancel) undoChangesAndEnd(kind);
  cancel();
}

}  // namespace detail

}  // namespace tw::signals
