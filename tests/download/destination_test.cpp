// The destination of a download as the built tw-cli meets it: every kind of
// output against the roads that would write a body twice, the names of
// descriptors, and a standard output that was closed when tw-cli started.
// tw-cli runs under a shell that gives it the redirections of each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>
#include <thread>

#include "download_support.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/unique_fd.h"
#include "support/cli_runner.h"
#include "test_server.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// Runs the built tw-cli's `download` (after the global --json with
// `globalJSON`) with `args` through a shell that applies `redirect` first;
// both streams captured, standard input from /dev/null or a pipe that
// `input` is written to.
ProcessRun downloadUnderShell(const std::string& redirect, const std::vector<std::string>& args,
                              std::optional<std::string> input = std::nullopt, bool globalJSON = false) {
  proc::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" \"$@\" " + redirect, TW_CLI_BINARY};
  if (globalJSON) cmd.args.push_back("--json");
  cmd.args.push_back("download");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.input = input ? proc::Command::Input::Data : proc::Command::Input::Null;
  if (input) cmd.inputData = std::move(*input);
  return runCaptured(std::move(cmd));
}

// Everything written into a FIFO while it runs, by a reader that stays open
// from before the download starts until it is told to stop: a writer that
// opened the FIFO a second time would find it still there.
class fifoReader {
 public:
  explicit fifoReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        (void)::poll(&p, 1, 20);
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) got_.append(buf, size_t(n));
        if (stop_.load()) return;
      }
    });
  }
  ~fifoReader() { (void)take(); }
  bool ok() const { return fd_ >= 0; }
  // Stops reading once nothing more is there, and gives what came.
  std::string take() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
      ::close(fd_);
    }
    return got_;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::string got_;
  std::thread thread_;
};

// A plan of the service at `admin` whose route is "/proxy/f" there and whose
// origin is `origin`.
void answerPlans(TestServer& admin, const std::string& origin) {
  admin.route("/api/skeinroute/plan", [origin](const HTTPRequest&, Conn& c) {
    c.respond(200, "OK",
              R"({"supported":true,"ready":true,"strategy":"race","candidates":[{"type":"origin","url":")" + origin +
                  R"("},{"type":"admin_proxy","url":"/proxy/f"}]})",
              {"Content-Type: application/json"});
  });
}

// Each kind of output against each road that writes the body again after
// part of it went out: a retry of the direct transfer after its answer broke
// off, and the automatic mode's fallback to the origin after the race's
// winner (the service's route) broke off. A file takes the partial copy back
// (it was only a temporary file) and ends whole; every other output keeps
// what reached its reader, so the run ends there as a failure, and the
// reader has exactly the bytes that were sent once.
TEST(DownloadDestination, WhatReachedAReaderIsNeverFollowedByAnotherTry) {
  const std::string body = testBytes(100000, 21);
  const std::size_t partial = 50000;
  enum Reader { File, Stdout, Fifo };
  struct Output {
    const char* name;
    std::string output;    // -O's value; "OUT" and "FIFO" stand for paths in the test's folder
    std::string redirect;  // the shell's, for tw-cli
    Reader reader;
    bool takesBack;
  } outputs[] = {
      {"a regular file", "OUT", "", File, true},
      {"standard output into a pipe", "-", "", Stdout, false},
      {"/dev/stdout into a file", "/dev/stdout", ">OUT", File, false},
      {"/dev/stdout into a pipe", "/dev/stdout", "", Stdout, false},
      {"a FIFO", "FIFO", "", Fifo, false},
      {"a descriptor handed over, into a pipe", "/dev/fd/5", "5>&1", Stdout, false},
  };
  struct Road {
    const char* name;
    bool automatic;
  } roads[] = {{"a retry after partial bytes", false}, {"the automatic fallback after a broken winner", true}};

  for (const Road& road : roads) {
    for (const Output& o : outputs) {
      SCOPED_TRACE(std::string(road.name) + ", " + o.name);
      auto dir = privateDir();
      const std::string out = dir.path() + "/out.bin", fifo = dir.path() + "/fifo";
      auto place = [&](std::string s) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"OUT", out}, {"FIFO", fifo}})
          if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
        return s;
      };
      // The direct road, and the automatic one's fallback, fetch "/f"; the
      // automatic road's probe and race fetch the plan's origin, "/planned".
      TestServer origin, admin;
      std::vector<std::string> args = {"--progress=none", "--probe-size=1000", "--low-speed-limit=0"};
      if (road.automatic) {
        // The probe is too slow for the threshold; in the race the origin
        // answers late, so the route wins and then breaks off.
        auto probed = std::make_shared<std::atomic<bool>>(false);
        origin.route("/planned", [&body, probed](const HTTPRequest&, Conn& c) {
          if (probed->exchange(true) && !c.sleepFor(3s)) return;
          c.respond(200, "OK", body);
        });
        origin.route("/f", serveBody(body));
        answerPlans(admin, origin.url("/planned"));
        admin.route("/proxy/f", serveTruncated(body, partial));
        args.insert(args.end(), {"--mode=auto", "--auto-direct-min-speed=999999999999999", "--admin-url",
                                 admin.url()});
      } else {
        auto cutOnce = std::make_shared<std::atomic<bool>>(false);
        Handler cut = serveTruncated(body, partial), whole = serveBody(body);
        origin.route("/f", [=](const HTTPRequest& r, Conn& c) { (cutOnce->exchange(true) ? whole : cut)(r, c); });
        args.push_back("--mode=direct");
      }
      args.insert(args.end(), {"-O", place(o.output), origin.url("/f")});
      std::optional<fifoReader> fifoRead;
      if (o.reader == Fifo) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fifoRead.emplace(fifo);
        ASSERT_TRUE(fifoRead->ok());
      }

      ProcessRun run = downloadUnderShell(place(o.redirect), args);
      std::string got = o.reader == File ? readFileOr(out) : o.reader == Fifo ? fifoRead->take() : run.out;
      if (o.takesBack) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(got == body) << got.size() << " bytes";
        EXPECT_EQ(origin.hits("/f"), road.automatic ? 1 : 2);
      } else {
        EXPECT_EQ(run.exitCode, 40) << run.err;
        EXPECT_TRUE(got == body.substr(0, partial)) << got.size() << " bytes";
        EXPECT_EQ(run.err, "download failed: unexpected EOF\n");
        EXPECT_EQ(origin.hits("/f"), road.automatic ? 0 : 1) << "fetched again";
      }
      EXPECT_EQ(synLeftovers(dir.path()), std::vector<std::string>{});
    }
  }
}

// A FIFO at the output name that has no reader yet is judged, then opened
// once a reader comes. When the name is swapped meanwhile, the open goes
// only to what was judged: a link to another FIFO (one that has a reader,
// so an open through it would go through at once) is refused, and that
// FIFO is never opened; a regular file is written as any file is, through
// a temporary file renamed over it.
TEST(DownloadDestination, AFIFOSwappedWhileTheDownloadWaitsForItsReader) {
  const std::string body = testBytes(3000, 22);
  TestServer origin;
  origin.route("/f", serveBody(body));
  struct Case {
    const char* name;
    bool link;  // swapped for a link to the other FIFO, else for a regular file
  } cases[] = {{"a link to a FIFO that has a reader", true}, {"a regular file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = privateDir();
    const std::string output = dir.path() + "/out", other = dir.path() + "/other", next = dir.path() + "/next";
    ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    UniqueFd reader(::open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    DownloadRun run;
    std::thread download([&] {
      run = runDownload({"--mode=direct", "--progress=none", "--timeout=20s", "-O", output, origin.url("/f")});
    });
    // Nothing shows from outside that the download has judged the FIFO and
    // waits for its reader; it does so before it sends its request.
    std::this_thread::sleep_for(300ms);
    if (c.link) {
      ASSERT_EQ(::symlink(other.c_str(), next.c_str()), 0);
    } else {
      ASSERT_FALSE(fs::writeFile(next, "old\n"));
    }
    ASSERT_EQ(::rename(next.c_str(), output.c_str()), 0);
    download.join();
    char buf[8192];
    ssize_t got = ::read(reader.get(), buf, sizeof buf);
    EXPECT_LE(got, 0) << "the other FIFO was written";
    // A writer that came and went leaves its reader a hang-up: the open
    // went to the FIFO judged, never through the link swapped in.
    pollfd hangUp{reader.get(), POLLIN, 0};
    ASSERT_GE(::poll(&hangUp, 1, 0), 0);
    EXPECT_EQ(hangUp.revents & POLLHUP, 0) << "the other FIFO was opened";
    if (c.link) {
      EXPECT_EQ(run.code, 40) << run.err;
      EXPECT_EQ(run.err, format("download failed: refusing to write into %q: it changed while it was opened\n", output));
      EXPECT_EQ(origin.hits("/f"), 0);
    } else {
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_TRUE(readFileOr(output) == body);
    }
    EXPECT_EQ(synLeftovers(dir.path()), std::vector<std::string>{});
  }
}

// A run whose output names a descriptor: one handed over (standard output,
// a pipe, a FIFO to the reader) gets the body in place; any other is no
// output.
void expectDescriptorVerdict(const ProcessRun& run, const std::string& output, const std::string& body,
                             bool handedOver) {
  if (handedOver) {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.out == body) << run.out.size();
    EXPECT_TRUE(run.err.ends_with(" output=" + output + " (written in place into a FIFO)\n")) << run.err;
  } else {
    EXPECT_EQ(run.exitCode, 40) << run.err;
    EXPECT_EQ(run.err, "download failed: open " + output + ": no such file or directory\n");
    EXPECT_EQ(run.out, "");
  }
}

// /dev/fd/N and /proc/self/fd/N name the caller's descriptors, those open
// when tw-cli started, and nothing else: tw-cli's own (its signal pipe takes
// the lowest free numbers, where a byte 0x0f would read as a termination)
// and numbers never opened are no output. Neither is a standard output
// that was closed at start, for which /dev/null stands in. However the name
// is spelt: what counts is the descriptor it reaches, through a user's own
// link too.
TEST(DownloadDestination, NamesOfDescriptorsThatWereNotHandedOver) {
  const std::string body(5000, '\x0f');
  TestServer origin;
  origin.route("/f", serveBody(body));
  auto dir = privateDir();
  const std::string link1 = dir.path() + "/link1", link3 = dir.path() + "/link3";
  ASSERT_EQ(::symlink("/proc/self/fd/1", link1.c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/fd/3", link3.c_str()), 0);
  struct Case {
    std::string output, redirect;
    bool handedOver;
  } cases[] = {
      {"/dev/fd/3", "", false},
      {"/dev/fd/4", "", false},
      {"/proc/self/fd/4", "", false},
      {"/dev/fd/9", "", false},
      // /proc writes a number without a leading zero, and finds nothing else.
      {"/dev/fd/01", "", false},
      {"/dev/stdout", ">&-", false},
      {"/dev/fd/4", "4>&1", true},
      {"/proc/self/fd/3", "3>&1", true},
      // Other spellings of a closed standard output ...
      {"/dev//stdout", ">&-", false},
      {"/dev/./stdout", ">&-", false},
      {"/dev/fd//1", ">&-", false},
      {"/dev/fd/./1", ">&-", false},
      {"//dev/fd/1", ">&-", false},
      {"/proc/self/./fd/1", ">&-", false},
      {"/proc/thread-self/fd/1", ">&-", false},
      {link1, ">&-", false},
      // ... of the signal pipe ...
      {"/proc/self/./fd/4", "", false},
      {"/proc/thread-self/fd/4", "", false},
      {"/dev/fd//4", "", false},
      {"//dev/fd/3", "", false},
      {"/dev/fd/./3", "", false},
      {link3, "", false},
      // ... and of descriptors handed over.
      {"/dev//stdout", "", true},
      {"/proc/thread-self/fd/3", "3>&1", true},
      {link3, "3>&1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " " + c.redirect);
    ProcessRun run = downloadUnderShell(c.redirect, {"--mode=direct", "--progress=none", "-O", c.output, origin.url("/f")});
    expectDescriptorVerdict(run, c.output, body, c.handedOver);
  }
  struct stat st;
  ASSERT_EQ(::lstat(link3.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
}

// Names the kernel opens, however far they go: a FIFO through exactly 40
// links (the kernel's bound) is written in place, and through 41 the name
// is refused as an open of it would be, nothing replaced; a descriptor of
// another process that holds a regular file (/proc/PID/fd/N, which cannot
// be replaced) is written in place, emptied first as an open for writing
// empties it.
TEST(DownloadDestination, NamesOpenedAsTheKernelOpensThem) {
  const std::string body = testBytes(30000, 28);
  TestServer origin;
  origin.route("/f", serveBody(body));
  auto dir = privateDir();
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string previous = "fifo";
  for (int i = 1; i <= 41; ++i) {
    const std::string link = "l" + std::to_string(i);
    ASSERT_EQ(::symlink(previous.c_str(), (dir.path() + "/" + link).c_str()), 0);
    previous = link;
  }
  {
    fifoReader reader(fifo);
    ASSERT_TRUE(reader.ok());
    ProcessRun run = downloadUnderShell("", {"--mode=direct", "--progress=none", "-O", dir.path() + "/l40", origin.url("/f")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with("(written in place into a FIFO)\n")) << run.err;
    EXPECT_TRUE(reader.take() == body);
  }
  ProcessRun tooFar = downloadUnderShell("", {"--mode=direct", "--progress=none", "-O", dir.path() + "/l41", origin.url("/f")});
  EXPECT_EQ(tooFar.exitCode, 40);
  EXPECT_EQ(tooFar.err, "download failed: open " + dir.path() + "/l41: too many levels of symbolic links\n");
  for (const char* name : {"/l40", "/l41"}) {
    struct stat st;
    ASSERT_EQ(::lstat((dir.path() + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " was replaced";
  }
  EXPECT_EQ(synLeftovers(dir.path()), std::vector<std::string>{});

  // Another process's descriptor 5, opened to append to a file longer than
  // the body.
  const std::string held = dir.path() + "/held";
  ASSERT_FALSE(fs::writeFile(held, std::string(50000, 'o')));
  proc::Command holder;
  holder.name = "/bin/sh";
  holder.args = {"-c", "exec 5>>\"$0\"; exec sleep 60", held};
  holder.input = proc::Command::Input::Null;
  auto child = proc::start(holder);
  ASSERT_TRUE(child) << child.error().text();
  const std::string theirs = format("/proc/%d/fd/5", child->pid());
  for (int i = 0; i < 500 && ::access(theirs.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
  ProcessRun run = downloadUnderShell("", {"--mode=direct", "--progress=none", "-O", theirs, origin.url("/f")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.err.ends_with(" output=" + theirs + " (written in place into a regular file)\n")) << run.err;
  EXPECT_TRUE(readFileOr(held) == body) << readFileOr(held).size();
  child->signal(SIGKILL);
  (void)child->wait(Context::background());
}

// A second mount of procfs (here in a mount namespace of the run's own)
// lists the same descriptors: its self/fd and thread-self/fd names are
// judged as /proc's are, those handed over written in place, the others
// no output.
TEST(DownloadDestination, ASecondProcMountNamesTheSameDescriptors) {
  proc::Command probe;
  probe.name = "/usr/bin/unshare";
  probe.args = {"-m", "/bin/true"};
  probe.input = proc::Command::Input::Null;
  if (::access("/usr/bin/unshare", X_OK) != 0 || runCaptured(probe).exitCode != 0)
    GTEST_SKIP() << "unshare -m is not available here (it needs root or user namespaces)";
  const std::string body = testBytes(20000, 29);
  TestServer origin;
  origin.route("/f", serveBody(body));
  auto dir = privateDir();
  const std::string mount = dir.path() + "/proc2";
  ASSERT_FALSE(fs::mkdirAll(mount, 0755));
  struct Case {
    std::string output, redirect;
    bool handedOver;
  } cases[] = {
      {mount + "/self/fd/3", "3>&1", true},
      {mount + "/thread-self/fd/1", "", true},
      {mount + "/self/./fd/1", "", true},
      {mount + "/self/fd/4", "", false},
      {mount + "/self/fd/1", ">&-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " " + c.redirect);
    proc::Command cmd;
    cmd.name = "/usr/bin/unshare";
    cmd.args = {"-m", "/bin/sh", "-c", "mount -t proc proc \"$0\" || exit 99; exec \"$@\" " + c.redirect, mount,
                TW_CLI_BINARY, "download", "--mode=direct", "--progress=none", "-O", c.output, origin.url("/f")};
    cmd.input = proc::Command::Input::Null;
    ProcessRun run = runCaptured(std::move(cmd));
    if (run.exitCode == 99) GTEST_SKIP() << "procfs cannot be mounted here: " << run.err;
    expectDescriptorVerdict(run, c.output, body, c.handedOver);
  }
  EXPECT_EQ(synLeftovers(mount), std::vector<std::string>{});
}

// A quiet download into its own standard error that a signal stops ends
// with the bytes that went there: no line of tw-cli's follows them (the
// exit status tells the signal).
TEST(DownloadDestination, AnInterruptedDownloadIntoStandardErrorEndsWithItsBytes) {
  const std::string body = testBytes(400000, 30);
  TestServer origin;
  origin.route("/slow", serveSlowly(body, 10000, 100ms));
  auto dir = privateDir();
  const std::string err = dir.path() + "/err";
  proc::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" \"$@\" 2>\"" + err + "\"", TW_CLI_BINARY, "download", "-q", "--mode=direct",
              "-O", "/dev/stderr", origin.url("/slow")};
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Null;
  cmd.newProcessGroup = true;
  auto child = proc::start(cmd);
  ASSERT_TRUE(child) << child.error().text();
  for (int i = 0; i < 1000 && readFileOr(err, "").empty(); ++i) std::this_thread::sleep_for(10ms);
  ::kill(-child->pid(), SIGINT);
  Error status = child->wait(Context::background().withTimeout(30s));
  EXPECT_EQ(findExitCode(status).value_or(0), 130);
  const std::string got = readFileOr(err);
  EXPECT_FALSE(got.empty());
  EXPECT_LT(got.size(), body.size());
  EXPECT_TRUE(body.compare(0, got.size(), got) == 0) << "after the body: " << got.substr(got.size() - std::min<size_t>(got.size(), 80));
}

// Standard input is never an output, and neither is a stream that carries
// tw-cli's own lines in the run: standard output with --json (the rule of
// -O -), standard error while progress, events or the result line go there.
// What counts is the file reached, by its name or as the same file: a
// regular file standard output goes to counts only while the JSON result
// goes there too. A character device (a terminal, /dev/null) counts by its
// name alone. A refused output is left as it was, and nothing is made
// beside its name (in /dev, say).
TEST(DownloadDestination, StandardInputAndTheStreamsOfItsOwnLinesAreNoOutput) {
  const std::string body = testBytes(200000, 23);
  TestServer origin;
  origin.route("/f", serveBody(body));
  auto dir = privateDir();
  const std::string in = dir.path() + "/in", out = dir.path() + "/out";
  enum Lands { Refused, InOut, OnStdout, OnStderr, Nowhere };
  const std::string stdinRefusal = "it is standard input";
  const std::string stdoutRefusal =
      "it is the standard output that the JSON result goes to (--json cannot be used with -O -)";
  const std::string stderrRefusal =
      "it is the standard error that progress, events and the result line go to (-q and --events=none keep them "
      "off it)";
  struct Case {
    std::string output, redirect;
    std::vector<std::string> flags;
    bool pipedInput;  // standard input a pipe with data waiting, else what the redirection gives
    Lands lands;
    std::string refusal;
  } cases[] = {
      {"/dev/stdin", "<IN", {"--progress=none"}, false, Refused, stdinRefusal},
      {"/dev/stdin", "", {"--progress=none"}, true, Refused, stdinRefusal},
      {"/proc/self/./fd/0", "<IN", {"--progress=none"}, false, Refused, stdinRefusal},
      {"IN", "<IN", {"--progress=none"}, false, Refused, stdinRefusal},
      {"/dev/stdout", "", {"--progress=none", "--json"}, false, Refused, stdoutRefusal},
      {"/dev/fd/5", "5>&1", {"--progress=none", "--json"}, false, Refused, stdoutRefusal},
      {"OUT", ">OUT", {"--progress=none", "--json"}, false, Refused, stdoutRefusal},
      {"OUT", ">OUT", {"--progress=none"}, false, InOut, ""},
      {"/dev/stderr", "", {"--progress=plain"}, false, Refused, stderrRefusal},
      {"/dev/fd/2", "", {"--events=ndjson", "-q"}, false, Refused, stderrRefusal},
      {"/dev/fd/5", "5>&2", {"--progress=none"}, false, Refused, stderrRefusal},
      {"/dev/stderr", "", {"-q"}, false, OnStderr, ""},
      {"/dev/stdout", "", {"--progress=plain"}, false, OnStdout, ""},
      {"/dev/null", "2>/dev/null </dev/null", {"--progress=plain", "--json"}, false, Nowhere, ""},
  };
  for (const Case& c : cases) {
    auto place = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"IN", in}, {"OUT", out}})
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      return s;
    };
    const std::string output = place(c.output);
    SCOPED_TRACE(output + " " + c.redirect + (c.pipedInput ? " from a pipe" : ""));
    ASSERT_FALSE(fs::writeFile(in, "the input\n"));
    std::remove(out.c_str());
    std::vector<std::string> args = {"--mode=direct"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"-O", output, origin.url("/f")});
    const int hitsBefore = origin.hits("/f");
    ProcessRun run = downloadUnderShell(place(c.redirect), args,
                                        c.pipedInput ? std::optional<std::string>(std::string(100000, 'i')) : std::nullopt);
    if (c.lands == Refused) {
      EXPECT_EQ(run.exitCode, 40) << run.err;
      // The frame's JSON mode (with --json) quotes the message in its document.
      const std::string quoted = format("refusing to write into %q: ", output) + c.refusal;
      const std::string inJSON = format("refusing to write into \\\"%s\\\": ", output) + c.refusal;
      const bool quiet = std::find(c.flags.begin(), c.flags.end(), "-q") != c.flags.end();
      if (quiet) {
        EXPECT_EQ(run.err, "");  // -q prints no result, a failure's neither
      } else {
        EXPECT_TRUE(run.err.find(quoted) != std::string::npos || run.err.find(inJSON) != std::string::npos)
            << run.err;
      }
      EXPECT_EQ(origin.hits("/f"), hitsBefore) << "fetched before the refusal";
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      if (c.lands == InOut) {
        EXPECT_TRUE(readFileOr(out) == body);
      }
      if (c.lands == OnStdout) {
        EXPECT_TRUE(run.out == body) << run.out.size();
      }
      if (c.lands == OnStderr) {
        EXPECT_TRUE(run.err == body) << run.err.size();
      }
    }
    EXPECT_EQ(readFileOr(in), "the input\n");
    EXPECT_EQ(synLeftovers(dir.path()), std::vector<std::string>{});
  }
  struct stat st;
  ASSERT_EQ(::lstat("/dev/stdin", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "/dev/stdin was replaced";
  EXPECT_EQ(synLeftovers("/dev"), std::vector<std::string>{});
}

// In JSON mode the frame writes a failure's JSON error document on
// standard error, whatever the download itself prints: standard error is no
// output there, by any name or as the same file, also with -q and no
// progress, and also when JSON mode comes from the global flag alone. The
// origin cuts its body short, so a download that went ahead would fail and
// put its document after the body's bytes. Standard output stays an output
// when no JSON result goes there (the global flag alone).
TEST(DownloadDestination, JSONModeKeepsStandardErrorForItsErrorDocument) {
  const std::string body = testBytes(100000, 27);
  TestServer origin;
  origin.route("/cut", [&body](const HTTPRequest&, Conn& c) {
    if (c.head(200, "OK", std::int64_t(body.size()) * 2)) c.send(body);
  });
  origin.route("/f", serveBody(body));
  auto dir = privateDir();
  const std::string err = dir.path() + "/err";
  const std::string refusal =
      "it is the standard error that the JSON error document goes to (in JSON mode it is tw-cli's own)";
  struct Case {
    std::string output, redirect;
    std::vector<std::string> flags;
    bool globalJSON;
    bool refused;  // else the body reaches standard output
  } cases[] = {
      {"/dev/stderr", "", {"--json", "--progress=plain"}, false, true},
      {"/proc/self/fd/2", "", {"--json", "--events=ndjson"}, false, true},
      {"/dev/fd/2", "", {"--json"}, false, true},
      {"/dev/stderr", "", {"--json", "-q", "--progress=none"}, false, true},
      {"/dev/fd/5", "5>&2", {"--json", "--progress=none"}, false, true},
      {"ERR", "2>ERR", {"--json", "--progress=none"}, false, true},
      {"/dev/stderr", "", {"-q", "--progress=none"}, true, true},
      {"/dev//stderr", "", {"--events=ndjson"}, true, true},
      {"/dev/stdout", "", {"--progress=none"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " " + c.redirect + (c.globalJSON ? " (global --json)" : ""));
    auto place = [&err](std::string text) {
      if (size_t at = text.find("ERR"); at != std::string::npos) text.replace(at, 3, err);
      return text;
    };
    const std::string output = place(c.output);
    std::vector<std::string> args = {"--mode=direct", "--retry=0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"-O", output, origin.url(c.refused ? "/cut" : "/f")});
    const int hitsBefore = origin.hits("/cut");
    ProcessRun run = downloadUnderShell(place(c.redirect), args, std::nullopt, c.globalJSON);
    const std::string said = c.redirect.starts_with("2>") ? readFileOr(err) : run.err;
    if (c.refused) {
      EXPECT_EQ(run.exitCode, 40) << said;
      // One document, and nothing of the body before it.
      auto doc = json::parse(said);
      ASSERT_TRUE(doc) << said.size();
      EXPECT_EQ(text(*doc, "code"), "DOWNLOAD_FAILED");
      // The engine's own line (without -q and --json of its own) is the message.
      EXPECT_TRUE(text(*doc, "message").ends_with(format("refusing to write into %q: ", output) + refusal))
          << text(*doc, "message");
      EXPECT_EQ(origin.hits("/cut"), hitsBefore) << "fetched before the refusal";
    } else {
      EXPECT_EQ(run.exitCode, 0) << said;
      EXPECT_TRUE(run.out == body) << run.out.size();
      EXPECT_EQ(said, "");
    }
    std::remove(err.c_str());
    EXPECT_EQ(synLeftovers(dir.path()), std::vector<std::string>{});
  }
}

// A stream nobody reads holds no run past its --timeout: the wait for room
// of every write of the run ends with the run's deadline, the body's on
// -O -, the reporter's lines and events, and the result's. A progress line
// that cannot go out changes nothing by itself; the transfer then meets the
// same deadline. A FIFO whose reader never reads stands for the stream; one
// of standard error is full before tw-cli starts.
TEST(DownloadDestination, AStalledReaderHoldsNoRunPastItsTimeout) {
  TestServer origin, admin;
  const std::string big = testBytes(8 << 20, 24);
  origin.route("/big", serveBody(big));
  answerPlans(admin, origin.url("/big"));
  admin.route("/proxy/f", serveBody(big));
  const std::string noService = "http://127.0.0.1:" + std::to_string(closedPort());
  origin.route("/slow", serveSlowly(testBytes(200000, 25), 20000, 500ms));
  origin.route("/small", serveBody("small\n"));
  auto dir = privateDir();
  const std::string fifo = dir.path() + "/fifo", out = dir.path() + "/out";
  struct Case {
    const char* name;
    std::string redirect;  // FIFO stands for its path
    bool fillFirst;
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {"the body on -O -", ">FIFO", false, {"--progress=none", "-O", "-", origin.url("/big")}, 40},
      {"the body on -O -, accelerated", ">FIFO", false,
       {"--mode=accelerated", "--admin-url", admin.url(), "--progress=none", "-O", "-", origin.url("/big")}, 40},
      {"the body on -O -, race", ">FIFO", false,
       {"--mode=race", "--admin-url", noService, "--progress=none", "-O", "-", origin.url("/big")}, 40},
      {"the body on -O -, auto", ">FIFO", false,
       {"--mode=auto", "--admin-url", admin.url(), "--auto-direct-min-speed=0", "--progress=none", "-O", "-",
        origin.url("/big")}, 40},
      {"progress lines", "2>FIFO", true, {"--progress=plain", "--interval=1ms", "-O", out, origin.url("/slow")}, 40},
      {"NDJSON events", "2>FIFO", true, {"--events=ndjson", "--interval=1ms", "-O", out, origin.url("/slow")}, 40},
      {"the JSON result", ">FIFO", true, {"--progress=none", "--json", "-O", out, origin.url("/small")}, 40},
      // The download is whole; the line that says so could not go out.
      {"the result line", "2>FIFO", true, {"--progress=none", "-O", out, origin.url("/small")}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(out.c_str());
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    UniqueFd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler.valid());
    if (c.fillFirst) {
      const std::string fill(size_t(::fcntl(filler.get(), F_GETPIPE_SZ)), '.');
      ASSERT_EQ(::write(filler.get(), fill.data(), fill.size()), ssize_t(fill.size()));
    }
    std::string redirect = c.redirect;
    redirect.replace(redirect.find("FIFO"), 4, fifo);
    std::vector<std::string> args = {"--mode=direct", "--timeout=2s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto started = Clock::now();
    ProcessRun run = downloadUnderShell(redirect, args);
    EXPECT_LT(Clock::now() - started, 20s);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.exitCode == 0) {
      EXPECT_EQ(readFileOr(out), "small\n");
    }
    EXPECT_EQ(synLeftovers(dir.path()), std::vector<std::string>{});
  }
}

// A file that replaces an existing output keeps the old one's permission
// bits, whatever the umask would give a new file: a private file stays
// private. A new output gets what the umask leaves of 0666.
TEST(DownloadDestination, AnOutputThatIsReplacedKeepsItsMode) {
  TestServer origin;
  origin.route("/f", serveBody("the new bytes\n"));
  auto dir = privateDir();
  const std::string out = dir.path() + "/out";
  struct Case {
    std::optional<mode_t> existing;
    mode_t umask, expected;
  } cases[] = {
      {0600, 022, 0600}, {0640, 022, 0640}, {0755, 022, 0755}, {0644, 077, 0644}, {std::nullopt, 022, 0644},
      {std::nullopt, 077, 0600},
  };
  for (const Case& c : cases) {
    auto octal = [](mode_t m) {
      char digits[8];
      return std::string(digits, std::to_chars(digits, digits + sizeof digits, unsigned(m), 8).ptr);
    };
    SCOPED_TRACE((c.existing ? "existing " + octal(*c.existing) : std::string("none")) + ", umask " + octal(c.umask));
    std::remove(out.c_str());
    if (c.existing) {
      ASSERT_FALSE(fs::writeFile(out, "the old bytes\n"));
      ASSERT_EQ(::chmod(out.c_str(), *c.existing), 0);
    }
    const mode_t previous = ::umask(c.umask);
    DownloadRun run = runDownload({"--mode=direct", "--progress=none", "-O", out, origin.url("/f")});
    ::umask(previous);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readFileOr(out), "the new bytes\n");
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
}

// Failures name the output as the user wrote it, never tw-cli's duplicate
// of a descriptor; a final rename that fails is the run's failure, also
// for a fallback that would start over after it.
TEST(DownloadDestination, FailuresNameTheOutput) {
  TestServer origin;
  origin.route("/f", serveBody("the body\n"));
  struct Case {
    std::string output, redirect;
  } cases[] = {{"/dev/full", ""}, {"/dev/fd/5", "5>/dev/full"}, {"/dev//stdout", ">/dev/full"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ProcessRun run = downloadUnderShell(c.redirect, {"--mode=direct", "--progress=none", "--retry=0", "-O", c.output,
                                                     origin.url("/f")});
    EXPECT_EQ(run.exitCode, 40);
    EXPECT_EQ(run.err, "download failed: write " + c.output + ": no space left on device\n");
  }

  // The automatic mode's race wins through the service's route; while the
  // route sends, a folder takes the output's name, so the rename fails.
  const std::string body = testBytes(100000, 26);
  auto dir = privateDir();
  const std::string out = dir.path() + "/out";
  TestServer admin;
  auto probed = std::make_shared<std::atomic<bool>>(false);
  origin.route("/planned", [&body, probed](const HTTPRequest&, Conn& c) {
    if (probed->exchange(true) && !c.sleepFor(3s)) return;
    c.respond(200, "OK", body);
  });
  answerPlans(admin, origin.url("/planned"));
  admin.route("/proxy/f", [&body, out](const HTTPRequest&, Conn& c) {
    if (!c.head(200, "OK", std::int64_t(body.size())) || !c.send(std::string_view(body).substr(0, 50000))) return;
    if (!c.sleepFor(200ms)) return;
    (void)fs::mkdirAll(out + "/taken", 0755);
    c.send(std::string_view(body).substr(50000));
  });
  const int hitsBefore = origin.hits("/f");
  DownloadRun run = runDownload({"--mode=auto", "--progress=none", "--json", "--probe-size=1000", "--low-speed-limit=0",
                                 "--auto-direct-min-speed=999999999999999", "--admin-url", admin.url(), "-O", out,
                                 origin.url("/f")});
  EXPECT_EQ(run.code, 40) << run.out;
  const std::string error = text(run.result, "error");
  EXPECT_TRUE(error.starts_with("rename " + out + ".") && error.ends_with(" " + out + ": is a directory")) << error;
  EXPECT_EQ(origin.hits("/f"), hitsBefore) << "fetched again after the rename failed";
  EXPECT_EQ(synLeftovers(dir.path()), std::vector<std::string>{});
}

// A command whose output goes to a standard output that was closed when
// tw-cli started fails and says so on standard error, as cat and curl do;
// one that writes nothing there, or whose standard error is the closed one,
// ends as it would otherwise.
TEST(DownloadDestination, AClosedStandardOutputFailsTheCommandsThatWriteThere) {
  TestServer origin;
  origin.route("/f", serveBody("the body\n"));
  origin.route("/gone", serveStatus(404, "Not Found"));
  auto dir = privateDir();
  const std::string out = dir.path() + "/out.bin";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string redirect;
    int exitCode;
    std::string err;  // a part of standard error
  } cases[] = {
      {"the body with -O -", {"download", "--mode=direct", "--progress=none", "-O", "-", origin.url("/f")}, ">&-", 40,
       "download failed: write /dev/stdout: bad file descriptor\n"},
      {"a JSON result",
       {"download", "--mode=direct", "--progress=none", "--json", "-O", out, origin.url("/f")},
       ">&-",
       40,
       R"("code":"DOWNLOAD_FAILED","message":"download failed: write /dev/stdout: bad file descriptor")"},
      {"help", {"help"}, ">&-", 1, "tw-cli: OPERATION_FAILED: write /dev/stdout: bad file descriptor\n"},
      {"the help catalog", {"help", "--json"}, ">&-", 1,
       R"("code":"OPERATION_FAILED","message":"write /dev/stdout: bad file descriptor")"},
      {"version", {"version"}, ">&-", 1, "tw-cli: OPERATION_FAILED: write /dev/stdout: bad file descriptor\n"},
      // Its text is written as best effort; the frame fails it all the same.
      {"an explanation", {"--explain", "npm", "install"}, ">&-", 1,
       "tw-cli: OPERATION_FAILED: write /dev/stdout: bad file descriptor\n"},
      {"a download to a file", {"download", "--mode=direct", "-q", "-O", out, origin.url("/f")}, ">&-", 0, ""},
      {"a download with standard error closed", {"download", "--mode=direct", "-O", out, origin.url("/f")}, "2>&-", 0,
       ""},
      {"a failing download with standard error closed", {"download", "--mode=direct", "--retry=0", origin.url("/gone")},
       "2>&-", 40, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(out.c_str());
    proc::Command cmd;
    cmd.name = "/bin/sh";
    cmd.args = {"-c", "exec \"$0\" \"$@\" " + c.redirect, TW_CLI_BINARY};
    cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
    cmd.input = proc::Command::Input::Null;
    cmd.dir = dir.path();
    ProcessRun run = runCaptured(std::move(cmd));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.exitCode == 0 && c.args[0] == "download") {
      EXPECT_EQ(readFileOr(out), "the body\n");
    }
  }
}

}  // namespace
}  // namespace tw::test
