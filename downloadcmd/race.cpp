/*
 * Runs each candidate's download on its own detached thread as a raceProbe that reads the response
 * up to the probe size, then parks until the race rules on it. A probe announces itself once,
 * whether it succeeded or failed, through a shared readyQueue. chooseRaceWinner drains that queue
 * under the probe deadline, and raceDownload then gives every probe a verdict, cancels the losers
 * and takes the winner's hand-over through offer and awaitHandoff. Each probe guards what it
 * received with mu_, and its verdict, hand-over and wake-ups with waitMu_ and waitCv_. The
 * probeThreadsJoin in raceDownload waits for every started probe thread before that function
 * returns.
 */
#include "downloadcmd/race.h"

#include <algorithm>

#include "platform/exception_guard.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace tw::downloadcmd {

// ---- The ready queue ----

void readyQueue::put(std::shared_ptr<raceProbe> probe) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    probes_.push_back(std::move(probe));
  }
  cv_.notify_all();
}

void readyQueue::wake() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

std::shared_ptr<raceProbe> readyQueue::wait(const Context& ctx, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A queued probe is returned even after the context has ended or the deadline has passed, so a
    // probe that announced itself is never dropped.
    if (!probes_.empty()) {
      auto probe = std::move(probes_.front());
      probes_.pop_front();
      return probe;
    }
    if (ctx.done() || Clock::now() >= until) return nullptr;
    // The end of ctx does not signal cv_ by itself; chooseRaceWinner registers wake() on the
    // context so that this wait returns.
    cv_.wait_until(lock, until);
  }
}

// ---- One probe ----

Expected<std::shared_ptr<raceProbe>> startRaceProbe(const Context& parent, const Options& opts,
                                                    const Candidate& candidate, std::shared_ptr<readyQueue> ready) {
  // Built with new because the constructor is private and reachable only from this friend
  // function.
  std::shared_ptr<raceProbe> probe(new raceProbe());
  // A child context: cancelling one probe leaves its siblings and the parent running, while the
  // parent's end still ends the probe.
  auto [ctx, cancel] = parent.withCancel();
  probe->ctx_ = ctx;
  probe->cancel_ = cancel;
  probe->candidate_ = candidate;
  probe->opts_ = opts;
  probe->client_ = std::make_unique<singleDownloader>(opts);
  probe->ready_ = std::move(ready);
  probe->start_ = Clock::now();
  // The lambda holds its own reference to the latch, so the latch outlives the probe. The probe
  // reference is dropped before the count-down, so whoever wakes from awaitThreadEnd can hold the
  // last reference.
  Error noThread = startDetachedThread([probe, end = probe->threadEnd_]() mutable {
    ScopeExit ended{[&] {
      probe.reset();
      end->count_down();
    }};
    // Whatever the probe meets fails this candidate, not the process.
    Error failed = runGuarded([&] {
      probe->run();
      return Error();
    });
    // An exception from run becomes a failure reported through finish, so the race still sees this
    // probe become ready and can count it as failed.
    if (failed) probe->finish(nullptr, failed, false);
  });
  if (noThread) return noThread;
  return probe;
}

probeThreadsJoin::~probeThreadsJoin() {
  // If uncaught_exceptions has risen above the count taken at construction, this destructor runs
  // during unwinding. No verdict will come then, so the probes are cancelled.
  if (cancel_ || std::uncaught_exceptions() > exceptions_)
    for (const auto& p : probes_) p->cancel();
  // probes_ is a reference to the caller's vector, so probes pushed after the join was built are
  // waited for too.
  for (const auto& p : probes_) p->awaitThreadEnd();
}

void raceProbe::wake() {
  std::shared_ptr<probeStream> stream;
  {
    std::lock_guard<std::mutex> lock(waitMu_);
    // The copy keeps the stream alive for interrupt() even if run clears stream_ meanwhile, and
    // interrupt() is called without holding waitMu_.
    stream = stream_;
  }
  waitCv_.notify_all();
  // The probe's task may be waiting inside a read of its stream.
  if (stream) stream->interrupt();
}

// The waits of the probe's task are woken here too, not only by the watch of
// its context: a probe whose watch could not start still ends when the race
// lets go of it.
void raceProbe::cancel() {
  cancel_();
  wake();
}

void raceProbe::setVerdict(bool selected) {
  {
    std::lock_guard<std::mutex> lock(waitMu_);
    // Only the first verdict counts; a later call neither changes it nor wakes anyone.
    if (verdict_) return;
    verdict_ = selected;
  }
  wake();
}

void raceProbe::markReady() {
  // call_once lets a probe enter the queue at most once, whether it got there from the probe size
  // or from finish. chooseRaceWinner relies on this to count failures. If the race has already
  // released the queue, the probe is not announced.
  std::call_once(readyOnce_, [&] {
    if (auto queue = ready_.lock()) queue->put(shared_from_this());
  });
}

std::optional<bool> raceProbe::awaitVerdict() {
  std::unique_lock<std::mutex> lock(waitMu_);
  // Relies on wake(), called from run's context watch and from cancel, because the context's end
  // does not signal waitCv_ itself.
  waitCv_.wait(lock, [&] { return verdict_.has_value() || ctx_.done(); });
  if (verdict_) return verdict_;
  return std::nullopt;
}

void raceProbe::run() {
  // The end of the probe's context wakes every wait below.
  auto watch = ctx_.onDone([this] { wake(); });
  // Declared after watch, so it is destroyed first. Whenever run returns, ended_ is set and
  // waiters are woken, which tells awaitHandoff to stop waiting.
  struct endMark {
    raceProbe* p;
    ~endMark() {
      {
        std::lock_guard<std::mutex> lock(p->waitMu_);
        p->ended_ = true;
      }
      p->waitCv_.notify_all();
    }
  } mark{this};
  if (!watch) {
    finish(nullptr, watch.error(), false);
    return;
  }

  auto stream = client_->start(ctx_, candidate_);
  stream->setCancel(cancel_);
  {
    std::lock_guard<std::mutex> lock(waitMu_);
    // Published so that wake() can interrupt a read in progress; forgetStream withdraws it on
    // every way out of run.
    stream_ = stream;
  }
  struct forgetStream {
    raceProbe* p;
    ~forgetStream() {
      std::lock_guard<std::mutex> lock(p->waitMu_);
      p->stream_.reset();
    }
  } forget{this};

  auto head = stream->head();
  if (!head) {
    finish(nullptr, head.error(), false);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    response_ = *head;
  }
  // A non-2xx answer, e.g. 404, fails the probe. The stream is passed along so that it is closed
  // whatever the verdict.
  if (head->code < 200 || head->code > 299) {
    finish(stream, newHTTPStatusError(head->code, head->status), false);
    return;
  }

  // A readTimeout of zero or less turns the idle deadline off, and reads then wait without a
  // limit.
  const bool idleLimit = opts_.readTimeout > Duration::zero();
  auto idleDeadline = deadlineAfter(opts_.readTimeout);
  for (;;) {
    // Once the prefix is big enough, reading stops, so the hand-over's body continues exactly
    // where the prefix ends.
    if (snapshotBytes() >= opts_.probeSize) {
      markReady();
      auto verdict = awaitVerdict();
      if (verdict) handoff(stream, *verdict, Error(), false);
      else stream->close();
      return;
    }
    {
      std::unique_lock<std::mutex> lock(waitMu_);
      // A verdict can come before the probe size is reached: a loser is told false, or a winner is
      // picked by bestProbeBySnapshot at the probe timeout. The partial prefix is then handed over
      // as it stands.
      if (verdict_) {
        bool selected = *verdict_;
        lock.unlock();
        handoff(stream, selected, Error(), false);
        return;
      }
    }
    if (ctx_.done()) {
      stream->close();
      return;
    }
    // The read waits on the network; a verdict or the context's end
    // interrupts it. Reads of at most one copy buffer keep the prefix within
    // one buffer of the probe size.
    auto r = stream->readView(copyBufferSize, idleLimit ? std::optional(idleDeadline) : std::nullopt);
    // The data is kept even when the same read also returned an error, so the prefix is complete
    // at the end of data.
    if (!r.data.empty()) {
      {
        std::lock_guard<std::mutex> dataLock(mu_);
        buf_ += r.data;
        bytes_ += static_cast<std::int64_t>(r.data.size());
        duration_ = Clock::now() - start_;
      }
      // The idle deadline moves only when bytes arrive.
      idleDeadline = deadlineAfter(opts_.readTimeout);
    }
    if (r.err) {
      if (r.err == endOfData()) {
        finish(stream, Error(), true);
      } else if (ctx_.done()) {
        stream->close();
      } else {
        finish(stream, r.err, false);
      }
      return;
    }
    if (r.timedOut) {
      finish(stream, errorf("read timeout after %s", formatDuration(opts_.readTimeout)), false);
      return;
    }
  }
}

void raceProbe::finish(std::shared_ptr<probeStream> body, Error err, bool done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // err_ is recorded before markReady so that the snapshot chooseRaceWinner takes on popping
    // this probe already shows the failure.
    err_ = err;
    done_ = done;
    duration_ = Clock::now() - start_;
  }
  // A failed probe also announces itself and waits for its verdict. The race can then count it,
  // and a selected failed probe passes its error to awaitHandoff.
  markReady();
  auto verdict = awaitVerdict();
  if (verdict) {
    handoff(std::move(body), *verdict, std::move(err), done);
  } else if (body) {
    body->close();
  }
}

bool raceProbe::offer(probeHandoff handoff) {
  std::unique_lock<std::mutex> lock(waitMu_);
  offered_ = std::move(handoff);
  waitCv_.notify_all();
  // If the context ends before awaitHandoff takes the hand-over, offered_ is reset, so a late
  // awaitHandoff finds nothing.
  waitCv_.wait(lock, [&] { return taken_ || ctx_.done(); });
  if (taken_) return true;
  offered_.reset();
  return false;
}

void raceProbe::handoff(std::shared_ptr<probeStream> body, bool selected, Error err, bool done) {
  if (!selected) {
    if (body) body->close();
    return;
  }
  // A selected probe that failed offers only its error, and its body is closed in any case.
  if (err) {
    probeHandoff failed;
    failed.err = err;
    offer(std::move(failed));
    if (body) body->close();
    return;
  }
  probeHandoff h;
  h.candidate = candidate_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The prefix, attempt and response are copied under mu_ so that they agree with bytes_. total
    // is -1 when no head was recorded.
    h.buffer = buf_;
    h.attempt = attemptFrom(candidate_, bytes_, start_, Error());
    h.response = response_;
    h.total = response_ ? response_->contentLength : -1;
  }
  h.done = done;
  h.body = body;
  // A taken offer passes the body to the race, which closes it.
  if (!offer(std::move(h)) && body) body->close();
}

Expected<probeHandoff> raceProbe::awaitHandoff(const Context& ctx) {
  std::unique_lock<std::mutex> lock(waitMu_);
  for (;;) {
    // An offer is checked before ended_, so a hand-over made just before run returned is still
    // taken.
    if (offered_) {
      probeHandoff h = std::move(*offered_);
      offered_.reset();
      taken_ = true;
      lock.unlock();
      waitCv_.notify_all();
      if (h.err) return h.err;
      return h;
    }
    // The probe is cancelled so that its thread ends. The result is ctx's error, or
    // contextCanceled when only the probe ended.
    if (ctx.done() || ended_) {
      lock.unlock();
      cancel();
      Error err = ctx.err();
      return err ? err : contextCanceled();
    }
    // The probe's context is a child of ctx: its end wakes this wait too.
    waitCv_.wait(lock);
  }
}

Attempt raceProbe::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  Attempt a = attemptFrom(candidate_, bytes_, start_, err_);
  auto sinceStart = Clock::now() - start_;
  // A running probe is timed since its start. A finished or failed one uses the recorded
  // duration_, or falls back to the time since start when that is 0 ms.
  std::int64_t ms = wholeMillis(sinceStart);
  if (done_ || err_) {
    ms = wholeMillis(duration_);
    if (ms <= 0) ms = wholeMillis(sinceStart);
  }
  // A probe with bytes but under 1 ms counts as 1 ms so that it still gets a speed. E.g. 5000
  // bytes in 250 ms give 5000 / 0.25 = 20000 bytes per second.
  if (ms <= 0 && bytes_ > 0) ms = 1;
  a.durationMS = ms;
  if (ms > 0) a.speedBPS = static_cast<std::int64_t>(static_cast<double>(bytes_) / (static_cast<double>(ms) / 1000.0));
  a.selected = false;
  return a;
}

std::int64_t raceProbe::snapshotBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

bool raceProbe::doneCleanly() {
  std::lock_guard<std::mutex> lock(mu_);
  return done_ && !err_;
}

// ---- The choice ----

namespace {

// Attempts come out in probe order, so attempts[i] belongs to probes[i], as raceDownload relies
// on.
std::vector<Attempt> snapshots(const std::vector<std::shared_ptr<raceProbe>>& probes) {
  std::vector<Attempt> out;
  out.reserve(probes.size());
  for (const auto& p : probes) out.push_back(p->snapshot());
  return out;
}

}  // namespace

std::shared_ptr<raceProbe> bestProbeBySnapshot(const std::vector<std::shared_ptr<raceProbe>>& probes) {
  std::shared_ptr<raceProbe> best;
  std::int64_t bestBytes = -1;
  for (const auto& p : probes) {
    Attempt a = p->snapshot();
    // Failed probes never win. A probe with no bytes wins only if its body ended cleanly, i.e. it
    // was empty, and bestBytes starts at -1 so that such a probe can be chosen.
    if (!a.error.empty()) continue;
    if (a.bytes == 0 && !p->doneCleanly()) continue;
    // The strict comparison keeps the earlier probe on a tie: two probes with 4096 bytes each give
    // the first in candidate order.
    if (a.bytes > bestBytes) {
      best = p;
      bestBytes = a.bytes;
    }
  }
  return best;
}

raceChoice chooseRaceWinner(const Context& ctx, const Options& opts,
                            const std::vector<std::shared_ptr<raceProbe>>& probes, readyQueue& ready) {
  // A probeTimeout of zero or less puts the deadline at now. Only probes already queued are then
  // considered before the choice falls back to byte counts.
  auto deadline = opts.probeTimeout > Duration::zero() ? deadlineAfter(opts.probeTimeout) : Clock::now();
  auto watch = ctx.onDone([&ready] { ready.wake(); });
  if (!watch) return {nullptr, snapshots(probes), watch.error()};
  size_t failed = 0;
  // Each probe is queued at most once, so failed reaching probes.size() means every probe failed,
  // e.g. two candidates that both answered 500.
  while (failed < probes.size()) {
    auto probe = ready.wait(ctx, deadline);
    if (probe) {
      Attempt a = probe->snapshot();
      // The first probe queued without an error wins at once, even if a later one might have more
      // data.
      if (a.error.empty()) return {probe, snapshots(probes), Error()};
      ++failed;
      continue;
    }
    // Timed out or cancelled: the context's error comes first. Otherwise the probe with the most
    // bytes so far wins, with its partial prefix.
    if (Error err = ctx.err()) return {nullptr, snapshots(probes), err};
    auto best = bestProbeBySnapshot(probes);
    if (best) return {best, snapshots(probes), Error()};
    return {nullptr, snapshots(probes), newError("no candidate produced data before probe timeout")};
  }
  return {nullptr, snapshots(probes), newError("all race candidates failed")};
}

// ---- Writing the winner ----

std::int64_t writeHandoffBody(const Context& ctx, const Options& opts, Writer& w, const probeHandoff& handoff,
                              Reporter reporter, Clock::time_point started, Error* err) {
  *err = Error();
  // If the prefix cannot be written, nothing is counted as written.
  if (Error writeErr = w.write(handoff.buffer)) {
    *err = writeErr;
    return 0;
  }
  auto prefix = static_cast<std::int64_t>(handoff.buffer.size());
  const std::string& type = handoff.candidate.type;
  // When the body has already ended or there is none, the prefix is everything. An unknown total
  // is then reported as the prefix size, so progress reads as complete.
  if (handoff.done || !handoff.body) {
    reporter.Progress(type, prefix, handoff.total > 0 ? handoff.total : prefix, started);
    return prefix;
  }
  std::int64_t total = handoff.total > 0 ? handoff.total : 0;
  reporter.Progress(type, prefix, total, started);
  // The copy starts counting after the prefix, so the return adds both: 65536 prefix bytes plus
  // 1000000 copied give 1065536.
  std::int64_t copied = copyWithLimits(ctx, w, *handoff.body, opts.lowSpeedLimit, opts.lowSpeedTime,
                                       opts.readTimeout, total, type, started, &reporter, prefix, err);
  return prefix + copied;
}

handoffWrite writeRaceHandoff(const Context& ctx, const Options& opts, destination& dest, const probeHandoff& handoff,
                              const Reporter& reporter, Clock::time_point started) {
  handoffWrite result;
  result.outputPath = dest.outputPath();
  auto w = dest.begin(ctx);
  if (!w) {
    result.err = w.error();
    return result;
  }
  Error writeErr;
  result.bytes = writeHandoffBody(ctx, opts, **w, handoff, reporter, started, &writeErr);
  // end is told whether writing succeeded. A write error is reported over a close error, and
  // commit runs only when both succeeded.
  Error closeErr = dest.end(!writeErr);
  result.err = writeErr ? writeErr : closeErr;
  if (!result.err) result.err = dest.commit();
  result.outputKind = dest.outputKind();
  return result;
}

// ---- The race ----

Result raceDownload(const Context& ctx, const Options& opts, const std::vector<Candidate>& candidates,
                    destination& dest, const Reporter& reporter, Error* err) {
  *err = Error();
  Result result;
  if (candidates.empty()) {
    *err = newError("no race candidates");
    return result;
  }
  auto started = Clock::now();
  auto ready = std::make_shared<readyQueue>();
  std::vector<std::shared_ptr<raceProbe>> probes;
  // Declared before the probes start, so it runs after everything below:
  // by then the winner's body is written and the losers are cancelled.
  probeThreadsJoin join(probes, true);
  for (const auto& c : candidates) {
    auto probe = startRaceProbe(ctx, opts, c, ready);
    // A probe that fails to start ends the race, and the join still cancels and waits for the
    // probes already started.
    if (!probe) {
      *err = probe.error();
      return result;
    }
    probes.push_back(std::move(*probe));
  }

  raceChoice choice = chooseRaceWinner(ctx, opts, probes, *ready);
  Reporter report = reporter;
  report.RaceProbe(choice.attempts);
  if (choice.err) {
    // Without a winner, every probe is cancelled so that parked probes stop waiting for a verdict.
    for (auto& p : probes) p->cancel();
    result.attempts = choice.attempts;
    *err = choice.err;
    return result;
  }
  auto winner = choice.winner;
  for (auto& p : probes) {
    if (p == winner) continue;
    // Losers get false before the cancel, so a parked loser closes its body instead of offering
    // it. The cancel ends a loser that is still reading.
    p->setVerdict(false);
    p->cancel();
  }
  winner->setVerdict(true);
  report.Selected(winner->candidate().type);

  auto handoff = winner->awaitHandoff(ctx);
  if (!handoff) {
    result.attempts = choice.attempts;
    *err = handoff.error();
    return result;
  }
  // Closes the winner's body on every way out, exceptions included. Being declared after join, it
  // closes the body before the join waits for the probe threads.
  struct closeBody {
    std::shared_ptr<probeStream> body;
    ~closeBody() {
      if (body) body->close();
    }
  } closer{handoff->body};

  handoffWrite written = writeRaceHandoff(ctx, opts, dest, *handoff, report, started);
  if (closer.body) closer.body->close();

  auto elapsed = Clock::now() - started;
  // Fresh snapshots are taken, and the winner's entry is replaced by what was actually written,
  // timed from before the probes started: 2000000 bytes in 4 s give 500000 bytes per second.
  std::vector<Attempt> attempts = snapshots(probes);
  for (size_t i = 0; i < probes.size(); ++i) {
    if (probes[i] != winner) continue;
    Attempt& a = attempts[i];
    a.selected = true;
    a.bytes = written.bytes;
    a.durationMS = wholeMillis(elapsed);
    double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds > 0) a.speedBPS = static_cast<std::int64_t>(static_cast<double>(written.bytes) / seconds);
  }
  // The status is OK even when writing failed. *err carries written.err, and the caller sets the
  // failure from it.
  result.status = statusOK;
  result.strategy = "race";
  result.url = opts.url;
  result.mode = opts.mode;
  result.selected = winner->candidate().type;
  result.outputPath = written.outputPath;
  result.outputKind = written.outputKind;
  result.bytes = written.bytes;
  result.durationMS = wholeMillis(elapsed);
  result.speedBPS = speedOf(written.bytes, result.durationMS);
  result.attempts = std::move(attempts);
  *err = written.err;
  return result;
}

}  // namespace tw::downloadcmd
