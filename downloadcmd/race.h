// The race of candidates: one probe per candidate buffers the beginning of
// its body; the first probe ready without error wins, the others are
// cancelled, and the winner's prefix and the rest of its live response are
// written to the destination. No byte of the winning response is requested
// twice.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloadcmd/destination.h"
#include "downloadcmd/download.h"
#include "downloadcmd/probe_stream.h"
#include "downloadcmd/reporter.h"

namespace tw::downloadcmd {

class raceProbe;

// What a selected probe gives to the race.
struct probeHandoff {
  Candidate candidate;
  std::string buffer;                  // the prefix, copied at hand-over
  std::shared_ptr<probeStream> body;   // the rest of the body
  bool done = false;                   // the body had already ended
  std::int64_t total = -1;             // Content-Length, -1 when not stated
  Attempt attempt;
  std::optional<responseHead> response;
  Error err;                           // only when the selected probe had failed
};

// The probes that became ready, in the order they did; room for all of them.
// The race owns the queue and the queue holds the probes it was given, so a
// probe refers to it only weakly: a probe that becomes ready after the race
// has gone finds no queue, and nothing keeps it alive.
class readyQueue {
 public:
  void put(std::shared_ptr<raceProbe> probe);
  // Waits for a probe until `until`, or until `ctx` ends; null when none came.
  std::shared_ptr<raceProbe> wait(const Context& ctx, Clock::time_point until);
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<raceProbe>> probes_;
};

class raceProbe : public std::enable_shared_from_this<raceProbe> {
 public:
  // Waits until the probe's thread has ended. Cancel or settle the probe
  // first: an undecided probe waits for its verdict.
  void awaitThreadEnd() { threadEnd_->wait(); }

  const Candidate& candidate() const { return candidate_; }

  // The race's verdict: true selected, false not selected. At most once.
  void setVerdict(bool selected);
  void cancel();
  // Waits for the selected probe's hand-over, or the end of `ctx` (an
  // ancestor of the probe's own context), which cancels the probe.
  Expected<probeHandoff> awaitHandoff(const Context& ctx);

  Attempt snapshot();
  std::int64_t snapshotBytes();
  bool doneCleanly();

 private:
  friend Expected<std::shared_ptr<raceProbe>> startRaceProbe(const Context& parent, const Options& opts,
                                                             const Candidate& candidate,
                                                             std::shared_ptr<readyQueue> ready);
  raceProbe() = default;

  void run();
  void finish(std::shared_ptr<probeStream> body, Error err, bool done);
  void handoff(std::shared_ptr<probeStream> body, bool selected, Error err, bool done);
  // Offers the hand-over until it is taken (true) or the context ends (false).
  bool offer(probeHandoff handoff);
  // Waits for the verdict; none when the context ended first.
  std::optional<bool> awaitVerdict();
  void markReady();
  void wake();

  Candidate candidate_;
  Options opts_;
  std::unique_ptr<singleDownloader> client_;
  Context ctx_ = Context::background();
  std::function<void()> cancel_;
  std::weak_ptr<readyQueue> ready_;
  std::once_flag readyOnce_;
  // Counted down by the probe's thread once it has let go of the probe. The
  // probe holds libcurl handles, so whoever waits for this and then drops
  // the last reference frees them on its own thread, and no probe thread is
  // still inside libcurl when the process exits.
  std::shared_ptr<std::latch> threadEnd_ = std::make_shared<std::latch>(1);

  // The verdict, the hand-over and the wake-ups of the probe's task.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  std::optional<bool> verdict_;
  std::optional<probeHandoff> offered_;
  std::shared_ptr<probeStream> stream_;  // while the probe's task reads it
  bool taken_ = false;
  bool ended_ = false;

  // What the probe received, guarded by mu_.
  std::mutex mu_;
  std::string buf_;
  std::int64_t bytes_ = 0;
  Clock::time_point start_;
  Clock::duration duration_{0};
  Error err_;
  bool done_ = false;
  std::optional<responseHead> response_;
};

// Fails when the probe's thread cannot start.
Expected<std::shared_ptr<raceProbe>> startRaceProbe(const Context& parent, const Options& opts,
                                                    const Candidate& candidate, std::shared_ptr<readyQueue> ready);

// On the way out of a scope that started probes: cancels them when asked,
// and always when an exception leaves the scope (no verdict is coming for a
// probe that waits for one), then waits for each probe's thread to end.
class probeThreadsJoin {
 public:
  probeThreadsJoin(const std::vector<std::shared_ptr<raceProbe>>& probes, bool cancel)
      : probes_(probes), cancel_(cancel), exceptions_(std::uncaught_exceptions()) {}
  probeThreadsJoin(const probeThreadsJoin&) = delete;
  probeThreadsJoin& operator=(const probeThreadsJoin&) = delete;
  ~probeThreadsJoin();

 private:
  const std::vector<std::shared_ptr<raceProbe>>& probes_;
  bool cancel_;
  int exceptions_;
};

struct raceChoice {
  std::shared_ptr<raceProbe> winner;
  std::vector<Attempt> attempts;
  Error err;
};

raceChoice chooseRaceWinner(const Context& ctx, const Options& opts,
                            const std::vector<std::shared_ptr<raceProbe>>& probes, readyQueue& ready);
std::shared_ptr<raceProbe> bestProbeBySnapshot(const std::vector<std::shared_ptr<raceProbe>>& probes);

Result raceDownload(const Context& ctx, const Options& opts, const std::vector<Candidate>& candidates,
                    destination& dest, const Reporter& reporter, Error* err);

struct handoffWrite {
  std::string outputPath;
  std::string outputKind;  // as in Result
  std::int64_t bytes = 0;
  Error err;
};

// Writes the prefix and the rest of the live body as one attempt of `dest`.
handoffWrite writeRaceHandoff(const Context& ctx, const Options& opts, destination& dest, const probeHandoff& handoff,
                              const Reporter& reporter, Clock::time_point started);
std::int64_t writeHandoffBody(const Context& ctx, const Options& opts, Writer& w, const probeHandoff& handoff,
                              Reporter reporter, Clock::time_point started, Error* err);

}  // namespace tw::downloadcmd
