// The destination of a download as the built tw-cli meets it: every kind of
// output against the roads that would write a body twice, the names of
// descriptors, and a standard output that was closed when tw-cli started.
// tw-cli runs under a shell that gives it the redirections of each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "download_support.h"
#include "platform/format.h"
#include "platform/unique_fd.h"
#include "support/cli_runner.h"
#include "test_server.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// Runs the built tw-cli's `download` with `args` through a shell that
// applies `redirect` first; both streams captured.
ProcessRun downloadUnderShell(const std::string& redirect, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" \"$@\" " + redirect, TW_CLI_BINARY, "download"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.input = proc::Command::Input::Null;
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
// once a reader comes. When the name is swapped meanwhile, what the open
// finds is written only where it is what was judged: a link to another FIFO
// (one that has a reader, so the open goes through at once) is refused and
// gets nothing; a regular file is written as any file is, through a
// temporary file renamed over it.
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

// /dev/fd/N and /proc/self/fd/N name the caller's descriptors, those open
// when tw-cli started, and nothing else: tw-cli's own (its signal pipe takes
// the lowest free numbers, where a byte 0x0f would read as a termination)
// and numbers never opened are no output. Neither is a standard output
// that was closed at start, for which /dev/null stands in.
TEST(DownloadDestination, NamesOfDescriptorsThatWereNotHandedOver) {
  const std::string body(5000, '\x0f');
  TestServer origin;
  origin.route("/f", serveBody(body));
  struct Case {
    std::string output, redirect;
    bool handedOver;
  } cases[] = {
      {"/dev/fd/3", "", false},
      {"/dev/fd/4", "", false},
      {"/proc/self/fd/4", "", false},
      {"/dev/fd/9", "", false},
      {"/dev/stdout", ">&-", false},
      {"/dev/fd/4", "4>&1", true},
      {"/proc/self/fd/3", "3>&1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " " + c.redirect);
    ProcessRun run = downloadUnderShell(c.redirect, {"--mode=direct", "--progress=none", "-O", c.output, origin.url("/f")});
    if (c.handedOver) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_TRUE(run.out == body) << run.out.size();
      EXPECT_TRUE(run.err.ends_with(" output=" + c.output + " (written in place into a FIFO)\n")) << run.err;
    } else {
      EXPECT_EQ(run.exitCode, 40) << run.err;
      EXPECT_EQ(run.err, "download failed: open " + c.output + ": no such file or directory\n");
      EXPECT_EQ(run.out, "");
    }
  }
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
