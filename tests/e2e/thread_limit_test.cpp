// Commands run by the built tw-cli where no thread can be started (a
// process limit of one, as `ulimit -u 1` sets): each ends with its own clear
// failure, or its success where it needs no thread, and never with an
// abort; what the command made in the temporary directory is gone.
//
// The limit binds a user other than root only: as root the command runs as
// uid 65534, from a copy of tw-cli in a folder that user can reach.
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

TEST(ThreadLimit, CommandsFailCleanlyWithoutThreads) {
  FakeService svc(R"({"admin": {"/api/skeinroute/plan": {"plan_to": "/files"},
                                "/files/*": {"body_size": 100}, "/proxy/*": {"body_size": 100}}})");
  ASSERT_TRUE(svc.ok()) << svc.error();
  TempDir dir;
  const bool root = ::geteuid() == 0;
  for (const char* sub : {"Tarnwick", "bin", "home", "tmp", "out"}) ASSERT_FALSE(fs::mkdirAll(dir.file(sub)));
  ASSERT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"),
                             format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                    svc.gatewayPort(), svc.adminPort()),
                             0644));
  ASSERT_FALSE(fs::writeFile(dir.file("bin/mvn"), "#!/bin/sh\necho mvn done\n", 0755));
  const std::string program = dir.file("tw-cli");
  std::filesystem::copy_file(TW_CLI_BINARY, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  for (const char* sub : {"Tarnwick", "bin", "home"}) ASSERT_EQ(::chmod(dir.file(sub).c_str(), 0755), 0);
  if (root) {
    for (const char* sub : {"tmp", "out"}) {
      ASSERT_EQ(::chown(dir.file(sub).c_str(), test::otherUserID, test::otherUserID), 0);
    }
  }

  std::vector<std::string> prefix;
  if (root) {
    prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(test::otherUserID),
              "--regid=" + std::to_string(test::otherUserID), "--clear-groups"};
  }
  prefix.insert(prefix.end(), {"/usr/bin/prlimit", "--nproc=1", program});
  // LeakSanitizer's check at exit needs a thread of its own, which the limit
  // refuses as well.
  const std::vector<std::string> env = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                                        "TMPDIR=" + dir.file("tmp"), "PROGRAMDATA=" + dir.path(),
                                        "ASAN_OPTIONS=detect_leaks=0"};

  const std::string noThread = "cannot start a thread: resource temporarily unavailable";
  const limitedCommand commands[] = {
      {"download in race mode",
       {"download", "--mode", "race", "--progress", "none", "--admin-url", svc.adminURL(), "--O",
        dir.file("out/a.bin"), "http://example.test/a.bin"},
       40,
       "download failed: " + noThread},
      {"status", {"status"}, 0, ""},
      {"a routed tool", {"mvn", "-B", "package"}, 1, "tw-cli: OPERATION_FAILED: cannot run mvn: " + noThread},
  };
  for (const limitedCommand& c : commands) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args(prefix.begin() + 1, prefix.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::ProcessRun run = test::runProgramIn(dir.file("home"), prefix.front(), args, env);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    EXPECT_TRUE(contains(run.err, "tw-cli: warning: signal handling: " + noThread)) << run.err;
    EXPECT_TRUE(contains(run.err, c.stderrHolds)) << run.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("tmp"))) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << join(left, ", ");
  }
}

}  // namespace
}  // namespace tw
