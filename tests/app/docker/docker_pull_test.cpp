// Image planning and the accelerated pull: plans per registry, the pull
// argument rules, and the Docker calls with their fallbacks and warnings.
#include <gtest/gtest.h>

#include "app/docker/docker_image.h"
#include "app/docker/docker_test_support.h"

namespace tw {
namespace {

using testing::DockerTest;
using testing::exitStatusError;
using testing::FakeDockerRunner;

// These are the mirror hosts for accelerated references: hub for Docker Hub repositories and ghcr
// for the ghcr.io registry.
const std::string hub = "docker.tarnwick.internal:5443";
const std::string ghcr = "ghcr.tarnwick.internal:5443";
// A well-formed digest of 64 hex characters; even so, digest references are never accelerated.
const std::string digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// In each case a direct plan is still a successful plan. The expected ImagePlan values are
// compared by the named fields below.
TEST(DockerImagePlan, PlansByRegistry) {
  // Short names get library/ and :latest. One leading slash is dropped, and docker.io,
  // index.docker.io and registry-1.docker.io map to the hub mirror. Host matching is
  // case-sensitive (GHCR.io goes direct). Input keeps raw blanks for accelerated plans but is
  // trimmed for direct ones. Length example: "someuser/" plus 240 characters is 249 and is
  // accelerated, while plus 247 it is 256, over 255, and goes direct.
  const std::vector<std::pair<std::string, ImagePlan>> cases = {
      {"nginx", {"nginx", "nginx:latest", hub + "/library/nginx:latest", false, ""}},
      {"nginx:1.25", {"nginx:1.25", "nginx:1.25", hub + "/library/nginx:1.25", false, ""}},
      {"/nginx", {"/nginx", "nginx:latest", hub + "/library/nginx:latest", false, ""}},
      {" nginx\t", {" nginx\t", "nginx:latest", hub + "/library/nginx:latest", false, ""}},
      {"user/app", {"user/app", "user/app:latest", hub + "/user/app:latest", false, ""}},
      {"docker.io/library/redis:7", {"docker.io/library/redis:7", "docker.io/library/redis:7", hub + "/library/redis:7", false, ""}},
      {"index.docker.io/user/app:2", {"index.docker.io/user/app:2", "index.docker.io/user/app:2", hub + "/user/app:2", false, ""}},
      {"registry-1.docker.io/app", {"registry-1.docker.io/app", "registry-1.docker.io/app:latest", hub + "/app:latest", false, ""}},
      {"ghcr.io/owner/app", {"ghcr.io/owner/app", "ghcr.io/owner/app:latest", ghcr + "/owner/app:latest", false, ""}},
      {"/ghcr.io/owner/app:v2", {"/ghcr.io/owner/app:v2", "ghcr.io/owner/app:v2", ghcr + "/owner/app:v2", false, ""}},
      {"registry.example:5000/team/app", {"registry.example:5000/team/app", "registry.example:5000/team/app", "", true, "registry is not accelerated"}},
      {" localhost/app ", {"localhost/app", "localhost/app", "", true, "registry is not accelerated"}},
      {"GHCR.io/owner/app", {"GHCR.io/owner/app", "GHCR.io/owner/app", "", true, "registry is not accelerated"}},
      {"nginx@" + digest, {"nginx@" + digest, "nginx@" + digest, "", true, "digest references are handled by Docker"}},
      {"nginx@bogus", {"nginx@bogus", "nginx@bogus", "", true, "digest references are handled by Docker"}},
      // Only the repository path counts against the 255-character limit.
      {"someuser/" + std::string(240, 'a'),
       {"someuser/" + std::string(240, 'a'), "someuser/" + std::string(240, 'a') + ":latest",
        hub + "/someuser/" + std::string(240, 'a') + ":latest", false, ""}},
      {"someuser/" + std::string(247, 'a'),
       {"someuser/" + std::string(247, 'a'), "someuser/" + std::string(247, 'a'), "", true, "image syntax is handled by Docker"}},
      {"Nginx", {"Nginx", "Nginx", "", true, "image syntax is handled by Docker"}},
      {"//nginx", {"//nginx", "//nginx", "", true, "image syntax is handled by Docker"}},
      {"/Nginx", {"/Nginx", "/Nginx", "", true, "image syntax is handled by Docker"}},
  };
  // ASSERT_TRUE makes a rejected reference stop the case, since only the empty inputs in the next
  // test may fail.
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    auto plan = planImage(raw);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->Input, want.Input);
    EXPECT_EQ(plan->Original, want.Original);
    EXPECT_EQ(plan->Accelerated, want.Accelerated);
    EXPECT_EQ(plan->Direct, want.Direct);
    EXPECT_EQ(plan->Reason, want.Reason);
  }
}

// Only a reference that is empty after trimming, or a Docker Hub path that is empty, fails
// planning. The message quotes the raw input unless that input is the empty string.
TEST(DockerImagePlan, RejectsEmptyReferences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unsupported image: empty image reference"},
      {"  ", "unsupported image \"  \": empty image reference"},
      {"/", "unsupported image \"/\": empty DockerHub repository path"},
      {" / ", "unsupported image \" / \": empty DockerHub repository path"},
  };
  for (const auto& [raw, text] : cases) {
    auto plan = planImage(raw);
    ASSERT_FALSE(plan) << raw;
    EXPECT_EQ(plan.error().text(), text);
    // The error is an UnsupportedImageError with no error code and no exit code attached; the
    // INVALID_ARGUMENT code and exit 1 seen in explain output are not set here.
    EXPECT_NE(findError<UnsupportedImageError>(plan.error()), nullptr);
    EXPECT_FALSE(findErrorCode(plan.error()));
    EXPECT_FALSE(findExitCode(plan.error()));
  }
}

// The pull options accepted here are --platform (with a separate or = value), -q/--quiet and
// --disable-content-trust. --platform consumes the next word even if it is "-q", and an empty
// image string passes, because emptiness is left to planImage. Errors are: a word count other than
// one, -a/--all-tags anywhere, a trailing --platform, and unknown options including a lone "-".
TEST(DockerPullArgs, AcceptedOptionsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> pullArgs;
    std::string image;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"nginx"}, {}, "nginx", ""},
      {{"nginx", "-q"}, {"-q"}, "nginx", ""},
      {{"--platform", "linux/arm64", "--quiet", "x", "--disable-content-trust"},
       {"--platform", "linux/arm64", "--quiet", "--disable-content-trust"}, "x", ""},
      {{"--platform", "-q", "x"}, {"--platform", "-q"}, "x", ""},
      {{"--platform=linux/amd64", "--disable-content-trust=false", ""},
       {"--platform=linux/amd64", "--disable-content-trust=false"}, "", ""},
      {{}, {}, "", "unsupported image: docker pull requires exactly one image, got 0"},
      {{"a", "b"}, {}, "", "unsupported image: docker pull requires exactly one image, got 2"},
      {{"-a", "nginx"}, {}, "", "unsupported image: `docker pull --all-tags` is not supported in v1"},
      {{"nginx", "--all-tags"}, {}, "", "unsupported image: `docker pull --all-tags` is not supported in v1"},
      {{"nginx", "--platform"}, {}, "", "unsupported image: `--platform` requires a value"},
      {{"--foo", "nginx"}, {}, "", "unsupported image: unsupported docker pull option --foo"},
      {{"nginx", "-"}, {}, "", "unsupported image: unsupported docker pull option -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(commandDisplay(c.args));
    auto parsed = parsePullArgs(c.args);
    // Error cases check only the message and skip the value checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->pullArgs, c.pullArgs);
    EXPECT_EQ(parsed->image, c.image);
  }
}

using DockerPull = DockerTest;

// One accelerated pull of "nginx -q" under every outcome of its Docker calls.
TEST_F(DockerPull, AcceleratedRoadAndItsFallbacks) {
  // These are the expected command lines for args {"nginx","-q"}. The direct fallback puts pull
  // options before the image, so it reads "pull -q nginx" rather than the original order.
  const std::string mirror = hub + "/library/nginx:latest";
  const std::string inspect = "docker image inspect " + mirror;
  const std::string mirrorPull = "docker pull -q " + mirror;
  const std::string tag = "docker tag " + mirror + " nginx:latest";
  const std::string rmi = "docker rmi " + mirror;
  const std::string plainPull = "docker pull -q nginx";
  const std::string progress = "tw-cli: pulling nginx:latest via " + mirror + "\n";
  struct Case {
    std::string name;
    // The answers map a displayed command line to the error the fake returns for it; an empty map
    // makes inspect succeed, which counts as the mirror tag already existing.
    std::map<std::string, Error> answers;
    bool strict;
    std::vector<std::string> calls;
    std::string lines;
    int exitCode;  // of the result; 0 for success
  };
  // Inspect exit 1 means the tag is new, so it is removed after tagging. Any other inspect
  // failure, even exit status 0, is unclear: it warns and keeps the tag. A failed mirror pull or
  // tag falls back to a direct pull unless strict, in which case that step's status is returned
  // with no warning. After a failed tag the new mirror tag is still removed, and a failed removal
  // only warns.
  const std::vector<Case> cases = {
      {"new mirror tag is removed", {{inspect, exitStatusError(1)}}, false,
       {"output: " + inspect, "run: " + mirrorPull, "run: " + tag, "run: " + rmi}, progress, 0},
      {"existing mirror tag stays", {}, false, {"output: " + inspect, "run: " + mirrorPull, "run: " + tag}, progress, 0},
      {"unclear inspect keeps the tag", {{inspect, newError("exec: \"docker\": executable file not found in $PATH")}}, false,
       {"output: " + inspect, "run: " + mirrorPull, "run: " + tag},
       progress + "tw-cli: warning: cannot determine whether accelerated tag already exists; preserving it after pull: "
                  "exec: \"docker\": executable file not found in $PATH\n",
       0},
      {"inspect with status 0 is unclear", {{inspect, exitStatusError(0)}}, false,
       {"output: " + inspect, "run: " + mirrorPull, "run: " + tag},
       progress + "tw-cli: warning: cannot determine whether accelerated tag already exists; preserving it after pull: "
                  "exit status 0\n",
       0},
      {"mirror pull fails", {{inspect, exitStatusError(1)}, {mirrorPull, exitStatusError(2)}, {plainPull, exitStatusError(5)}},
       false, {"output: " + inspect, "run: " + mirrorPull, "run: " + plainPull},
       progress + "tw-cli: warning: accelerated pull failed; falling back to direct Docker pull: exit status 2\n", 5},
      {"mirror pull fails, strict", {{inspect, exitStatusError(1)}, {mirrorPull, exitStatusError(2)}}, true,
       {"output: " + inspect, "run: " + mirrorPull}, progress, 2},
      {"tag fails", {{inspect, exitStatusError(1)}, {tag, exitStatusError(3)}}, false,
       {"output: " + inspect, "run: " + mirrorPull, "run: " + tag, "run: " + plainPull, "run: " + rmi},
       progress + "tw-cli: warning: accelerated image tagging failed; falling back to direct Docker pull: exit status 3\n",
       0},
      {"tag fails, strict", {{inspect, exitStatusError(1)}, {tag, exitStatusError(3)}}, true,
       {"output: " + inspect, "run: " + mirrorPull, "run: " + tag}, progress, 3},
      {"removal fails", {{inspect, exitStatusError(1)}, {rmi, exitStatusError(1)}}, true,
       {"output: " + inspect, "run: " + mirrorPull, "run: " + tag, "run: " + rmi},
       progress + "tw-cli: warning: failed to remove accelerated tag " + mirror + ": exit status 1\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerRunner runner;
    // A fresh runner and cleared diagnostics keep each case's calls and lines separate from the
    // previous case.
    for (const auto& [line, err] : c.answers) runner.answer(line, err);
    diagnostics.clear();
    const int cleanupsBefore = cleanups;
    // The first option field carries strict; an exit code of 5 in the failing mirror case shows
    // that the result is the direct pull's status.
    Error err = runDockerPull(Context::background(), runner, {"nginx", "-q"}, {c.strict, false, false});
    EXPECT_EQ(ExitCode(err), c.exitCode) << err.text();
    EXPECT_EQ(runner.calls(), c.calls);
    EXPECT_EQ(lines(), c.lines);
    // Cleanup counts once per run in every outcome, including strict early returns.
    EXPECT_EQ(cleanups, cleanupsBefore + 1);
  }
}

// When the service is not ready and strict is off, the pull warns and runs a direct pull. Under
// strict the readiness error is returned unchanged and Docker is never called.
TEST_F(DockerPull, ServiceNotReady) {
  readinessError = newError("Tarnwick service did not become healthy within 30s");
  // The fallback pulls the argument as given, blanks included.
  EXPECT_FALSE(runDockerPull(Context::background(), docker, {" nginx "}, {}));
  EXPECT_EQ(docker.calls(), std::vector<std::string>{"run: docker pull ' nginx '"});
  EXPECT_EQ(lines(),
            "tw-cli: warning: Tarnwick is not ready; falling back to direct Docker pull: Tarnwick service did not "
            "become healthy within 30s\n");

  FakeDockerRunner strictRunner;
  Error err = runDockerPull(Context::background(), strictRunner, {"nginx"}, {true, false, false});
  EXPECT_EQ(err, readinessError);
  EXPECT_TRUE(strictRunner.calls().empty());
  // Neither run reaches the step that `cleanups` counts, because that count only rises once the
  // service is ready.
  EXPECT_EQ(cleanups, 0);
}

// A registry with a port gives a direct plan. The service is never asked, the trimmed reference is
// pulled even under strict, and Docker's failing status is returned as is. This run also prints a
// decision line with the reason.
TEST_F(DockerPull, DirectPlansNeverAskTheService) {
  Error status = exitStatusError(4);
  docker.answer("docker pull --platform linux/arm64 localhost:5000/app", status);
  Error err = runDockerPull(Context::background(), docker, {"--platform", "linux/arm64", " localhost:5000/app "},
                            {true, true, false});
  EXPECT_EQ(err, status);
  EXPECT_EQ(docker.calls(), std::vector<std::string>{"run: docker pull --platform linux/arm64 localhost:5000/app"});
  EXPECT_EQ(lines(), "tw-cli: decision=direct reason=registry is not accelerated\n");
  EXPECT_EQ(readinessCalls, 0);
}

// Arguments that the parser rejects are handed to docker pull exactly as received, even under
// strict. The run reports a passthrough decision with the parser's reason, and the service is
// never checked.
TEST_F(DockerPull, UnsupportedArgumentsPassThroughAsReceived) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "docker pull requires exactly one image, got 0"},
      {{"a", "b"}, "docker pull requires exactly one image, got 2"},
      {{"nginx", "-a"}, "`docker pull --all-tags` is not supported in v1"},
      {{"--foo=1", "nginx"}, "unsupported docker pull option --foo=1"},
  };
  for (const auto& [args, reason] : cases) {
    FakeDockerRunner runner;
    diagnostics.clear();
    EXPECT_FALSE(runDockerPull(Context::background(), runner, args, {true, true, false}));
    // The expected call keeps the caller's order: for example {"nginx","-a"} becomes "docker pull
    // nginx -a", unlike the accelerated fallback, which reorders.
    std::vector<std::string> words{"docker", "pull"};
    words.insert(words.end(), args.begin(), args.end());
    EXPECT_EQ(runner.calls(), std::vector<std::string>{"run: " + commandDisplay(words)});
    EXPECT_EQ(lines(), "tw-cli: decision=passthrough reason=unsupported image: " + reason + "\n");
  }
  EXPECT_EQ(readinessCalls, 0);
}

// A reference that planning rejects is returned as the error; it is not passed to Docker, and no
// readiness check happens.
TEST_F(DockerPull, RejectedReferenceRunsNothing) {
  Error err = runDockerPull(Context::background(), docker, {"/"}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unsupported image \"/\": empty DockerHub repository path");
  EXPECT_TRUE(docker.calls().empty());
  EXPECT_EQ(readinessCalls, 0);
}

}  // namespace
}  // namespace tw
