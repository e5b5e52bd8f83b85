/*
 * Tests the process layer: run starts a command, routes its output to captured strings or writers,
 * feeds its input and turns how it ended into an Error. The text of each such error is compared
 * word for word. The helpers build Commands and Outputs, and TempDir holds scratch files. ended
 * and endsWithin poll /proc to tell whether a grandchild outlived a kill. Later tests drive start
 * and Child by hand: waiting, signalling, moving and destroying a running child.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/process.h"

namespace tw::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory under the system temp path, removed with all its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-proc-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable buffer. canonical
    // resolves symlinks so the path compares equal to what pwd prints in the child.
    path_ = fs::canonical(::mkdtemp(tmpl.data())).string();
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Writes the content before setting the mode, so a file can be made without any execute bit.
  std::string file(const std::string& name, const std::string& content, fs::perms mode) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions change.
    std::ofstream(p) << content;
    fs::permissions(p, mode);
    return p;
  }

 private:
  std::string path_;
};

// Input Null keeps the child from reading the test runner's standard input.
Command shell(const std::string& script) {
  Command c;
  c.name = "sh";
  c.args = {"-c", script};
  c.input = Command::Input::Null;
  return c;
}

// The default of SIZE_MAX leaves capture effectively unbounded.
Output capture(size_t limit = SIZE_MAX) {
  Output o;
  o.mode = Output::Mode::Capture;
  o.captureLimit = limit;
  return o;
}

// Only the pointer is stored, so the writer must outlive the run.
Output toWriter(Writer& w) {
  Output o;
  o.mode = Output::Mode::ToWriter;
  o.writer = &w;
  return o;
}

// Gone, or a zombie nobody has reaped yet: either way it no longer runs.
bool ended(pid_t pid) {
  // The state letter comes two characters after the last ')'. rfind is used because the command
  // name inside the parentheses may itself hold ')'. Example: "123 (sleep) S ..." has ')' at 10
  // and 'S' at 12.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  // Empty text means there is no /proc entry, so the process is gone.
  return text.empty() || paren == std::string::npos || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 10ms until the limit, then checks once more so an end right at the deadline still
  // counts.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ended(pid);
}

TEST(Process, CapturesOutputAndPassesTheExitStatus) {
  // Output on both streams is captured separately, and the nonzero status becomes an ExitError.
  Command cmd = shell("printf out; printf err >&2; exit 3");
  cmd.out = capture();
  cmd.err = capture();
  Result r;
  Error err = run(Context::background(), cmd, &r);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(err.text(), "exit status 3");
  EXPECT_EQ(findExitCode(err), 3);
  ASSERT_NE(findError<ExitError>(err), nullptr);
  EXPECT_EQ(findError<ExitError>(err)->signal(), 0);

  // Status 0 yields an empty Error, which tests false.
  EXPECT_FALSE(run(Context::background(), shell("exit 0")));
}

TEST(Process, SignalEndsReadAsGoPrintsThem) {
  struct Case {
    const char* sig;
    const char* text;
  } cases[] = {{"TERM", "signal: terminated"}, {"KILL", "signal: killed"}, {"HUP", "signal: hangup"}};
  for (const auto& c : cases) {
    // In sh -c, $$ is the shell itself, so it dies by the named signal. An end by signal carries
    // exit code -1.
    Error err = run(Context::background(), shell(std::string("kill -") + c.sig + " $$"));
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(findExitCode(err), -1);
  }
  // (sh -c catches SIGINT itself, so that one is checked by its text alone)
  EXPECT_EQ(ExitError(-1, SIGINT).text(), "signal: interrupt");
  // The third argument marks a core dump. Signal 40 has no name, so its number is printed.
  EXPECT_EQ(ExitError(-1, 11, true).text(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(ExitError(-1, 40).text(), "signal: signal 40");
}

TEST(Process, LookupAndStartFailures) {
  Command missing;
  missing.name = "tw-proc-no-such-program";
  Error err = run(Context::background(), missing);
  // A name without a slash is searched in PATH. When it is not found there is no exit code at all.
  EXPECT_EQ(err.text(), "exec: \"tw-proc-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(isError(err, execNotFound()));
  EXPECT_FALSE(findExitCode(err));

  Command explicitPath;
  // A name with a slash skips the lookup, so the failure surfaces at exec in the "fork/exec" form.
  explicitPath.name = "/nonexistent-tw-dir/prog";
  err = run(Context::background(), explicitPath);
  EXPECT_EQ(err.text(), "fork/exec /nonexistent-tw-dir/prog: no such file or directory");

  TempDir dir;
  std::string tool = dir.file("tool", "#!/bin/sh\n", fs::perms::owner_all);
  std::string plain = dir.file("plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir.path() + "/sub");
  explicitPath.name = plain;
  // plain lacks the execute bit, so exec is refused.
  EXPECT_EQ(run(Context::background(), explicitPath).text(), "fork/exec " + plain + ": permission denied");

  // The first PATH element does not exist and is passed over; the tool is found in the second.
  auto found = lookPathIn("tool", "/nonexistent-tw-dir:" + dir.path());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, tool);
  // An explicit path is returned as given, whatever PATH holds.
  EXPECT_EQ(*lookPathIn(tool, ""), tool);
  // Not executable, a directory, or an empty PATH: not found.
  for (const char* name : {"plain", "sub"}) EXPECT_TRUE(isError(lookPathIn(name, dir.path()).error(), execNotFound()));
  EXPECT_TRUE(isError(lookPathIn("tool", "").error(), execNotFound()));
  // An explicit path is checked directly, and its own failure is reported: permission here, stat
  // below.
  EXPECT_EQ(lookPathIn(plain, "").error().text(), "exec: \"" + plain + "\": permission denied");
  EXPECT_EQ(lookPathIn(dir.path() + "/none", "").error().text(),
            "exec: \"" + dir.path() + "/none\": stat " + dir.path() + "/none: no such file or directory");

  // Found only through a relative element: refused.
  fs::path cwd = fs::current_path();
  // The leading ':' is an empty element, meaning the current directory, which is the only place
  // tool can be found. The cwd is put back before any assertion can stop the test.
  fs::current_path(dir.path());
  auto relative = lookPathIn("tool", ":/nonexistent-tw-dir");
  fs::current_path(cwd);
  EXPECT_EQ(relative.error().text(), "exec: \"tool\": cannot run executable found relative to current directory");
  EXPECT_TRUE(isError(relative.error(), execDot()));
}

TEST(Process, EnvironmentAndDirectory) {
  TempDir dir;
  Command cmd = shell("printf '%s %s %s|' \"$A\" \"$B\" \"${HOME-unset}\"; pwd");
  // The env list replaces the whole environment, so HOME is unset. For the duplicate A, the later
  // value 2 wins.
  cmd.env = std::vector<std::string>{"A=1", "B=x", "A=2"};
  cmd.dir = dir.path();
  cmd.out = capture();
  Result r;
  ASSERT_FALSE(run(Context::background(), cmd, &r));
  EXPECT_EQ(r.out, "2 x unset|" + dir.path() + "\n");

  ::setenv("TW_PROC_TEST_VAR", "inherited", 1);
  Command inherit = shell("printf %s \"$TW_PROC_TEST_VAR\"");
  inherit.out = capture();
  Error err = run(Context::background(), inherit, &r);
  // Read before unsetenv, so the variable must be listed.
  auto env = environment();
  ::unsetenv("TW_PROC_TEST_VAR");
  EXPECT_FALSE(err);
  EXPECT_EQ(r.out, "inherited");
  EXPECT_NE(std::find(env.begin(), env.end(), "TW_PROC_TEST_VAR=inherited"), env.end());

  // A bad directory fails before exec, with a chdir prefix.
  cmd.dir = "/nonexistent-tw-dir";
  EXPECT_EQ(run(Context::background(), cmd).text(), "chdir /nonexistent-tw-dir: no such file or directory");
}

TEST(Process, FeedsStandardInput) {
  std::string big;
  // At least 1 MiB, larger than a pipe buffer, so the input cannot be fully written before any
  // output is read.
  for (int i = 0; big.size() < (1 << 20); ++i) big += std::to_string(i) + "\n";
  Command cat;
  cat.name = "cat";
  cat.input = Command::Input::Data;
  cat.inputData = big;
  cat.out = capture();
  Result r;
  ASSERT_FALSE(run(Context::background(), cat, &r));
  EXPECT_EQ(r.out, big);

  cat.input = Command::Input::Null;
  ASSERT_FALSE(run(Context::background(), cat, &r));
  EXPECT_EQ(r.out, "");

  // A child that never reads its input is no failure.
  Command ignores = shell("exit 0");
  // The child exits without reading, so feeding its input hits a closed pipe; run must not report
  // that.
  ignores.input = Command::Input::Data;
  ignores.inputData = big;
  EXPECT_FALSE(run(Context::background(), ignores));
}

// Records every chunk and returns fail, which is empty unless set, from every write.
class RecordingWriter final : public Writer {
 public:
  Error write(std::string_view data) override {
    chunks.emplace_back(data);
    return fail;
  }
  std::vector<std::string> chunks;
  Error fail;
};

TEST(Process, CopiesOutputToWritersAsItArrives) {
  RecordingWriter rec;
  // The pause makes the two outputs arrive as separate chunks in order.
  Command cmd = shell("printf a; sleep 0.2; printf b >&2");
  cmd.out = toWriter(rec);
  cmd.err = toWriter(rec);
  ASSERT_FALSE(run(Context::background(), cmd));
  EXPECT_EQ(rec.chunks, (std::vector<std::string>{"a", "b"}));

  // A writer with a descriptor is handed to the child.
  TempDir dir;
  std::string path = dir.path() + "/out.txt";
  // O_CLOEXEC means the child can reach this file only if run hands the descriptor over itself.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FdWriter file(fd);
  Command toFile = shell("printf hello");
  toFile.out = toWriter(file);
  EXPECT_FALSE(run(Context::background(), toFile));
  ::close(fd);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");

  // A failing writer fails a run that otherwise succeeded.
  RecordingWriter failing;
  // The child exits 0, so only the writer's error can fail the run.
  failing.fail = newError("disk full");
  Command once = shell("printf x");
  once.out = toWriter(failing);
  EXPECT_EQ(run(Context::background(), once).text(), "disk full");
}

TEST(Process, CaptureLimit) {
  Command yes;
  yes.name = "yes";
  yes.input = Command::Input::Null;
  // yes never ends on its own. A limit of 1000 bytes keeps 500 "y\n" lines, and run must stop the
  // child rather than wait.
  yes.out = capture(1000);
  Result r;
  auto begin = std::chrono::steady_clock::now();
  Error err = run(Context::background(), yes, &r);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(err.text(), "stdout: capture limit exceeded");
  EXPECT_TRUE(isError(err, captureLimitExceeded()));
  // The limit error is reported, not the kill that follows it.
  EXPECT_FALSE(findExitCode(err));
  std::string kept;
  for (int i = 0; i < 500; ++i) kept += "y\n";
  EXPECT_EQ(r.out, kept);

  // stdout at exactly its limit of 5 passes. stderr's 5 bytes exceed 4, so 4 are kept and the run
  // fails.
  Command exact = shell("printf 12345; printf 12345 >&2");
  exact.out = capture(5);
  exact.err = capture(4);
  err = run(Context::background(), exact, &r);
  EXPECT_EQ(r.out, "12345");
  EXPECT_EQ(r.err, "1234");
  EXPECT_EQ(err.text(), "stderr: capture limit exceeded");
}

TEST(Process, ContextEndKillsTheChild) {
  Command sleep;
  sleep.name = "sleep";
  sleep.args = {"30"};
  sleep.input = Command::Input::Null;
  auto begin = std::chrono::steady_clock::now();
  // On timeout the child is killed with SIGKILL. 150ms allows for timer slack under the 200ms
  // limit.
  Error err = run(Context::background().withTimeout(200ms), sleep);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(err.text(), "signal: killed");
  EXPECT_EQ(findExitCode(err), -1);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);

  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  begin = std::chrono::steady_clock::now();
  err = run(ctx, sleep);
  canceller.join();
  EXPECT_EQ(err.text(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);

  // Already ended: nothing starts.
  TempDir dir;
  Command touch = shell("touch started");
  touch.dir = dir.path();
  // ctx was already cancelled above, so run returns contextCanceled without starting anything.
  EXPECT_EQ(run(ctx, touch), contextCanceled());
  EXPECT_FALSE(fs::exists(dir.path() + "/started"));
}

TEST(Process, ContextEndKillsTheWholeGroup) {
  // echo $! prints the grandchild's pid, and wait keeps the shell alive until it is killed.
  Command cmd = shell("sleep 30 & echo $!; wait");
  cmd.out = capture();
  // The whole group gets the signal, so the background sleep dies too.
  cmd.newProcessGroup = true;
  Result r;
  Error err = run(Context::background().withTimeout(200ms), cmd, &r);
  EXPECT_EQ(err.text(), "signal: killed");
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0) << r.out;
  EXPECT_TRUE(endsWithin(grandchild, 2000ms));

  // Without a group the grandchild survives and keeps the output pipe open;
  // the run still returns once the child is gone.
  cmd.newProcessGroup = false;
  auto begin = std::chrono::steady_clock::now();
  err = run(Context::background().withTimeout(200ms), cmd, &r);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(err.text(), "signal: killed");
  grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0) << r.out;
  // The grandchild is still running, so the test kills it itself.
  EXPECT_FALSE(ended(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(Process, ChildStartsWithOnlyItsStandardDescriptorsAndSignals) {
  // Without O_CLOEXEC the child would inherit it unless run closes it. Descriptors 0 to 2 are
  // taken, so it is at least 3.
  int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 3);
  Command cmd = shell("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo open || echo closed");
  cmd.out = capture();
  Result r;
  Error err = run(Context::background(), cmd, &r);
  ::close(fd);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.out, "closed\n");

  // This process ignores SIGPIPE (and the program SIGXFSZ); the child must not.
  auto savedXfsz = std::signal(SIGXFSZ, SIG_IGN);
  Command status;
  status.name = "grep";
  status.args = {"^SigIgn:", "/proc/self/status"};
  status.input = Command::Input::Null;
  status.out = capture();
  ASSERT_FALSE(run(Context::background(), status, &r));
  // SigIgn is a hex mask in which bit n-1 stands for signal n.
  unsigned long long ignored = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << r.out;
  // std::signal returns the previous handler. This checks that SIGPIPE is still ignored here and
  // puts SIGXFSZ back.
  EXPECT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);
  EXPECT_EQ(std::signal(SIGXFSZ, savedXfsz), SIG_IGN);
}

// A child that someone else reaped (here the kernel, as SIGCHLD is set
// back to ignored after the process layer set it to its default) has an end
// the run cannot know: that is an error, never the success of status 0.
TEST(Process, AChildReapedElsewhereIsNoSuccess) {
  // Runs once first so the process layer's own setup is done before SIGCHLD is changed below.
  Command warmUp = shell("exit 0");
  ASSERT_FALSE(run(Context::background(), warmUp));
  // With SIGCHLD ignored, the kernel reaps the child, so waiting for it finds no child.
  auto saved = std::signal(SIGCHLD, SIG_IGN);
  Error err = run(Context::background(), shell("exit 3"));
  std::signal(SIGCHLD, saved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "wait: no child processes");
}

TEST(Process, StartedChild) {
  Command sleep;
  sleep.name = "sleep";
  sleep.args = {"30"};
  sleep.input = Command::Input::Null;
  sleep.newProcessGroup = true;

  auto child = start(sleep);
  ASSERT_TRUE(child) << child.error().text();
  Error status;
  // tryWait returns false while the child runs.
  EXPECT_FALSE(child->tryWait(&status));
  // An expired context ends the wait, not the child.
  EXPECT_EQ(child->wait(Context::background().withTimeout(50ms)), contextDeadlineExceeded());
  EXPECT_TRUE(child->running());
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(Context::background()).text(), "signal: terminated");
  EXPECT_FALSE(child->running());
  // After wait has reaped the child, tryWait still reports the same end.
  EXPECT_TRUE(child->tryWait(&status));
  EXPECT_EQ(status.text(), "signal: terminated");

  // Destroying or replacing a running child kills and reaps it.
  pid_t first, second;
  {
    auto a = start(sleep);
    auto b = start(sleep);
    ASSERT_TRUE(a && b);
    first = a->pid();
    second = b->pid();
    Child moved = std::move(*a);
    // Moving out leaves the source not running.
    EXPECT_FALSE(a->running());
    // Assigning over a running child kills and reaps it, so first has no /proc entry.
    moved = std::move(*b);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first)));
    EXPECT_EQ(moved.pid(), second);
  }
  // The end of the scope destroyed moved, which killed and reaped second.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(second)));

  Command captured = sleep;
  captured.out = capture();
  // start refuses an Output in Capture mode.
  EXPECT_FALSE(start(captured));
}

}  // namespace
}  // namespace tw::proc
