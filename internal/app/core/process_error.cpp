/*
 * Runs child tools so that in JSON mode their standard error is captured and folded into the
 * returned error. Both entry points share one helper.
 */
#include "app/core/process_error.h"

#include "app/core/output.h"
#include "platform/strings.h"

namespace tw {

Error foldChildErrorOutput(const std::string& captured, Error err) {
  if (!err || captured.empty()) return err;
  return makeWrappedError(trimSpace(captured) + ": " + err.text(), err);
}

namespace {

Error runCapturingErrors(const Context& ctx, proc::Command cmd, std::string* out) {
  bool json = cliJSONMode;
  if (out) cmd.out.mode = proc::Output::Mode::Capture;
  // Any standard error setting the caller put in cmd is reset, so the child inherits the process's
  // stream unless JSON mode captures it.
  cmd.err = proc::Output{};
  if (json) cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  Error err = proc::run(ctx, cmd, &result);
  if (out) *out = std::move(result.out);
  if (!json) return err;
  return foldChildErrorOutput(result.err, err);
}

}  // namespace

Error runToolProcess(const Context& ctx, proc::Command cmd) { return runCapturingErrors(ctx, std::move(cmd), nullptr); }

Error toolProcessOutput(const Context& ctx, proc::Command cmd, std::string* out) {
  std::string sink;
  // A null out still captures standard output, into a string that is then dropped.
  return runCapturingErrors(ctx, std::move(cmd), out ? out : &sink);
}

}  // namespace tw
