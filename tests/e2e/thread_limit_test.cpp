// Commands run by the built tw-cli where no thread can be started (a
// process limit of one, as `ulimit -u 1` sets): each ends with its own clear
// failure, or its success where it needs no thread, and never with an
// abort; what the command made in the temporary directory is gone. And a
// relay whose name lookup finds no thread left answers 502 for that request
// alone.
//
// The limit binds a user other than root only: as root the command runs as
// another uid, from a copy of tw-cli in a folder that user can reach.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/other_user.h"
#include "support/read_file.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

struct limitedCommand {
  std::string name;
  std::vector<std::string> args;
  int exitCode;
  std::string stderrHolds;
};

// A copy of tw-cli that `user` can run, in a folder of its own with a
// service.json naming `svc`; runs go through prlimit with `nproc`.
class LimitedWorld {
 public:
  LimitedWorld(const FakeService& svc, uid_t user) : user_(user) {
    for (const char* sub : {"Tarnwick", "bin", "home", "tmp", "out"}) EXPECT_FALSE(fs::mkdirAll(dir_.file(sub)));
    EXPECT_FALSE(fs::writeFile(dir_.file("Tarnwick/service.json"), svc.serviceConfig(), 0644));
    std::filesystem::copy_file(TW_CLI_BINARY, dir_.file("tw-cli"));
    EXPECT_EQ(::chmod(dir_.file("tw-cli").c_str(), 0755), 0);
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    for (const char* sub : {"Tarnwick", "bin", "home"}) EXPECT_EQ(::chmod(dir_.file(sub).c_str(), 0755), 0);
    if (root()) {
      for (const char* sub : {"tmp", "out"}) EXPECT_EQ(::chown(dir_.file(sub).c_str(), user, user), 0);
    }
  }

  static bool root() { return ::geteuid() == 0; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  void writeProgram(const std::string& name, const std::string& text) const {
    EXPECT_FALSE(fs::writeFile(dir_.file("bin/" + name), text, 0755));
  }

  // tw-cli ARGS under a process limit of `nproc`, as the world's user.
  test::ProcessRun run(int nproc, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> prefix;
    if (root()) {
      prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_), "--regid=" + std::to_string(user_),
                "--clear-groups"};
    }
    prefix.insert(prefix.end(), {"/usr/bin/prlimit", "--nproc=" + std::to_string(nproc), dir_.file("tw-cli")});
    prefix.insert(prefix.end(), args.begin(), args.end());
    // LeakSanitizer's check at exit needs a thread of its own, which the
    // limit may refuse as well.
    std::vector<std::string> env = {"PATH=" + dir_.file("bin") + ":/usr/bin:/bin", "HOME=" + dir_.file("home"),
                                    "TMPDIR=" + dir_.file("tmp"), "PROGRAMDATA=" + dir_.path(),
                                    "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return test::runProgramIn(dir_.file("home"), prefix.front(), {prefix.begin() + 1, prefix.end()}, env);
  }

  std::vector<std::string> tmpLeft() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("tmp"))) left.push_back(e.path().filename());
    return left;
  }

 private:
  TempDir dir_;
  uid_t user_;
};

TEST(ThreadLimit, CommandsFailCleanlyWithoutThreads) {
  FakeService svc(R"({"admin": {"/api/skeinroute/plan": {"plan_to": "/files"},
                                "/files/*": {"body_size": 100}, "/proxy/*": {"body_size": 100}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  LimitedWorld world(svc, test::otherUserID);
  world.writeProgram("mvn", "#!/bin/sh\necho mvn done\n");

  const std::string noThread = "cannot start a thread: resource temporarily unavailable";
  const limitedCommand commands[] = {
      {"download in race mode",
       {"download", "--mode", "race", "--progress", "none", "--admin-url", svc.adminURL(), "--O",
        world.file("out/a.bin"), "http://example.test/a.bin"},
       40,
       "download failed: " + noThread},
      {"status", {"status"}, 0, ""},
      {"a routed tool", {"mvn", "-B", "package"}, 1, "tw-cli: OPERATION_FAILED: cannot run mvn: " + noThread},
  };
  for (const limitedCommand& c : commands) {
    SCOPED_TRACE(c.name);
    test::ProcessRun run = world.run(1, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    EXPECT_TRUE(contains(run.err, "tw-cli: warning: signal handling: " + noThread)) << run.err;
    EXPECT_TRUE(contains(run.err, c.stderrHolds)) << run.err;
    EXPECT_TRUE(world.tmpLeft().empty()) << join(world.tmpLeft(), ", ");
  }
}

// With a few threads to spare, fewer than a race wants, each refusal comes
// at another point of the race and of auto mode's probe: the download then
// fails cleanly with the refusal, or finishes whole, and never hangs,
// aborts or leaves its temporary file.
TEST(ThreadLimit, RaceAndAutoModeWithAFewThreads) {
  FakeService svc(R"({"admin": {"/api/skeinroute/plan": {"plan_to": "/files"},
                                "/files/*": {"body_size": 100000}, "/proxy/*": {"body_size": 100000}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  LimitedWorld world(svc, test::otherUserID);
  const std::string out = world.file("out/a.bin");
  for (int processes = 2; processes <= 5; ++processes) {
    for (const char* mode : {"race", "auto"}) {
      SCOPED_TRACE(format("%s mode, --nproc=%d", mode, processes));
      (void)fs::removeAll(out);
      test::ProcessRun run = world.run(processes, {"download", "--mode", mode, "--progress", "none", "--admin-url",
                                                   svc.adminURL(), "-O", out, "http://example.test/a.bin"});
      EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
      if (run.exitCode == 0) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::file_size(out, ec), 100000u) << run.err;
      } else {
        EXPECT_EQ(run.exitCode, 40) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, "download failed: ")) << run.err;
        EXPECT_FALSE(fs::exists(out));
      }
      EXPECT_TRUE(world.tmpLeft().empty()) << join(world.tmpLeft(), ", ");
      std::vector<std::string> stray;
      for (const auto& e : std::filesystem::directory_iterator(world.file("out")))
        if (e.path() != out) stray.push_back(e.path().filename());
      EXPECT_TRUE(stray.empty()) << join(stray, ", ");
    }
  }
}

// A fake mvn that, as another local user can, takes every process id the
// limit leaves (forking children that wait), then asks the relay for a
// tunnel to a host name, which needs a lookup thread. It records how many
// children it made and the relay's status code in RECORD.
const char* forkingTool = R"py(#!/usr/bin/env python3
import os, socket
env = os.environ
r, w = os.pipe()
kids = []
while len(kids) < 4096:
    try:
        pid = os.fork()
    except OSError:
        break
    if pid == 0:
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    kids.append(pid)
os.close(r)
host, port = env["HTTPS_PROXY"][len("http://"):].rsplit(":", 1)
status = "closed"
try:
    s = socket.create_connection((host, int(port)), timeout=20)
    target = "localhost:" + env["TARGET_PORT"]
    s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    reply = s.recv(4096)
    words = reply.split(b" ")
    if reply.startswith(b"HTTP/1.") and len(words) > 1:
        status = words[1].decode()
except OSError:
    pass
os.close(w)
for pid in kids:
    os.waitpid(pid, 0)
with open(env["RECORD"], "w") as f:
    f.write("%d %s\n" % (len(kids), status))
)py";

// When no thread can start for the relay's name lookup, that request gets
// 502 and the run goes on; the tool's exit status comes through. (A uid of
// its own, so that no other test's processes share the limit.)
TEST(ThreadLimit, RelayLookupWithoutThreadsIsABadGateway) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  LimitedWorld world(svc, test::otherUserID - 1);
  world.writeProgram("mvn", forkingTool);
  test::ProcessRun run = world.run(
      48, {"mvn", "-B", "package"},
      {"RECORD=" + world.file("out/record"), "TARGET_PORT=" + std::to_string(svc.adminPort())});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
  auto record = test::readFile(world.file("out/record"));
  ASSERT_TRUE(record) << run.err;
  std::vector<std::string> words = fields(*record);
  ASSERT_EQ(words.size(), 2u) << *record;
  EXPECT_GT(std::stoi(words[0]), 0) << "the tool made no child";
  EXPECT_EQ(words[1], "502") << *record;
  EXPECT_TRUE(world.tmpLeft().empty()) << join(world.tmpLeft(), ", ");
}

}  // namespace
}  // namespace tw
