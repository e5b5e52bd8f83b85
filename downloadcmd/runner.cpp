/*
 * Chooses and runs the strategy for one Runner::Run. The options are a probe-only result, a direct
 * download of the URL, an accelerated transfer through the plan's admin_proxy candidate, a race
 * between origin and proxy, or auto mode, which probes the origin alone and races only when that
 * probe fails or is too slow. Strategies that need a plan ask the plan service, and race and auto
 * fall back to direct when the plan cannot be had. Results start from baseResult, failures go
 * through setFailure, and Done is reported only for successful transfers.
 */
#include "downloadcmd/runner.h"

namespace tw::downloadcmd {

Context runContext(const Context& parent, const Options& opts) {
  // A timeout of zero or less adds no deadline, and the parent is used as it is.
  if (opts.timeout > Duration::zero())
    return parent.withTimeout(std::chrono::duration_cast<Clock::duration>(opts.timeout));
  return parent;
}

namespace {

Result baseResult(const Options& opts) {
  Result r;
  r.url = opts.url;
  r.mode = opts.mode;
  return r;
}

void setFailure(Result& r, const Error& err) {
  r.status = statusFailed;
  r.errorKind = classifyError(err);
  r.error = err.text();
}

bool meetsAutoSpeed(const Options& opts, const Attempt& attempt) {
  // An autoDirectMinSpeed of 0 accepts any error-free probe; with 1000000, a probe at 800000 bytes
  // per second fails.
  return attempt.error.empty() && (opts.autoDirectMinSpeed == 0 || attempt.speedBPS >= opts.autoDirectMinSpeed);
}

// The common end of the transfers of one candidate.
Result transferResultFor(const Options& opts, const transferResult& t, const std::string& strategy,
                         const std::string& selected, Clock::time_point start, Reporter& reporter,
                         const std::optional<PlanResponse>& plan) {
  Result r = baseResult(opts);
  r.strategy = strategy;
  r.selected = selected;
  r.outputPath = t.outputPath;
  r.outputKind = t.outputKind;
  r.bytes = t.outcome.attempt.bytes;
  r.durationMS = wholeMillis(Clock::now() - start);
  r.speedBPS = speedOf(r.bytes, r.durationMS);
  r.attempts = t.attempts;
  r.plan = plan;
  if (t.err) {
    setFailure(r, t.err);
    return r;
  }
  r.status = statusOK;
  // On success the last attempt is the one that produced the output, and only then is Done
  // reported.
  if (!r.attempts.empty()) r.attempts.back().selected = true;
  reporter.Done(r);
  return r;
}

}  // namespace

namespace {

Result runStrategy(const Context& ctx, Options opts, destination& dest, Reporter& reporter) {
  // Probe mode returns without asking for a plan or transferring anything.
  if (opts.mode == modeProbe) {
    Result r = baseResult(opts);
    r.status = statusOK;
    r.strategy = "probe";
    return r;
  }
  if (opts.mode == modeDirect) return runDirect(ctx, std::move(opts), dest, reporter);
  if (opts.mode == modeAccelerated) return runAccelerated(ctx, std::move(opts), dest, reporter);
  if (opts.mode == modeRace || opts.mode == modeAuto) return runRaceOrAuto(ctx, std::move(opts), dest, reporter);
  // An unknown mode fails without an error kind.
  Result r = baseResult(opts);
  r.status = statusFailed;
  r.error = "download implementation is not available yet";
  return r;
}

}  // namespace

Result Runner::Run(const Context& ctx, Options opts, Writer& out, Writer& err) const {
  // The reporter's lines wait under the run's deadline too, as the body does.
  ContextWriter lines(err, runContext(ctx, opts));
  Reporter reporter = NewReporter(opts, &lines);
  destination dest(opts, out, err);
  Result r = runStrategy(ctx, std::move(opts), dest, reporter);
  // Read after the strategy, because only the destination knows where the output went.
  r.outputIntoErrorStream = dest.intoErrorStream();
  return r;
}

Result runDirect(const Context& parent, Options opts, destination& dest, Reporter& reporter) {
  Context ctx = runContext(parent, opts);
  auto start = Clock::now();
  Candidate origin{candidateOrigin, opts.url};
  transferResult t = writeCandidateToDestination(ctx, opts, origin, dest, reporter);
  return transferResultFor(opts, t, "direct", candidateOrigin, start, reporter, std::nullopt);
}

Result runPlannedCandidate(const Context& ctx, Options opts, destination& dest, Reporter& reporter,
                           const std::optional<PlanResponse>& plan, const Candidate& candidate,
                           const std::string& strategy) {
  // No runContext here: the caller's context already carries the run's deadline.
  auto start = Clock::now();
  transferResult t = writeCandidateToDestination(ctx, opts, candidate, dest, reporter);
  return transferResultFor(opts, t, strategy, candidate.type, start, reporter, plan);
}

Result runAccelerated(const Context& parent, Options opts, destination& dest, Reporter& reporter) {
  Context ctx = runContext(parent, opts);
  TarnwickClient client = NewTarnwickClient(opts.adminURL, opts.connectTimeout);
  Error planErr;
  std::optional<PlanResponse> plan = client.Plan(ctx, opts.url, &planErr);
  Result r = baseResult(opts);
  r.strategy = "accelerated";
  // An unreachable or unready plan service is reported as a state of the service rather than a
  // failure of the URL, and points to starting it.
  if (planErr) {
    r.status = statusServiceNotReady;
    r.nextAction = "start_tarnwick_service";
    r.errorKind = "service_not_ready";
    r.error = planErr.text();
    return r;
  }
  r.plan = plan;
  if (!plan->ready) {
    r.status = statusServiceNotReady;
    r.nextAction = "start_tarnwick_service";
    r.errorKind = "service_not_ready";
    r.error = "tarnwick service is not ready";
    return r;
  }
  reporter.Plan(plan);
  auto proxy = findPlanCandidate(plan, candidateAdminProxy);
  // Acceleration needs both support for the URL and an admin_proxy candidate.
  if (!plan->supported || !proxy) {
    r.status = statusFailed;
    r.errorKind = "unsupported";
    r.error = "url is not supported by skeinroute acceleration";
    return r;
  }
  auto url = client.AbsoluteCandidateURL(*proxy);
  if (!url) {
    setFailure(r, url.error());
    return r;
  }
  return runPlannedCandidate(ctx, std::move(opts), dest, reporter, plan, Candidate{proxy->type, *url}, "accelerated");
}

Expected<std::vector<Candidate>> raceCandidatesFromPlan(const TarnwickClient& client, const std::string& rawURL,
                                                        const std::optional<PlanResponse>& plan) {
  auto origin = findPlanCandidate(plan, candidateOrigin);
  auto proxy = findPlanCandidate(plan, candidateAdminProxy);
  // Without an admin_proxy there is nothing to race. A missing origin candidate falls back to the
  // raw URL.
  if (!proxy) return newError("plan has no admin_proxy candidate");
  auto proxyURL = client.AbsoluteCandidateURL(*proxy);
  if (!proxyURL) return proxyURL.error();
  // Origin comes first, because runAdaptiveAuto probes candidates.front() alone.
  return std::vector<Candidate>{Candidate{candidateOrigin, origin ? origin->url : rawURL},
                                Candidate{candidateAdminProxy, *proxyURL}};
}

// The plan request, the probe, the race and every fallback of one run share
// its context, and so its single deadline; the one a fallback's runDirect
// adds never ends later.
Result runRaceOrAuto(const Context& parent, Options opts, destination& dest, Reporter& reporter) {
  Context ctx = runContext(parent, opts);
  TarnwickClient client = NewTarnwickClient(opts.adminURL, opts.connectTimeout);
  Error planErr;
  std::optional<PlanResponse> plan = client.Plan(ctx, opts.url, &planErr);
  if (planErr) {
    // Without a plan the run goes direct but keeps the fallback reason and next action. The error
    // fields are cleared on success so that the result does not read as failed.
    reporter.Fallback("tarnwick_plan_unavailable", planErr.text());
    Result r = runDirect(ctx, opts, dest, reporter);
    r.strategy = "direct_fallback";
    r.fallback = "tarnwick_plan_unavailable: " + planErr.text();
    r.nextAction = "start_tarnwick_service";
    if (r.status == statusOK) {
      r.errorKind.clear();
      r.error.clear();
    }
    return r;
  }
  reporter.Plan(plan);
  // When the URL is unsupported or the service is not ready, the run goes plain direct and keeps
  // the plan for the result.
  if (!plan->supported || !plan->ready) {
    Result r = runDirect(ctx, opts, dest, reporter);
    r.strategy = "direct";
    r.plan = plan;
    return r;
  }
  auto candidates = raceCandidatesFromPlan(client, opts.url, plan);
  if (!candidates) {
    Result r = baseResult(opts);
    r.strategy = "race";
    r.plan = plan;
    setFailure(r, candidates.error());
    return r;
  }
  if (opts.mode == modeAuto) return runAdaptiveAuto(ctx, std::move(opts), dest, reporter, plan, *candidates);

  auto start = Clock::now();
  Error raceErr;
  // raceDownload fills url and mode only on success, so they are set here for both outcomes, and
  // its duration is replaced by one measured from this start.
  Result r = raceDownload(ctx, opts, *candidates, dest, reporter, &raceErr);
  r.url = opts.url;
  r.mode = opts.mode;
  r.plan = plan;
  r.durationMS = wholeMillis(Clock::now() - start);
  if (raceErr) {
    setFailure(r, raceErr);
    return r;
  }
  reporter.Done(r);
  r.status = statusOK;
  r.strategy = "race";
  return r;
}

directProbe probeDirectCandidate(const Context& ctx, const Options& opts, const Candidate& candidate,
                                 Reporter& reporter) {
  // A queue of its own, so this one-probe race shares nothing with a later full race.
  auto ready = std::make_shared<readyQueue>();
  directProbe result;
  auto started = startRaceProbe(ctx, opts, candidate, ready);
  if (!started) {
    result.err = started.error();
    return result;
  }
  std::vector<std::shared_ptr<raceProbe>> probes{std::move(*started)};
  // Every way out settles the probe (its hand-over taken, or cancelled), so
  // its thread ends promptly; it is not cancelled here, because a taken
  // hand-over's body still runs on the probe's context.
  probeThreadsJoin join(probes, false);
  const auto& probe = probes.front();
  // With one probe, the choice returns it once it is ready without error, or as the best snapshot
  // at the probe timeout.
  raceChoice choice = chooseRaceWinner(ctx, opts, probes, *ready);
  reporter.RaceProbe(choice.attempts);
  if (!choice.attempts.empty()) result.attempt = choice.attempts.front();
  if (choice.err) {
    probe->cancel();
    result.err = choice.err;
    return result;
  }
  if (choice.winner != probe) {
    probe->cancel();
    result.err = newError("direct probe winner mismatch");
    return result;
  }
  // Fast enough: the probe is selected and its hand-over taken, so the body continues on the
  // probe's open stream.
  if (meetsAutoSpeed(opts, result.attempt)) {
    probe->setVerdict(true);
    auto handoff = probe->awaitHandoff(ctx);
    if (handoff) result.handoff = std::move(*handoff);
    else result.err = handoff.error();
    return result;
  }
  // Too slow: there is no hand-over and no error, which the caller takes as a reason to race
  // instead.
  probe->setVerdict(false);
  probe->cancel();
  return result;
}

Result runAdaptiveAuto(const Context& ctx, Options opts, destination& dest, Reporter& reporter,
                       const std::optional<PlanResponse>& plan, const std::vector<Candidate>& candidates) {
  if (candidates.empty()) {
    Result r = baseResult(opts);
    r.status = statusFailed;
    r.strategy = "adaptive_race";
    r.plan = plan;
    r.errorKind = "unknown";
    r.error = "no race candidates";
    return r;
  }
  const Candidate& first = candidates.front();
  directProbe probe = probeDirectCandidate(ctx, opts, first, reporter);
  // The direct path needs three things: no error, a hand-over, and a passed speed test on the same
  // attempt.
  if (!probe.err && probe.handoff && meetsAutoSpeed(opts, probe.attempt)) {
    struct closeBody {
      std::shared_ptr<probeStream> body;
      ~closeBody() {
        if (body) body->close();
      }
    } closer{probe.handoff->body};
    reporter.Selected(first.type);
    auto start = Clock::now();
    handoffWrite written = writeRaceHandoff(ctx, opts, dest, *probe.handoff, reporter, start);
    if (closer.body) closer.body->close();
    Result r = baseResult(opts);
    r.strategy = "adaptive_direct";
    r.selected = first.type;
    r.outputPath = written.outputPath;
    r.outputKind = written.outputKind;
    r.bytes = written.bytes;
    // Here the duration counts only the write after the probe, whereas the race counts from before
    // its probes started.
    r.durationMS = wholeMillis(Clock::now() - start);
    r.speedBPS = speedOf(r.bytes, r.durationMS);
    r.plan = plan;
    Attempt attempt = probe.attempt;
    attempt.selected = true;
    // The attempt keeps the probe's speed but counts the bytes actually written.
    attempt.bytes = written.bytes;
    r.attempts = {attempt};
    if (written.err) {
      setFailure(r, written.err);
      return r;
    }
    r.status = statusOK;
    reporter.Done(r);
    return r;
  }

  // The reason is direct_probe_slow even when the probe failed outright; the message tells which.
  std::string message = probe.err ? probe.err.text() : "direct probe did not meet auto speed threshold";
  reporter.Fallback("direct_probe_slow", message);
  auto start = Clock::now();
  Error raceErr;
  // The race probes the origin again with a new request, alongside the proxy.
  Result r = raceDownload(ctx, opts, candidates, dest, reporter, &raceErr);
  r.url = opts.url;
  r.mode = opts.mode;
  r.plan = plan;
  r.strategy = "adaptive_race";
  r.durationMS = wholeMillis(Clock::now() - start);
  if (!raceErr) return r;
  // Bytes already with the output's reader (standard output, a FIFO, a
  // device) cannot be taken back: the whole body after them would be
  // read as one.
  if (dest.writtenForGood()) {
    setFailure(r, raceErr);
    return r;
  }
  // Otherwise the output can still be rewritten, so a plain direct download is tried last.
  Result direct = runDirect(ctx, opts, dest, reporter);
  direct.strategy = "direct_fallback";
  direct.fallback = "adaptive_race_failed: " + raceErr.text();
  direct.plan = plan;
  return direct;
}

}  // namespace tw::downloadcmd
