/*
 * Turns the words after the command name into validated Options through a flag set bound to them,
 * hands those to Runner, and maps the Result's status to an exit code. Argument errors stop before
 * any download and return 1, with the error and the usage on the error writer. After the run,
 * either the JSON result document goes to standard output or a single escaped human line goes to
 * the error writer, both through writers bound to the run's deadline.
 */
#include "downloadcmd/cli.h"

#include "downloadcmd/reporter.h"
#include "downloadcmd/runner.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw::downloadcmd {

// Exact, case-sensitive comparison; ParseOptions trims spaces first, so " race " passes but "Race"
// does not.
bool validMode(const std::string& mode) {
  return mode == modeProbe || mode == modeDirect || mode == modeAccelerated || mode == modeRace || mode == modeAuto;
}

bool validProgressMode(const std::string& mode) {
  return mode == "auto" || mode == "bar" || mode == "plain" || mode == "none";
}

bool validEventsMode(const std::string& mode) { return mode == "none" || mode == "ndjson"; }

// Every flag writes straight into `opts`, with defaults taken from DefaultOptions(); output goes
// to the discard writer, so a parse error comes back as an Error and is printed by the caller. "q"
// and "quiet" both set opts.quiet.
std::unique_ptr<FlagSet> newCLIFlagSet(Options& opts) {
  Options d = DefaultOptions();
  auto fs = std::make_unique<FlagSet>("download");
  fs->setOutput(&discardWriter());
  fs->boolVar(&opts.json, "json", false, "write machine-readable JSON result");
  fs->boolVar(&opts.quiet, "q", false, "quiet mode");
  fs->boolVar(&opts.quiet, "quiet", false, "quiet mode");
  fs->stringVar(&opts.mode, "mode", d.mode, "download mode: auto, direct, accelerated, race, probe");
  fs->stringVar(&opts.outputPath, "O", "", "write document to FILE; use - for stdout");
  fs->stringVar(&opts.adminURL, "admin-url", d.adminURL, "Tarnwick admin base URL");
  fs->boolVar(&opts.allowStart, "allow-start", false, "allow this command to start Tarnwick when supported");
  fs->durationVar(&opts.timeout, "timeout", d.timeout, "overall download timeout; 0 disables it");
  fs->durationVar(&opts.connectTimeout, "connect-timeout", d.connectTimeout, "TCP connect timeout");
  fs->durationVar(&opts.readTimeout, "read-timeout", d.readTimeout, "per-read idle timeout");
  fs->int64Var(&opts.lowSpeedLimit, "low-speed-limit", d.lowSpeedLimit,
               "minimum bytes per second before low-speed abort");
  fs->durationVar(&opts.lowSpeedTime, "low-speed-time", d.lowSpeedTime, "low-speed observation window");
  fs->int64Var(&opts.probeSize, "probe-size", d.probeSize, "race probe byte target");
  fs->durationVar(&opts.probeTimeout, "probe-timeout", d.probeTimeout, "race probe time limit");
  fs->int64Var(&opts.autoDirectMinSpeed, "auto-direct-min-speed", d.autoDirectMinSpeed,
               "minimum direct probe bytes per second for auto mode");
  fs->intVar(&opts.retry, "retry", d.retry, "retry count per selected download");
  fs->stringVar(&opts.progress, "progress", d.progress, "progress mode: auto, bar, plain, none");
  fs->stringVar(&opts.events, "events", d.events, "event stream mode: none, ndjson");
  fs->durationVar(&opts.interval, "interval", d.interval, "progress/event interval");
  return fs;
}

// Flags must bind to some Options, so a throwaway one is made; only the declarations are kept.
std::vector<FlagSet::Flag> CLIFlagSet() {
  Options opts = DefaultOptions();
  auto fs = newCLIFlagSet(opts);
  return fs->declared();
}

Error validateHTTPURL(const std::string& raw) {
  auto u = net::parseURL(raw);
  // "http://:80/" names a port but no host.
  if (!u || u->hostname().empty()) return errorf("invalid URL %q", net::redactedURL(raw));
  if (u->scheme != "http" && u->scheme != "https") return errorf("unsupported URL scheme %q", u->scheme);
  return Error();
}

// Checks run in order and the first failure is returned: flags, the three mode words, "-O -", the
// single URL, the admin URL, then numeric ranges.
Expected<Options> ParseOptions(const std::vector<std::string>& args) {
  Options opts = DefaultOptions();
  auto fs = newCLIFlagSet(opts);
  if (Error err = fs->parse(args)) return err;
  opts.mode = trimSpace(opts.mode);
  if (!validMode(opts.mode)) return errorf("invalid mode %q", opts.mode);
  opts.progress = trimSpace(opts.progress);
  if (!validProgressMode(opts.progress)) return errorf("invalid progress mode %q", opts.progress);
  opts.events = trimSpace(opts.events);
  if (!validEventsMode(opts.events)) return errorf("invalid events mode %q", opts.events);
  // "-" becomes outputStdout with an empty path; this has to come before the --json check below,
  // which reads outputStdout.
  if (opts.outputPath == "-") {
    opts.outputStdout = true;
    opts.outputPath.clear();
  }
  if (opts.outputStdout && opts.json) return newError("--json cannot be used with -O -");
  const auto& positional = fs->args();
  // Zero URLs and two URLs are both refused; "a b" gives "expected exactly one URL, got 2".
  if (positional.size() != 1) return errorf("expected exactly one URL, got %d", positional.size());
  opts.url = trimSpace(positional[0]);
  if (Error err = validateHTTPURL(opts.url)) return err;
  // An admin URL given that does not parse is refused now: the plan request
  // could only fail on it, and would read as a service that is not ready.
  if (fs->isSet("admin-url")) {
    // Only an admin URL given on the command line is parsed here; the default is left to the plan
    // request.
    if (auto admin = net::parseURL(trimSpace(opts.adminURL)); !admin) return admin.error();
  }
  // --timeout and the low-speed flags are not range-checked here, so a zero timeout passes.
  if (opts.probeSize <= 0) return newError("probe-size must be positive");
  if (opts.probeTimeout <= Duration::zero()) return newError("probe-timeout must be positive");
  if (opts.connectTimeout <= Duration::zero()) return newError("connect-timeout must be positive");
  if (opts.readTimeout <= Duration::zero()) return newError("read-timeout must be positive");
  if (opts.autoDirectMinSpeed < 0) return newError("auto-direct-min-speed must be non-negative");
  if (opts.retry < 0) return newError("retry must be non-negative");
  if (opts.interval <= Duration::zero()) return newError("interval must be positive");
  return opts;
}

Error writeUsage(Writer& w, const std::string& commandName) {
  std::string text = format("Usage: %s [options] URL\n", commandName);
  text +=
      "  -O FILE                 write document to FILE; use - for stdout\n"
      "  --mode MODE             auto, direct, accelerated, race, probe\n"
      "  --json                  write machine-readable JSON result\n"
      "  --admin-url URL          Tarnwick admin base URL\n"
      "  --probe-size BYTES       race probe byte target\n"
      "  --probe-timeout DURATION race probe time limit\n"
      "  --auto-direct-min-speed BPS minimum direct speed before using acceleration in auto mode\n"
      "  --progress MODE          auto, bar, plain, none\n"
      "  --events MODE            none, ndjson\n"
      "  --interval DURATION      progress/event interval\n";
  return w.write(text);
}

// The line's texts come from outside (the service's and the origin's
// errors, the plan's names, the file name taken from the URL): the line is
// written escaped as a whole.
Error writeHumanResult(Writer& w, const Result& res) {
  // Each field is added only when it holds something, so a zero-byte download prints no size and
  // no average.
  if (res.status == statusOK) {
    std::string line = "download ok:";
    if (!res.strategy.empty()) line += " strategy=" + res.strategy;
    if (!res.selected.empty()) line += " selected=" + res.selected;
    if (res.bytes > 0) line += " size=" + formatBytes(res.bytes);
    if (res.speedBPS > 0) line += " avg=" + formatBytes(res.speedBPS) + "/s";
    if (!res.outputPath.empty()) line += " output=" + res.outputPath;
    // Nothing was saved under that name: the body went into what stands there.
    if (!res.outputPath.empty() && !res.outputKind.empty()) line += " (written in place into a " + res.outputKind + ")";
    return w.write(terminalLine(line) + "\n");
  }
  if (!res.error.empty()) return w.write(terminalLine(format("download %s: %s", res.status, res.error)) + "\n");
  return w.write(format("download %s\n", res.status));
}

namespace {

// Any status other than ok and service-not-ready, an unknown string included, maps to 40.
int exitCodeForStatus(const std::string& status) {
  if (status == statusOK) return 0;
  if (status == statusServiceNotReady) return 30;
  return 40;
}

}  // namespace

// Runs under a background context, so nothing outside cancels it, and the Result is not handed
// back.
int RunCLIWithCommandName(const std::vector<std::string>& args, Writer& out, Writer& err,
                          const std::string& commandName) {
  return RunCLIWithCommandName(Context::background(), args, out, err, commandName);
}

int RunCLIWithCommandName(const Context& ctx, const std::vector<std::string>& args, Writer& out, Writer& err,
                          const std::string& commandName, Result* result) {
  std::string name = trimSpace(commandName);
  // A blank or all-space name falls back to this default in the usage and in error lines.
  if (name.empty()) name = "tarnwick download";
  // Help is recognised only as the first word; a later "-h" goes to the flag parser. No words at
  // all prints the usage and exits 0.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    if (Error writeErr = writeUsage(out, name)) {
      (void)err.write(terminalLine(format("%s: %v", name, writeErr)) + "\n");
      return 1;
    }
    return 0;
  }
  // Writes to `err` are diagnostics: when they fail there is nowhere left to
  // say so, and the outcome stays the one the exit code gives.
  auto opts = ParseOptions(args);
  // A parse failure is reported as one escaped line, then the full usage, both on `err`, and exits
  // 1 without running anything.
  if (!opts) {
    (void)err.write(terminalLine(format("%s: %v", name, opts.error())) + "\n");
    (void)writeUsage(err, name);
    return 1;
  }
  // The result is written under the run's deadline, as the body was: a
  // reader that stalls holds the command no longer than --timeout.
  const Context limit = runContext(ctx, *opts);
  ContextWriter resultOut(out, limit), resultErr(err, limit);
  // The result is copied out before any result is written, so the caller gets it even when that
  // write fails.
  Result res = Runner().Run(ctx, *opts, out, err);
  if (result) *result = res;
  int code = exitCodeForStatus(res.status);
  if (opts->json) {
    // The result document is the command's output: a download whose result
    // cannot be delivered has failed, like one whose body cannot be written.
    if (Error writeErr = resultOut.write(encodeResult(res))) {
      (void)resultErr.write(terminalLine(format("download %s: %v", statusFailed, writeErr)) + "\n");
      // A run that succeeded but whose JSON cannot be written exits as failed (40); a run that
      // already failed keeps its own code.
      return code == 0 ? exitCodeForStatus(statusFailed) : code;
    }
  } else if (!opts->quiet && !(code != 0 && ctx.done())) {
    (void)writeHumanResult(resultErr, res);
  }
  // Reached after the JSON was written or the human line was tried; a failed human-line write
  // leaves the code unchanged.
  return code;
}

}  // namespace tw::downloadcmd
