// The command line: usage, the argument errors in their check order, probe
// mode, and the options the WinGet workflow passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "download_support.h"
#include "downloadcmd/cli.h"
#include "platform/process.h"
#include "test_server.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// This is the exact usage text. It goes to standard output with exit 0 on request, and to standard
// error after each argument error.
const char* kUsage =
    "Usage: tw-cli download [options] URL\n"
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

TEST(DownloadCLI, UsageOnRequest) {
  // No arguments, -h, --help, and --help followed by a word all count as a request for usage.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"--help", "x"}}) {
    DownloadRun run = runDownload(args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
  }
  BufferWriter out, err;
  // A command name of blanks alone falls back to "tarnwick download" in the usage line.
  EXPECT_EQ(downloadcmd::RunCLIWithCommandName({}, out, err, "  "), 0);
  EXPECT_TRUE(out.str().starts_with("Usage: tarnwick download [options] URL\n"));
}

TEST(DownloadCLI, ArgumentErrors) {
  const std::string url = "http://127.0.0.1:9/file";
  // Flag-parsing errors come first, then the checks on parsed values in the order they fire. Rows
  // that hold two faults show which one is reported: with --mode AUTO and --progress x, the mode
  // wins. Modes are case-sensitive, and durations need a unit, so --timeout 5 fails to parse.
  // --admin-url is trimmed before parsing, as the quoted URL without its blanks shows.
  struct Case {
    // Parsing stops at the first word that is not a flag. So in {"word", "--probe-size", "0"} all
    // three words count as URLs and the count check fires. In the reverse order the flag is
    // parsed, and the URL check runs before probe-size's own check.
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-help"}, "flag: help requested"},
      {{"--json", "-h", url}, "flag: help requested"},
      {{"--h", url}, "flag: help requested"},
      {{"--bogus", url}, "flag provided but not defined: -bogus"},
      {{"--mode"}, "flag needs an argument: -mode"},
      {{"--retry", "x", url}, "invalid value \"x\" for flag -retry: parse error"},
      {{"--retry", "99999999999", url}, "invalid value \"99999999999\" for flag -retry: value out of range"},
      {{"--timeout", "5", url}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"--json=maybe", url}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---json", url}, "bad flag syntax: ---json"},
      // The checks after parsing, in their order.
      {{"--mode", "AUTO", "--progress", "x", url}, "invalid mode \"AUTO\""},
      {{"--progress", "fancy", "--events", "x", url}, "invalid progress mode \"fancy\""},
      {{"--events", "json", "-O", "-", "--json", url}, "invalid events mode \"json\""},
      {{"-O", "-", "--json"}, "--json cannot be used with -O -"},
      {{"--json"}, "expected exactly one URL, got 0"},
      {{url, "--json"}, "expected exactly one URL, got 2"},
      {{"word", "--probe-size", "0"}, "expected exactly one URL, got 3"},
      {{"--probe-size", "0", "word"}, "invalid URL \"word\""},
      {{"ftp://127.0.0.1/x"}, "unsupported URL scheme \"ftp\""},
      {{"http:///nohost"}, "invalid URL \"http:///nohost\""},
      {{"http://:80/x"}, "invalid URL \"http://:80/x\""},
      // URLs libcurl would refuse on every attempt.
      {{"http://127.0.0.1:70000/x"}, "invalid URL \"http://127.0.0.1:70000/x\""},
      {{"http://127.0.0.1:5003http:/x"}, "invalid URL \"http://127.0.0.1:5003http:/x\""},
      {{"http://[test.com]/x"}, "invalid URL \"http://[test.com]/x\""},
      {{"http://[192.168.0.1]/x"}, "invalid URL \"http://[192.168.0.1]/x\""},
      {{"http://example.com[::1/x"}, "invalid URL \"http://example.com[::1/x\""},
      {{"--admin-url", " http://[test.com]:5003/ ", "--probe-size", "0", url},
       "parse \"http://[test.com]:5003/\": invalid IPv6 host"},
      {{"--admin-url", "http://127.0.0.1:70000", url}, "parse \"http://127.0.0.1:70000\": invalid port \":70000\" after host"},
      {{"--probe-size", "0", "--retry", "-1", url}, "probe-size must be positive"},
      {{"--probe-timeout", "0s", url}, "probe-timeout must be positive"},
      {{"--connect-timeout", "0", url}, "connect-timeout must be positive"},
      {{"--read-timeout", "-1s", url}, "read-timeout must be positive"},
      {{"--auto-direct-min-speed", "-1", url}, "auto-direct-min-speed must be non-negative"},
      {{"--retry", "-1", url}, "retry must be non-negative"},
      {{"--interval", "0s", url}, "interval must be positive"},
  };
  for (const auto& c : cases) {
    DownloadRun run = runDownload(c.args);
    EXPECT_EQ(run.code, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    // Every argument error exits 1 with nothing on standard output. Standard error gets "tw-cli
    // download: ", the message, a newline and the full usage.
    EXPECT_EQ(run.err, "tw-cli download: " + c.message + "\n" + kUsage);
  }
}

// Probe mode checks its arguments and reports, but sends no request to the origin.
TEST(DownloadCLI, ProbeModeFetchesNothing) {
  TestServer origin;
  origin.route("/file", serveBody("data"));
  // Values that have no check of their own are accepted.
  DownloadRun run = runDownload({"--mode", " probe ", "--json", "--timeout=-5s", "--low-speed-limit", "0",
                                 "--low-speed-time=0s", "--admin-url", "", "--allow-start", "--", origin.url("/file")});
  EXPECT_EQ(run.code, 0);
  // The JSON result is one line with status, url, mode and strategy, and the mode is shown without
  // the blanks it was given with.
  EXPECT_EQ(run.out, "{\"status\":\"ok\",\"url\":\"" + origin.url("/file") +
                         "\",\"mode\":\"probe\",\"strategy\":\"probe\"}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(origin.requests().size(), 0u);

  DownloadRun human = runDownload({"--mode=probe", origin.url("/file")});
  EXPECT_EQ(human.code, 0);
  // Without --json the result is a human line on standard error, and -q silences it.
  EXPECT_EQ(human.err, "download ok: strategy=probe\n");
  EXPECT_EQ(runDownload({"-q", "--mode=probe", origin.url("/file")}).err, "");
}

// These are the options the WinGet workflow passes: --allow-start=false clears the flag, and
// --timeout=300s parses to 300 seconds.
TEST(DownloadCLI, WinGetArguments) {
  auto opts = downloadcmd::ParseOptions(
      {"--allow-start=false", "--mode=auto", "--json", "--timeout=300s", "-O", "/tmp/x/file.msi", "https://example.test/f"});
  ASSERT_TRUE(opts) << opts.error().text();
  EXPECT_EQ(opts->mode, "auto");
  EXPECT_TRUE(opts->json);
  EXPECT_FALSE(opts->allowStart);
  EXPECT_EQ(opts->timeout, 300s);
  EXPECT_EQ(opts->outputPath, "/tmp/x/file.msi");
  EXPECT_FALSE(opts->outputStdout);
  EXPECT_EQ(opts->url, "https://example.test/f");

  // The mode is trimmed, "-O -" sets outputStdout and leaves outputPath empty, and a single-dash
  // long flag such as -quiet is accepted.
  auto race = downloadcmd::ParseOptions({"--mode", "  race ", "-O", "-", "-quiet", "https://example.test/f"});
  ASSERT_TRUE(race);
  EXPECT_EQ(race->mode, "race");
  EXPECT_TRUE(race->outputStdout);
  EXPECT_EQ(race->outputPath, "");
  EXPECT_TRUE(race->quiet);
}

TEST(DownloadCLI, FlagsForTheCatalog) {
  // The flags come in registration order with their defaults as strings, and the indices used
  // below follow that order: flags[3] is mode and flags[7] is timeout.
  auto flags = downloadcmd::CLIFlagSet();
  std::vector<std::string> names, defaults;
  for (const auto& f : flags) {
    names.push_back(f.name);
    defaults.push_back(f.defValue);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"json", "q", "quiet", "mode", "O", "admin-url", "allow-start", "timeout",
                                             "connect-timeout", "read-timeout", "low-speed-limit", "low-speed-time",
                                             "probe-size", "probe-timeout", "auto-direct-min-speed", "retry",
                                             "progress", "events", "interval"}));
  // Durations default to text such as "0s" and "5s", and the admin URL's default comes from
  // defaultAdminURL.
  EXPECT_EQ(defaults, (std::vector<std::string>{"false", "false", "false", "auto", "", downloadcmd::defaultAdminURL(),
                                                "false", "0s", "5s", "30s", "16384", "10s", "1048576", "30s", "524288",
                                                "2", "auto", "none", "1s"}));
  EXPECT_EQ(flags[3].usage, "download mode: auto, direct, accelerated, race, probe");
  EXPECT_EQ(flags[7].kind, FlagSet::Kind::Duration);
}

// writeHumanResult returns an empty Error on success, and each call appends one line to the same
// writer.
TEST(DownloadCLI, HumanResultLine) {
  BufferWriter w;
  downloadcmd::Result ok;
  ok.status = "ok";
  ok.strategy = "direct";
  ok.selected = "origin";
  // 3,145,728 bytes are 3 × 1,048,576 and print as 3.0MB, and a speed of 1,048,576 B/s prints as
  // 1.0MB/s.
  ok.bytes = 3145728;
  ok.speedBPS = 1048576;
  ok.outputPath = "out/file.bin";
  EXPECT_FALSE(downloadcmd::writeHumanResult(w, ok));
  downloadcmd::Result failed;
  failed.status = "failed";
  failed.error = "unexpected HTTP status 404 Not Found";
  EXPECT_FALSE(downloadcmd::writeHumanResult(w, failed));
  // An error that holds an escape sequence is printed with its control bytes spelled out, ESC as
  // \x1b and BEL as \a.
  failed.error = "plan request failed: \x1b]0;owned\a";
  EXPECT_FALSE(downloadcmd::writeHumanResult(w, failed));
  failed.error.clear();
  // A status with no error prints as the only word after "download".
  failed.status = "service_not_ready";
  EXPECT_FALSE(downloadcmd::writeHumanResult(w, failed));
  ok.outputKind = "FIFO";  // nothing saved: the body went into what stands at the name
  EXPECT_FALSE(downloadcmd::writeHumanResult(w, ok));
  // With outputKind set, the ok line gains a note naming the kind of file written into.
  EXPECT_EQ(w.str(),
            "download ok: strategy=direct selected=origin size=3.0MB avg=1.0MB/s output=out/file.bin\n"
            "download failed: unexpected HTTP status 404 Not Found\n"
            "download failed: plan request failed: \\x1b]0;owned\\a\n"
            "download service_not_ready\n"
            "download ok: strategy=direct selected=origin size=3.0MB avg=1.0MB/s output=out/file.bin (written in "
            "place into a FIFO)\n");
}

// The built binary with its standard output on /dev/full: a result that
// cannot be delivered fails the command the way an unwritable body does.
TEST(DownloadCLI, UnwritableStandardOutputFailsTheCommand) {
  TestServer origin;
  origin.route("/file", serveBody("data"));
  auto dir = privateDir();
  // Every write to /dev/full fails with "no space left on device". Closer closes the descriptor
  // when the test ends.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{full};
  FdWriter fullOutput(full);
  struct Run {
    int code = 0;
    std::string err;
  };
  // Runs the built binary with "download" put first, no standard input, standard output into
  // /dev/full and standard error captured, all within 60 s. The code is 0 on success and -1 when
  // the error carries no exit code.
  auto run = [&](std::vector<std::string> args) {
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = std::move(args);
    cmd.args.insert(cmd.args.begin(), "download");
    cmd.input = proc::Command::Input::Null;
    cmd.out.mode = proc::Output::Mode::ToWriter;
    cmd.out.writer = &fullOutput;
    cmd.err.mode = proc::Output::Mode::Capture;
    proc::Result result;
    Error err = proc::run(Context::background().withTimeout(60s), cmd, &result);
    return Run{err ? findExitCode(err).value_or(-1) : 0, result.err};
  };
  const std::string noSpace = "download failed: write /dev/stdout: no space left on device";

  // The JSON result turns the frame's JSON mode on: the failure arrives as its error document.
  const std::string file = dir.path() + "/file";
  // The body reaches the file, as reading back "data" shows, yet the run exits 40 because its JSON
  // result could not be written.
  Run result = run({"--mode=direct", "--progress=none", "--json", "-O", file, origin.url("/file")});
  EXPECT_EQ(result.code, 40) << result.err;
  EXPECT_EQ(readFileOr(file), "data");
  // Standard error must hold a single JSON error document that parses whole.
  auto doc = json::parse(result.err);
  ASSERT_TRUE(doc) << result.err;
  EXPECT_EQ(doc->find("code")->asString(), "DOWNLOAD_FAILED");
  EXPECT_EQ(doc->find("message")->asString(), noSpace);

  // -q does not silence this failure, and the message still appears on standard error.
  Run quiet = run({"--mode=direct", "-q", "--json", "-O", file, origin.url("/file")});
  EXPECT_EQ(quiet.code, 40) << quiet.err;
  EXPECT_NE(quiet.err.find(noSpace), std::string::npos) << quiet.err;

  // With the body itself on standard output, the failure is the plain line.
  Run body = run({"--mode=direct", "--progress=none", "-O", "-", origin.url("/file")});
  EXPECT_EQ(body.code, 40);
  EXPECT_EQ(body.err, noSpace + "\n");

  // The frame answers the help request itself; the engine's own usage fails the same way.
  Run help = run({"--help"});
  // The frame's own failure exits 1 and is labelled OPERATION_FAILED rather than DOWNLOAD_FAILED.
  EXPECT_EQ(help.code, 1);
  EXPECT_EQ(help.err, "tw-cli: OPERATION_FAILED: write /dev/stdout: no space left on device\n");
  BufferWriter err;
  // Called in process with the /dev/full writer, the engine's usage write fails and names the
  // descriptor number instead of /dev/stdout.
  EXPECT_EQ(downloadcmd::RunCLIWithCommandName({"-h"}, fullOutput, err, "tw-cli download"), 1);
  EXPECT_EQ(err.str(), "tw-cli download: write fd " + std::to_string(full) + ": no space left on device\n");
}

}  // namespace
}  // namespace tw::test
