// The strategy runner: the engine's entry point. It decides how a URL is
// fetched (probe, direct, accelerated, race, auto), runs that strategy and
// describes the outcome in one Result; it never fails otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "downloadcmd/destination.h"
#include "downloadcmd/download.h"
#include "downloadcmd/plan_client.h"
#include "downloadcmd/race.h"
#include "downloadcmd/reporter.h"
#include "platform/io.h"

namespace tw::downloadcmd {

class Runner {
 public:
  // Runs under `ctx`, the caller's command (the run adds its Timeout
  // deadline, runContext). `out` receives the body when OutputStdout is set;
  // `err` the reporter's lines or events (a discarding writer for quiet
  // in-process callers). Every write to them waits under the run's deadline
  // as well as under the writer's own context.
  Result Run(const Context& ctx, Options opts, Writer& out, Writer& err) const;
};

// The context of a run: `parent` with the Timeout deadline when it is
// positive.
Context runContext(const Context& parent, const Options& opts);

// Each strategy derives its run's context from `parent`. Every strategy and
// fallback of one run writes into the run's one destination.
Result runDirect(const Context& parent, Options opts, destination& dest, Reporter& reporter);
Result runAccelerated(const Context& parent, Options opts, destination& dest, Reporter& reporter);
Result runRaceOrAuto(const Context& parent, Options opts, destination& dest, Reporter& reporter);
Result runAdaptiveAuto(const Context& ctx, Options opts, destination& dest, Reporter& reporter,
                       const std::optional<PlanResponse>& plan, const std::vector<Candidate>& candidates);
Result runPlannedCandidate(const Context& ctx, Options opts, destination& dest, Reporter& reporter,
                           const std::optional<PlanResponse>& plan, const Candidate& candidate,
                           const std::string& strategy);

struct directProbe {
  std::optional<probeHandoff> handoff;
  Attempt attempt;
  Error err;
};
directProbe probeDirectCandidate(const Context& ctx, const Options& opts, const Candidate& candidate,
                                 Reporter& reporter);

Expected<std::vector<Candidate>> raceCandidatesFromPlan(const TarnwickClient& client, const std::string& rawURL,
                                                        const std::optional<PlanResponse>& plan);

}  // namespace tw::downloadcmd
