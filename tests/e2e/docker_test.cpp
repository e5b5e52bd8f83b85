// `tw-cli docker ...` run by the built binary with a fake `docker` first on
// PATH (the real client in /usr/local/bin stays off it): pass-through with
// the exit status, the verbose lines, JSON mode's silence, the accelerated
// pull and compose up against the fake service, and the explain plan.
//
// Every run gets its own PATH, HOME, PROGRAMDATA and TMPDIR. A proxy on a
// closed loopback port catches any request that would leave the machine (the
// service's own loopback addresses never use a proxy).
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/command_display.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/read_file.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

// The reference every accelerated `nginx` pull is expected to go through: it appears in the
// inspect, pull, tag and rmi calls, in the verbose lines and in the explain plan.
const std::string mirror = "docker.tarnwick.internal:5443/library/nginx:latest";

// One temporary directory holds the fake `docker` in bin, a home, a Tarnwick folder for the
// service file, the fake's script and its log. `run` points each CLI run at them, and `calls`
// reads back what the fake saw.
class DockerWorld {
 public:
  // The fs helpers return a falsy value on success, so each EXPECT_FALSE checks that a setup step
  // worked. The wrapper is written with mode 0755 so PATH lookup can execute it, and it hands
  // every argument to the fixture script.
  DockerWorld() {
    EXPECT_FALSE(fs::mkdirAll(dir.file("bin")));
    EXPECT_FALSE(fs::mkdirAll(dir.file("home")));
    EXPECT_FALSE(fs::mkdirAll(dir.file("Tarnwick")));
    EXPECT_FALSE(fs::writeFile(dir.file("bin/docker"),
                               "#!/bin/sh\nexec python3 '" TW_FIXTURES_DIR "/fake_docker.py' \"$@\"\n", 0755));
    // Starts with no scripted answers; the bare `docker` run below shows that an unscripted call
    // exits 0.
    script("[]");
  }

  // The fake docker's answers (see fake_docker.py).
  void script(const std::string& json) { EXPECT_FALSE(fs::writeFile(dir.file("docker-script.json"), json)); }

  // Makes the fake service the installed one.
  void install(const FakeService& svc) {
    // PROGRAMDATA is set to the directory in `run`, so this file is at
    // PROGRAMDATA/Tarnwick/service.json. Both addresses carry a port only, for example ":5443".
    EXPECT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"),
                               format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                      svc.gatewayPort(), svc.adminPort())));
  }

  // bin comes before /usr/bin, so the fake is found first. Both proxy spellings point at port 9 on
  // loopback, which is closed. The two FAKE_DOCKER_ variables tell the fake where to log and what
  // to answer.
  test::ProcessRun run(const std::vector<std::string>& args) const {
    return test::runCLI(args, std::vector<std::string>{
                                  "PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                                  "PROGRAMDATA=" + dir.path(), "TMPDIR=" + dir.path(),
                                  "HTTPS_PROXY=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
                                  "FAKE_DOCKER_LOG=" + dir.file("docker.log"),
                                  "FAKE_DOCKER_SCRIPT=" + dir.file("docker-script.json")});
  }

  // Every docker call, as its displayed command line.
  std::vector<std::string> calls() const {
    // The fake writes one JSON array of arguments per call, without "docker". A missing log means
    // no call was made, so the result is empty.
    std::vector<std::string> out;
    auto text = test::readFile(dir.file("docker.log"));
    if (!text) return out;
    // trimSpace drops the final newline, so split yields no trailing empty entry.
    for (const std::string& line : split(trimSpace(*text), "\n")) {
      if (line.empty()) continue;
      auto doc = json::parse(line);
      EXPECT_TRUE(doc) << line;
      std::vector<std::string> words{"docker"};
      for (const json::Value& v : doc->items()) words.push_back(v.asString());
      // commandDisplay is the same rendering the CLI uses for its `exec` lines, so expected calls
      // and verbose output share one quoting.
      out.push_back(commandDisplay(words));
    }
    return out;
  }

  // Every path above is derived from this directory, and the log grows across runs of the same
  // world.
  TempDir dir;
};

TEST(DockerCLI, PassesThroughWithDockersExitStatus) {
  DockerWorld w;
  w.script(R"([{"args": ["ps", "-a"], "exit": 7, "stdout": "CONTAINER ID\n", "stderr": "daemon down\n"}])");
  auto run = w.run({"docker", "ps", "-a"});
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_EQ(run.out, "CONTAINER ID\n");
  // Only a prefix is checked, so the CLI may add to Docker's stderr.
  EXPECT_TRUE(hasPrefix(run.err, "daemon down\n")) << run.err;
  EXPECT_EQ(w.calls(), std::vector<std::string>{"docker ps -a"});

  // With no arguments at all the call still goes through. The log keeps the earlier call, so both
  // calls appear.
  auto bare = w.run({"docker"});
  EXPECT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_EQ(w.calls(), (std::vector<std::string>{"docker ps -a", "docker"}));
}

TEST(DockerCLI, VerboseLinesShowDecisionsAndCommandLines) {
  DockerWorld w;
  auto run = w.run({"--verbose", "docker", "--context=ci", "ps"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err,
            "tw-cli: decision=passthrough reason=command is not an image pull\n"
            "tw-cli: exec docker --context=ci ps\n");

  // A global option such as `-l debug` ahead of `pull` makes the command unclassifiable, so it
  // passes through even though it is a pull.
  run = w.run({"--verbose", "docker", "-l", "debug", "pull", "nginx"});
  EXPECT_EQ(run.err,
            "tw-cli: decision=passthrough reason=Docker global arguments cannot be safely classified\n"
            "tw-cli: exec docker -l debug pull nginx\n");

  // A pull from a registry that is not accelerated runs directly as typed.
  run = w.run({"--verbose", "docker", "pull", "localhost:5000/app"});
  EXPECT_EQ(run.err,
            "tw-cli: decision=direct reason=registry is not accelerated\n"
            "tw-cli: exec docker pull localhost:5000/app\n");
  EXPECT_EQ(w.calls(), (std::vector<std::string>{"docker --context=ci ps", "docker -l debug pull nginx",
                                                 "docker pull localhost:5000/app"}));
}

TEST(DockerCLI, JSONModePrintsNoDockerLines) {
  DockerWorld w;
  w.script(R"([{"args": ["ps"], "exit": 3, "stderr": "daemon down\n"}])");
  // Even with --verbose, JSON mode puts only one JSON error object on stderr. Its message joins
  // Docker's stderr with the exit status, and the CLI exits with Docker's code.
  auto run = w.run({"--json", "--verbose", "docker", "ps"});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.err.find("tw-cli: "), std::string::npos) << run.err;
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "TOOL_EXECUTION_FAILED");
  EXPECT_EQ(doc->find("message")->asString(), "daemon down: exit status 3");
  EXPECT_EQ(doc->find("exit_code")->asInt(), 3);
}

TEST(DockerCLI, AcceleratedPullThroughTheInstalledService) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  DockerWorld w;
  w.install(svc);
  // A failing inspect means the mirror image is not local, so it must be pulled. The global `-D`
  // is kept on each of the four calls.
  w.script(R"([{"args": ["-D", "image", "inspect", ")" + mirror + R"("], "exit": 1, "stderr": "No such image\n"}])");
  auto run = w.run({"--verbose", "docker", "-D", "pull", "nginx"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(w.calls(), (std::vector<std::string>{
                           "docker -D image inspect " + mirror,
                           "docker -D pull " + mirror,
                           "docker -D tag " + mirror + " nginx:latest",
                           "docker -D rmi " + mirror,
                       }));
  EXPECT_EQ(run.err, "tw-cli: decision=accelerate reason=" + mirror + "\n" +
                         "tw-cli: pulling nginx:latest via " + mirror + "\n" +
                         "tw-cli: exec docker -D image inspect " + mirror + "\n" +
                         "No such image\n" +
                         "tw-cli: exec docker -D pull " + mirror + "\n" +
                         "tw-cli: exec docker -D tag " + mirror + " nginx:latest\n" +
                         "tw-cli: exec docker -D rmi " + mirror + "\n");
}

TEST(DockerCLI, MirrorPullFailureFallsBackUnlessStrict) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  DockerWorld w;
  w.install(svc);
  w.script(R"([{"args": ["pull", ")" + mirror + R"("], "exit": 9, "stderr": "manifest unknown\n"}])");

  // With --strict the mirror pull's exit status 9 is final and no direct pull follows.
  auto strict = w.run({"--strict", "docker", "pull", "nginx"});
  EXPECT_EQ(strict.exitCode, 9);
  EXPECT_EQ(w.calls(), (std::vector<std::string>{"docker image inspect " + mirror, "docker pull " + mirror}));

  auto normal = w.run({"docker", "pull", "nginx"});
  EXPECT_EQ(normal.exitCode, 0) << normal.err;
  EXPECT_EQ(w.calls(), (std::vector<std::string>{"docker image inspect " + mirror, "docker pull " + mirror,
                                                 "docker image inspect " + mirror, "docker pull " + mirror,
                                                 "docker pull nginx"}));
  EXPECT_NE(normal.err.find("tw-cli: warning: accelerated pull failed; falling back to direct Docker pull: exit status 9\n"),
            std::string::npos)
      << normal.err;

  // In JSON mode the same fallback prints nothing: no decision, progress,
  // exec or warning line, and Docker's own error output is captured.
  auto quiet = w.run({"--json", "--verbose", "docker", "pull", "nginx"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // 2 strict calls, 3 from the normal run and 3 from the quiet fallback.
  EXPECT_EQ(w.calls().size(), 8u);
}

TEST(DockerCLI, ComposeUpPrePullsThenRunsAsTyped) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  DockerWorld w;
  w.install(svc);
  // `web` depends on `db`, so both are pre-pulled. `other` is neither named nor depended on, so it
  // is skipped.
  w.script(R"([{"args": ["compose", "-f", "a.yml", "config", "--format", "json"],
               "stdout": "{\"services\": {\"web\": {\"image\": \"nginx\", \"depends_on\": {\"db\": {}}},\n \"db\": {\"image\": \"registry.example:5000/db\"}, \"other\": {\"image\": \"redis\"}}}"}])");
  auto run = w.run({"docker", "compose", "-f", "a.yml", "up", "-d", "web"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // `db` is on a registry that is not accelerated, so it is pulled directly; `nginx` goes through
  // the mirror. After the pre-pulls, the compose command runs exactly as typed.
  EXPECT_EQ(w.calls(), (std::vector<std::string>{
                           "docker compose -f a.yml config --format json",
                           "docker pull registry.example:5000/db",
                           "docker image inspect " + mirror,
                           "docker pull " + mirror,
                           "docker tag " + mirror + " nginx:latest",
                           "docker compose -f a.yml up -d web",
                       }));
  // Without --verbose the only line left is the progress line for the accelerated image.
  EXPECT_EQ(run.err, "tw-cli: pulling nginx:latest via " + mirror + "\n");
}

// A help request or a dry run goes to Docker as typed: the compose
// configuration is not read, the service is not asked, nothing is pulled or
// tagged.
TEST(DockerCLI, HelpAndDryRunGoStraightToDocker) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  DockerWorld w;
  w.install(svc);
  // A compose config read would get an answer from this script, so the checks below show that the
  // CLI chose not to read it.
  w.script(R"([{"args": ["compose"], "prefix": true,
               "stdout": "{\"services\": {\"web\": {\"image\": \"nginx\"}}}"}])");
  struct Case {
    std::vector<std::string> args;  // after "docker"
    std::string sent;               // the one Docker call; "" for the arguments as typed
  };
  // --help, -h and --dry-run count wherever they appear, before or after the subcommand and even
  // after an image name.
  const Case cases[] = {
      {{"compose", "up", "--help"}, ""},
      {{"compose", "up", "-h"}, ""},
      {{"compose", "-f", "a.yml", "up", "-d", "--dry-run", "web"}, ""},
      {{"compose", "up", "--dry-run=true"}, ""},
      {{"compose", "--dry-run", "up", "-d"}, ""},
      {{"compose", "--dry-run", "pull"}, ""},
      {{"compose", "--help", "pull"}, ""},
      {{"compose", "pull", "--help"}, ""},
      {{"compose", "pull", "-h", "web"}, ""},
      {{"pull", "--help"}, ""},
      {{"pull", "-h"}, ""},
      {{"pull", "nginx", "--help"}, ""},
      {{"image", "pull", "-h"}, "docker pull -h"},  // the pull's passthrough names `pull` alone
  };
  // Number of log entries seen before the current case, so each case checks only its own calls.
  size_t seen = 0;
  for (const Case& c : cases) {
    std::vector<std::string> typed{"docker"};
    typed.insert(typed.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(commandDisplay(typed));
    auto run = w.run(typed);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> calls = w.calls();
    // Exactly one call per case; std::min keeps the start inside the log if it is shorter than
    // expected.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(std::min(seen, calls.size())), calls.end()),
              std::vector<std::string>{c.sent.empty() ? commandDisplay(typed) : c.sent});
    seen = calls.size();
  }
  // No case contacted the service at all.
  EXPECT_TRUE(svc.requests().empty()) << svc.requests().size() << " requests to the service";

  auto verbose = w.run({"--verbose", "docker", "compose", "up", "--help"});
  EXPECT_EQ(verbose.err,
            "tw-cli: decision=passthrough reason=Compose help or dry run is handled by Docker\n"
            "tw-cli: exec docker compose up --help\n");
}

TEST(DockerCLI, ExplainPlan) {
  DockerWorld w;
  // The plan goes to stdout and names the mirror the pull would use, the direct fallback, and the
  // command to run it for real.
  auto text = w.run({"--explain", "docker", "pull", "nginx"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out,
            "command: docker pull nginx\n"
            "service: required for network operations\n"
            "URL: nginx:latest -> " + mirror + "\n"
            "note: Direct fallback on acceleration failure: true\n"
            "next: tw-cli docker pull nginx\n");

  // "/" has an empty DockerHub repository path, so it fails with exit 1, an empty stdout and a
  // pointer to `help docker`.
  auto rejected = w.run({"--json", "--explain", "docker", "pull", "/"});
  EXPECT_EQ(rejected.exitCode, 1);
  EXPECT_EQ(rejected.out, "");
  auto doc = json::parse(rejected.err);
  ASSERT_TRUE(doc) << rejected.err;
  EXPECT_EQ(doc->find("code")->asString(), "INVALID_ARGUMENT");
  EXPECT_EQ(doc->find("message")->asString(), "unsupported image \"/\": empty DockerHub repository path");
  EXPECT_EQ(json::encode(*doc->find("next_command")), R"(["tw-cli","help","docker"])");
  // Neither explain run, valid or rejected, called Docker.
  EXPECT_TRUE(w.calls().empty());
}

}  // namespace
}  // namespace tw
