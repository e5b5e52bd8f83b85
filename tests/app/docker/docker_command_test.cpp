// The Docker front end: the global option split, the routing of command
// shapes, pass-through of results and the decorating runners.
#include <gtest/gtest.h>

#include "app/docker/docker_command.h"
#include "app/docker/docker_test_support.h"

namespace tw {
namespace {

using testing::DockerTest;
using testing::exitStatusError;
using testing::FakeDockerRunner;

// Global options are split off only when every argument before the command is understood. Options
// that take a value, such as -H and --log-level, consume the next argument, while inline forms
// like -Hx or --context=ci stand alone. Any refusal (a missing value, --, help, version, -l, -v or
// an unknown option) gives ok false and leaves every argument as a command argument. An empty
// argument or a lone "-" starts the command.
TEST(DockerGlobalArgs, Split) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> global, command;
  };
  const std::vector<Case> cases = {
      {{}, true, {}, {}},
      {{"ps", "-a"}, true, {}, {"ps", "-a"}},
      {{""}, true, {}, {""}},
      {{"-", "x"}, true, {}, {"-", "x"}},
      {{"--context=ci", "ps"}, true, {"--context=ci"}, {"ps"}},
      {{"-Hunix:///d.sock", "-cctx", "pull", "x"}, true, {"-Hunix:///d.sock", "-cctx"}, {"pull", "x"}},
      {{"--host", "tcp://h:2375", "--tlsverify", "-D", "--tls=false", "info"},
       true,
       {"--host", "tcp://h:2375", "--tlsverify", "-D", "--tls=false"},
       {"info"}},
      {{"-H", "--debug", "ps"}, true, {"-H", "--debug"}, {"ps"}},  // the value is taken whatever it holds
      {{"--log-level", "debug", "--config=/c", "--tlscacert=a", "--tlscert", "b", "--tlskey=c", "version"},
       true,
       {"--log-level", "debug", "--config=/c", "--tlscacert=a", "--tlscert", "b", "--tlskey=c"},
       {"version"}},
      {{"--debug"}, true, {"--debug"}, {}},
      {{"-H"}, false, {}, {"-H"}},
      {{"--debug", "--", "pull", "busybox"}, false, {}, {"--debug", "--", "pull", "busybox"}},
      {{"--help"}, false, {}, {"--help"}},
      {{"--version"}, false, {}, {"--version"}},
      {{"-D", "-l", "debug", "pull", "nginx"}, false, {}, {"-D", "-l", "debug", "pull", "nginx"}},
      {{"-v"}, false, {}, {"-v"}},
      {{"--hostname=x", "ps"}, false, {}, {"--hostname=x", "ps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(commandDisplay(c.args));
    dockerGlobalArgsSplit split = splitDockerGlobalArgs(c.args);
    EXPECT_EQ(split.ok, c.ok);
    EXPECT_EQ(split.global, c.global);
    EXPECT_EQ(split.commandArgs, c.command);
  }
  // Only a short flag with its value fused to it counts as carrying an inline value; a bare -H or
  // --host needs the next argument.
  EXPECT_TRUE(dockerGlobalFlagWithInlineValue("-Hx"));
  EXPECT_FALSE(dockerGlobalFlagWithInlineValue("-H"));
  EXPECT_FALSE(dockerGlobalFlagWithInlineValue("--host"));
}

using DockerFrontEnd = DockerTest;

// Every case makes exactly one Docker call with the arguments as typed. Verbose mode adds a
// decision line (except for a bare docker) and an exec line, and the exec display shell-quotes
// arguments, as the `echo 'hi there'` case shows.
TEST_F(DockerFrontEnd, PassesThroughWhatItDoesNotAccelerate) {
  struct Case {
    std::vector<std::string> args;
    std::string call;   // the one Docker call
    std::string lines;  // in verbose mode
  };
  // Global arguments that cannot be classified give one reason. A classified command that is not a
  // pull gives the other, and that includes the differently cased "Pull".
  const std::string unclassified = "tw-cli: decision=passthrough reason=Docker global arguments cannot be safely classified\n";
  const std::string notPull = "tw-cli: decision=passthrough reason=command is not an image pull\n";
  const std::vector<Case> cases = {
      {{}, "run: docker", "tw-cli: exec docker\n"},
      {{"ps"}, "run: docker ps", notPull + "tw-cli: exec docker ps\n"},
      {{"--context=ci", "ps"}, "run: docker --context=ci ps", notPull + "tw-cli: exec docker --context=ci ps\n"},
      {{"image", "ls"}, "run: docker image ls", notPull + "tw-cli: exec docker image ls\n"},
      {{"image"}, "run: docker image", notPull + "tw-cli: exec docker image\n"},
      {{"Pull", "nginx"}, "run: docker Pull nginx", notPull + "tw-cli: exec docker Pull nginx\n"},
      {{"run", "--rm", "alpine", "sh", "-c", "echo 'hi there'"},
       "run: docker run --rm alpine sh -c 'echo '\\''hi there'\\'''",
       notPull + "tw-cli: exec docker run --rm alpine sh -c 'echo '\\''hi there'\\'''\n"},
      {{"--debug"}, "run: docker --debug", unclassified + "tw-cli: exec docker --debug\n"},
      {{"-H"}, "run: docker -H", unclassified + "tw-cli: exec docker -H\n"},
      {{"--", "pull", "busybox"}, "run: docker -- pull busybox", unclassified + "tw-cli: exec docker -- pull busybox\n"},
      {{"--version"}, "run: docker --version", unclassified + "tw-cli: exec docker --version\n"},
      {{"-l", "debug", "pull", "nginx"},
       "run: docker -l debug pull nginx",
       unclassified + "tw-cli: exec docker -l debug pull nginx\n"},
  };
  for (const auto& c : cases) {
    for (bool verbose : {false, true}) {
      SCOPED_TRACE(commandDisplay(c.args) + (verbose ? " (verbose)" : ""));
      FakeDockerRunner runner;
      diagnostics.clear();
      // The middle option carries the verbose flag. Passthrough must return Docker's success and,
      // without verbose, print nothing.
      EXPECT_FALSE(runDockerCommandWithOptions(Context::background(), runner, c.args, {false, verbose, false}));
      EXPECT_EQ(runner.calls(), std::vector<std::string>{c.call});
      EXPECT_EQ(lines(), verbose ? c.lines : "");
    }
  }
  // No passthrough case asks whether the service is ready.
  EXPECT_EQ(readinessCalls, 0);
}

// The very Error that Docker returned comes back unchanged. This holds both for plain passthrough
// and for `pull -a nginx`, whose call is answered with the same status.
TEST_F(DockerFrontEnd, ReturnsDockersResultUnchanged) {
  Error status = exitStatusError(7);
  docker.answer("docker --context=ci ps", status);
  Error err = runDockerCommandWithOptions(Context::background(), docker, {"--context=ci", "ps"}, {});
  EXPECT_EQ(err, status);
  docker.answer("docker pull -a nginx", status);
  EXPECT_EQ(runDockerCommandWithOptions(Context::background(), docker, {"pull", "-a", "nginx"}, {true, false, false}),
            status);
}

// Both spellings plan the same four calls. An unqualified name maps to the mirror's library/ path
// with tag latest. Because inspect fails, the mirror tag was absent, so the pull is followed by
// tagging the original name and then removing the mirror tag.
TEST_F(DockerFrontEnd, ImagePullIsPlannedLikePull) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pull", "busybox"}, std::vector<std::string>{"image", "pull", "busybox"}}) {
    FakeDockerRunner runner;
    runner.answer("docker image inspect docker.tarnwick.internal:5443/library/busybox:latest", exitStatusError(1));
    EXPECT_FALSE(runDockerCommandWithOptions(Context::background(), runner, args, {}));
    EXPECT_EQ(runner.calls(), (std::vector<std::string>{
                                  "output: docker image inspect docker.tarnwick.internal:5443/library/busybox:latest",
                                  "run: docker pull docker.tarnwick.internal:5443/library/busybox:latest",
                                  "run: docker tag docker.tarnwick.internal:5443/library/busybox:latest busybox:latest",
                                  "run: docker rmi docker.tarnwick.internal:5443/library/busybox:latest",
                              }));
  }
}

// Global options are inserted right after "docker" in each of the four calls and in every exec
// line. The verbose log first states the decision, giving the mirror reference as its reason.
TEST_F(DockerFrontEnd, GlobalOptionsPrecedeEveryDockerCallAndShowInExecLines) {
  const std::string mirror = "docker.tarnwick.internal:5443/library/nginx:latest";
  docker.answer("docker -H tcp://127.0.0.1:2375 image inspect " + mirror, exitStatusError(1));
  EXPECT_FALSE(
      runDockerCommandWithOptions(Context::background(), docker, {"-H", "tcp://127.0.0.1:2375", "pull", "nginx"},
                                  {false, true, false}));
  const std::string H = "docker -H tcp://127.0.0.1:2375 ";
  EXPECT_EQ(docker.calls(), (std::vector<std::string>{
                                "output: " + H + "image inspect " + mirror,
                                "run: " + H + "pull " + mirror,
                                "run: " + H + "tag " + mirror + " nginx:latest",
                                "run: " + H + "rmi " + mirror,
                            }));
  EXPECT_EQ(lines(), "tw-cli: decision=accelerate reason=" + mirror + "\n" +
                         "tw-cli: pulling nginx:latest via " + mirror + "\n" +
                         "tw-cli: exec " + H + "image inspect " + mirror + "\n" +
                         "tw-cli: exec " + H + "pull " + mirror + "\n" +
                         "tw-cli: exec " + H + "tag " + mirror + " nginx:latest\n" +
                         "tw-cli: exec " + H + "rmi " + mirror + "\n");
  // An accelerated pull checks readiness once and runs the cleanup once.
  EXPECT_EQ(readinessCalls, 1);
  EXPECT_EQ(cleanups, 1);
}

// The global runner wraps the verbose one, so it adds --context ci before the verbose runner
// prints, and the exec line shows the options. A non-docker command such as git passes through the
// global runner untouched. Run and Output are recorded as "run:" and "output:".
TEST_F(DockerFrontEnd, DecoratorsTouchOnlyWhatTheyShould) {
  verboseCommandRunner verbose(docker);
  dockerGlobalRunner global(verbose, {"--context", "ci"});
  std::string out;
  EXPECT_FALSE(global.Run(Context::background(), "git", {"status"}));
  docker.answer("docker --context ci version", Error(), "v1\n");
  EXPECT_FALSE(global.Output(Context::background(), "docker", {"version"}, &out));
  EXPECT_EQ(out, "v1\n");
  EXPECT_EQ(docker.calls(), (std::vector<std::string>{"run: git status", "output: docker --context ci version"}));
  EXPECT_EQ(lines(), "tw-cli: exec git status\ntw-cli: exec docker --context ci version\n");
}

}  // namespace
}  // namespace tw
