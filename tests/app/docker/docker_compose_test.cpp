// The accelerated compose commands: argument classification, the project's
// configuration, service selection with dependencies, and the pre-pull.
#include <gtest/gtest.h>

#include "app/docker/docker_compose.h"
#include "app/docker/docker_test_support.h"

namespace tw {
namespace {

using testing::DockerTest;
using testing::exitStatusError;
using testing::FakeDockerRunner;

// The mirror host used for Docker Hub images; Hub names gain library/ under it, as in postgres:16.
const std::string composeHub = "docker.tarnwick.internal:5443";

// Arguments before the command are compose globals, and a global that takes a value swallows the
// next argument whatever it reads (-p takes -x, -f takes --help); a lone "-" is a global here.
// After pull or up, known options and their values are dropped and the rest are services, with
// empty ones kept. --menu takes the next word as its value, so `up --menu web` names no service.
TEST(DockerComposeArgs, Classification) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> global;
    std::string command;
    std::vector<std::string> services;
    bool noDeps;
    std::string error;
  };
  // --no-deps with no value or with =true sets noDeps, and =false clears it. --pull accepts never
  // or missing and refuses always or build. Commands other than pull and up still parse: in `logs
  // -f --tail 5 web` the options take no values, so 5 counts as a service.
  const std::vector<Case> cases = {
      {{"-f", "a.yml", "--profile", "dev", "up", "-d", "web"}, {"-f", "a.yml", "--profile", "dev"}, "up", {"web"}, false, ""},
      {{"--file=a.yml", "--compatibility", "-p", "-x", "pull", "a", "", "b"}, {"--file=a.yml", "--compatibility", "-p", "-x"}, "pull", {"a", "", "b"}, false, ""},
      {{"-", "up"}, {"-"}, "up", {}, false, ""},
      {{"up", "--no-deps", "web"}, {}, "up", {"web"}, true, ""},
      {{"up", "--no-deps=true", "web"}, {}, "up", {"web"}, true, ""},
      {{"up", "--no-deps=false", "web"}, {}, "up", {"web"}, false, ""},
      {{"up", "--pull", "never", "--pull=missing", "web"}, {}, "up", {"web"}, false, ""},
      {{"up", "--menu", "web"}, {}, "up", {}, false, ""},
      {{"up", "-t", "5", "--scale", "web=2", "--timeout", "1", "--wait-timeout", "2", "--exit-code-from", "db", "x"},
       {}, "up", {"x"}, false, ""},
      {{"up", "--scale=web=2", "--wait", "x"}, {}, "up", {"x"}, false, ""},
      {{"logs", "-f", "--tail", "5", "web"}, {}, "logs", {"5", "web"}, false, ""},
      {{"-f"}, {}, "", {}, false, "unsupported image: compose option -f requires a value"},
      {{"--ansi", "never"}, {}, "", {}, false, "usage: tw-cli docker compose pull|up [OPTIONS] [SERVICE...]"},
      {{}, {}, "", {}, false, "usage: tw-cli docker compose pull|up [OPTIONS] [SERVICE...]"},
      {{"pull", "-q"}, {}, "", {}, false, "unsupported image: docker compose pull option -q is not supported in v1"},
      {{"up", "--pull", "always"}, {}, "", {}, false,
       "unsupported image: docker compose up --pull always would pull after tw-cli pre-pull and is not supported"},
      {{"up", "--pull=build"}, {}, "", {}, false,
       "unsupported image: docker compose up --pull=build would pull after tw-cli pre-pull and is not supported"},
      {{"up", "--pull"}, {}, "", {}, false, "unsupported image: docker compose up --pull requires a value"},
      {{"up", "web", "-t"}, {}, "", {}, false, "unsupported image: compose up option -t requires a value"},
      // Help requests and dry runs are Docker's alone; a value that reads
      // "--help" is only a value, and a false one is no request.
      {{"up", "--help"}, {}, "", {}, false, "Compose help or dry run is handled by Docker"},
      {{"up", "-d", "-h", "web"}, {}, "", {}, false, "Compose help or dry run is handled by Docker"},
      {{"up", "--dry-run"}, {}, "", {}, false, "Compose help or dry run is handled by Docker"},
      {{"-f", "a.yml", "up", "--dry-run=true", "web"}, {}, "", {}, false, "Compose help or dry run is handled by Docker"},
      {{"--dry-run", "pull"}, {}, "", {}, false, "Compose help or dry run is handled by Docker"},
      {{"--dry-run", "up", "-d"}, {}, "", {}, false, "Compose help or dry run is handled by Docker"},
      {{"--help", "up"}, {}, "", {}, false, "Compose help or dry run is handled by Docker"},
      {{"-h=1", "up"}, {}, "", {}, false, "Compose help or dry run is handled by Docker"},
      {{"up", "--dry-run=false", "--help=False", "web"}, {}, "up", {"web"}, false, ""},
      {{"-f", "--help", "up", "-t", "--dry-run", "web"}, {"-f", "--help"}, "up", {"web"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(commandDisplay(c.args));
    auto parsed = parseComposeArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->globalArgs, c.global);
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->services, c.services);
    EXPECT_EQ(parsed->noDeps, c.noDeps);
    // Globals, command and commandArgs joined back together reproduce the typed arguments exactly,
    // so the command can be run as typed after pre-pulling.
    std::vector<std::string> rebuilt = parsed->globalArgs;
    rebuilt.push_back(parsed->command);
    rebuilt.insert(rebuilt.end(), parsed->commandArgs.begin(), parsed->commandArgs.end());
    EXPECT_EQ(rebuilt, c.args);
  }
}

// A depends_on that is a plain text fails the whole project, not just its own service.
TEST(DockerComposeProject, ReadsServicesAndDependencies) {
  auto project = parseComposeProject(R"({
    "name": "demo",
    "services": {
      "web": {"image": "nginx", "depends_on": {"db": {"condition": "service_started"}, "cache": {}},
              "links": [" auth : a ", "db", " ", ":x"], "ports": [{"target": 80}]},
      "db": {"Image": "postgres", "depends_on": ["cache", "auth", "cache"]},
      "cache": {"image": "redis", "depends_on": null},
      "auth": {"build": {"context": "."}, "depends_on": "  "}
    }
  })");
  ASSERT_FALSE(project) << "a text is no dependency list";
  EXPECT_EQ(project.error().text(), "unsupported depends_on format");

  project = parseComposeProject(R"({
    "services": {
      "web": {"image": "nginx", "depends_on": {"db": {"condition": "service_started"}, "cache": {}},
              "links": [" auth : a ", "db", " ", ":x"]},
      "db": {"Image": "postgres", "depends_on": ["cache", "auth", "cache"]},
      "cache": {"image": "redis", "depends_on": null},
      "auth": {"build": {"context": "."}}
    }
  })");
  ASSERT_TRUE(project) << project.error().text();
  ASSERT_EQ(project->Services.size(), 4u);
  // depends_on keys come first in sorted order (cache, db), then the links. " auth : a " gives
  // auth and "db" gives db, while " " and ":x" give nothing; repeats are kept.
  EXPECT_EQ(project->Services["web"].dependencyNames(), (std::vector<std::string>{"cache", "db", "auth", "db"}));
  // The capitalised key "Image" still fills Image.
  EXPECT_EQ(project->Services["db"].Image, "postgres");
  EXPECT_EQ(project->Services["db"].dependencyNames(), (std::vector<std::string>{"cache", "auth", "cache"}));
  // A null depends_on means no dependencies.
  EXPECT_TRUE(project->Services["cache"].dependencyNames().empty());
  EXPECT_EQ(project->Services["auth"].Image, "");

  // These are refused: broken JSON, a top level or services value that is not an object, a
  // non-text image and a non-text dependency.
  for (const char* bad : {"{", "[]", R"({"services": []})", R"({"services": {"a": {"image": 1}}})",
                          R"({"services": {"a": {"depends_on": [1]}}})"}) {
    EXPECT_FALSE(parseComposeProject(bad)) << bad;
  }
}

// Selection grows along depends_on and links until nothing new is added. From a it takes b, then c
// through b's link, and c's dependency on a adds nothing new. The unknown name ghost is skipped,
// and d, which depends on a, is not pulled in, because the walk follows dependencies in one
// direction only.
TEST(DockerComposeProject, DependencyClosure) {
  std::map<std::string, composeService> services;
  services["a"].DependsOn = {"b", "ghost"};
  services["b"].Links = {"c:alias"};
  services["c"].DependsOn = {"a"};  // a cycle ends the walk
  services["d"].DependsOn = {"a"};
  // Starting from c reaches the same three services by going round the cycle.
  for (const std::set<std::string>& start : {std::set<std::string>{"a"}, std::set<std::string>{"c"}}) {
    std::set<std::string> selected = start;
    expandComposeSelectedServices(services, selected);
    EXPECT_EQ(selected, (std::set<std::string>{"a", "b", "c"}));
  }
}

// A project of six services; inspect answers "present", so no rmi runs.
class DockerCompose : public DockerTest {
 protected:
  // Built so that each kind of plan appears. db's image is trimmed of blanks and db links to auth.
  // cache is on ghcr.io, which has its own mirror host. auth's registry has no mirror, so it is
  // pulled directly. worker has only a build, and tool shares web's image.
  const std::string projectJSON = R"({"name": "demo", "services": {
      "web": {"image": "nginx:1.25", "depends_on": {"db": {"condition": "service_started"}, "cache": {}}},
      "db": {"image": " postgres:16 ", "links": ["auth:authsvc"]},
      "cache": {"image": "ghcr.io/acme/cache"},
      "auth": {"image": "registry.example:5000/auth"},
      "worker": {"build": {"context": "."}, "depends_on": ["db"]},
      "tool": {"image": "nginx:1.25"}
    }})";

  void SetUp() override { config(projectJSON); }

  // The fake answers the config call only when `globals` matches what comes before "config", so a
  // non-empty value must end with a space.
  void config(const std::string& json, const std::string& globals = "") {
    docker.answer("docker compose " + globals + "config --format json", Error(), json);
  }

  Error run(const std::vector<std::string>& args, bool strict = false, bool verbose = false) {
    return runDockerCompose(Context::background(), docker, args, {strict, verbose, false});
  }

  // The calls that pre-pull one accelerated image whose mirror tag exists.
  static std::vector<std::string> accelerated(const std::string& original, const std::string& mirror) {
    return {"output: docker image inspect " + mirror, "run: docker pull " + mirror,
            "run: docker tag " + mirror + " " + original};
  }

  static std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // auth has no mirror, so its plan is one direct pull with no inspect or tag.
  const std::vector<std::string> authPull{"run: docker pull registry.example:5000/auth"};
  // cache carries no tag, so both the mirror name and the original name are tagged latest.
  const std::vector<std::string> cachePull =
      accelerated("ghcr.io/acme/cache:latest", "ghcr.tarnwick.internal:5443/acme/cache:latest");
  // db's image is used trimmed, so the original name tagged back is postgres:16.
  const std::vector<std::string> dbPull = accelerated("postgres:16", composeHub + "/library/postgres:16");
  const std::vector<std::string> webPull = accelerated("nginx:1.25", composeHub + "/library/nginx:1.25");
};

TEST_F(DockerCompose, UpPrePullsTheServiceAndItsDependenciesThenRunsAsTyped) {
  // Only the selected service and its dependencies are pulled, db before web, and other is left
  // out. The config call and the final compose call both carry the typed globals, and up runs with
  // its options unchanged.
  config(R"({"services": {"web": {"image": "nginx:1.25", "depends_on": ["db"]}, "db": {"image": "postgres:16"},
             "other": {"image": "redis"}}})",
         "-f a.yml --profile dev ");
  EXPECT_FALSE(run({"-f", "a.yml", "--profile", "dev", "up", "-d", "web"}));
  EXPECT_EQ(docker.calls(), concat({{"output: docker compose -f a.yml --profile dev config --format json"}, dbPull,
                                    webPull, {"run: docker compose -f a.yml --profile dev up -d web"}}));
  EXPECT_EQ(readinessCalls, 1);
  EXPECT_EQ(cleanups, 1);
  // Without verbose mode only the pulling lines are printed, one for each accelerated image.
  EXPECT_EQ(lines(), "tw-cli: pulling postgres:16 via " + composeHub + "/library/postgres:16\n" +
                         "tw-cli: pulling nginx:1.25 via " + composeHub + "/library/nginx:1.25\n");
}

TEST_F(DockerCompose, SelectionRules) {
  const std::string configCall = "output: docker compose config --format json";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  };
  // From web, depends_on adds db and cache, and db's link adds auth, so four pulls run: auth,
  // cache, db, web. `--menu web` names no service, because --menu takes web as its value, so it
  // pulls like a bare up. worker has no image but still brings in db and auth.
  const std::vector<Case> cases = {
      // Dependencies through depends_on (an object's keys) and links, in sorted order.
      {{"up", "web"}, concat({{configCall}, authPull, cachePull, dbPull, webPull, {"run: docker compose up web"}})},
      {{"up", "--no-deps=false", "web"},
       concat({{configCall}, authPull, cachePull, dbPull, webPull, {"run: docker compose up --no-deps=false web"}})},
      {{"up", "--no-deps", "web"}, concat({{configCall}, webPull, {"run: docker compose up --no-deps web"}})},
      // Every service image; two services with the same image pull it twice.
      {{"up"}, concat({{configCall}, authPull, cachePull, dbPull, webPull, webPull, {"run: docker compose up"}})},
      {{"up", "--menu", "web"},
       concat({{configCall}, authPull, cachePull, dbPull, webPull, webPull, {"run: docker compose up --menu web"}})},
      {{"up", "--pull", "never", "worker"}, concat({{configCall}, authPull, dbPull, {"run: docker compose up --pull never worker"}})},
      // pull takes no dependencies and runs no Docker Compose pull.
      {{"pull", "web"}, concat({{configCall}, webPull})},
      {{"pull", "worker"}, {configCall}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(commandDisplay(c.args));
    // Each case uses its own fake, so calls from earlier cases do not mix in.
    FakeDockerRunner runner;
    runner.answer("docker compose config --format json", Error(), projectJSON);
    EXPECT_FALSE(runDockerCompose(Context::background(), runner, c.args, {}));
    EXPECT_EQ(runner.calls(), c.calls);
  }
}

// A whitespace-only image counts as none, and with nothing to pull, readiness is never checked.
TEST_F(DockerCompose, ServicesWithoutImagesPullNothing) {
  config(R"({"services": {"a": {"build": "."}, "b": {"image": "  "}}})");
  EXPECT_FALSE(run({"pull"}));
  EXPECT_EQ(docker.calls(), std::vector<std::string>{"output: docker compose config --format json"});
  EXPECT_EQ(readinessCalls, 0);
}

// A direct pull needs no mirror, so pulling auth alone checks no readiness.
TEST_F(DockerCompose, DirectPlansOnlyLeaveTheServiceAlone) {
  EXPECT_FALSE(run({"pull", "auth"}));
  EXPECT_EQ(docker.calls(), concat({{"output: docker compose config --format json"}, authPull}));
  EXPECT_EQ(readinessCalls, 0);
}

// Each refusal, and any command other than pull or up, runs `docker compose` once with the
// arguments as typed, and verbose mode prints the reason. No config is read.
TEST_F(DockerCompose, PassesThroughWhatItCannotClassify) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"pull", "-q"}, "unsupported image: docker compose pull option -q is not supported in v1"},
      {{"up", "--pull", "always"},
       "unsupported image: docker compose up --pull always would pull after tw-cli pre-pull and is not supported"},
      {{"up", "--pull=build"},
       "unsupported image: docker compose up --pull=build would pull after tw-cli pre-pull and is not supported"},
      {{"--ansi", "never"}, "usage: tw-cli docker compose pull|up [OPTIONS] [SERVICE...]"},
      {{"ps", "-a"}, "Compose command is not pull or up"},
  };
  for (const auto& [args, reason] : cases) {
    FakeDockerRunner runner;
    diagnostics.clear();
    EXPECT_FALSE(runDockerCompose(Context::background(), runner, args, {false, true, false}));
    std::vector<std::string> words{"docker", "compose"};
    words.insert(words.end(), args.begin(), args.end());
    EXPECT_EQ(runner.calls(), std::vector<std::string>{"run: " + commandDisplay(words)});
    EXPECT_EQ(lines(), "tw-cli: decision=passthrough reason=" + reason + "\n");
  }
  EXPECT_EQ(readinessCalls, 0);
}

// With readiness failing, the default mode reads the config, warns and then runs the typed compose
// command, for pull as well as up. Strict mode returns the readiness error itself and runs nothing
// more. No cleanup runs in either mode.
TEST_F(DockerCompose, ServiceNotReadyFallsBackToDockerCompose) {
  readinessError = newError("Tarnwick service did not become healthy within 30s");
  for (const std::string command : {"pull", "up"}) {
    FakeDockerRunner runner;
    runner.answer("docker compose config --format json", Error(), R"({"services": {"web": {"image": "nginx"}}})");
    diagnostics.clear();
    EXPECT_FALSE(runDockerCompose(Context::background(), runner, {command, "web"}, {}));
    EXPECT_EQ(runner.calls(), (std::vector<std::string>{"output: docker compose config --format json",
                                                        "run: docker compose " + command + " web"}));
    EXPECT_EQ(lines(),
              "tw-cli: warning: Tarnwick is not ready; falling back to Docker Compose: Tarnwick service did not "
              "become healthy within 30s\n");

    FakeDockerRunner strictRunner;
    strictRunner.answer("docker compose config --format json", Error(), R"({"services": {"web": {"image": "nginx"}}})");
    EXPECT_EQ(runDockerCompose(Context::background(), strictRunner, {command, "web"}, {true, false, false}),
              readinessError);
    EXPECT_EQ(strictRunner.calls(), std::vector<std::string>{"output: docker compose config --format json"});
  }
  EXPECT_EQ(cleanups, 0);
}

// An unknown service name fails after the config is read and before any pull.
TEST_F(DockerCompose, FailuresStopBeforeDockerComposeRuns) {
  // A misspelt service name.
  Error err = run({"up", "wbe"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "compose service \"wbe\" not found");
  EXPECT_EQ(docker.calls(), std::vector<std::string>{"output: docker compose config --format json"});

  struct Case {
    std::string config;
    Error configErr;
    std::string text;
  };
  // Docker's exit error is wrapped, a JSON error keeps its position, and a bad depends_on is
  // reported as a parse failure. An image that trims to "/" fails image parsing, and the error
  // names the service.
  const std::vector<Case> cases = {
      {"", exitStatusError(14), "failed to inspect docker compose config: exit status 14"},
      {"not json", Error(), "parse docker compose config json: invalid character 'o' in literal null (expecting 'u') at offset 1"},
      {R"({"services": {"a": {"depends_on": 3}}})", Error(), "parse docker compose config json: unsupported depends_on format"},
      {R"({"services": {"a": {"image": " / "}}})", Error(),
       "service a image /: unsupported image \"/\": empty DockerHub repository path"},
  };
  for (const auto& c : cases) {
    FakeDockerRunner runner;
    runner.answer("docker compose config --format json", c.configErr, c.config);
    Error failed = runDockerCompose(Context::background(), runner, {"up"}, {});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed.text(), c.text);
    EXPECT_EQ(runner.calls(), std::vector<std::string>{"output: docker compose config --format json"});
  }
  // The configuration's exit status stays in the chain.
  FakeDockerRunner runner;
  runner.answer("docker compose config --format json", exitStatusError(14));
  EXPECT_EQ(ExitCode(runDockerCompose(Context::background(), runner, {"pull"}, {})), 14);
  // None of these failures reached the readiness check.
  EXPECT_EQ(readinessCalls, 0);
}

TEST_F(DockerCompose, AFailedPrePullStopsUpAndStillCleansUp) {
  // auth sorts first and its direct pull fails with status 6. The remaining pulls and compose up
  // are skipped, the status becomes the exit code, and cleanup still runs once.
  docker.answer("docker pull registry.example:5000/auth", exitStatusError(6));
  Error err = run({"up"});
  EXPECT_EQ(ExitCode(err), 6);
  EXPECT_EQ(docker.calls(), concat({{"output: docker compose config --format json"}, authPull}));
  EXPECT_EQ(cleanups, 1);

  // In strict mode a failing mirror pull ends compose pull with Docker's status.
  FakeDockerRunner runner;
  runner.answer("docker compose config --format json", Error(), R"({"services": {"a": {"image": "nginx"}, "b": {"image": "redis"}}})");
  runner.answer("docker pull " + composeHub + "/library/nginx:latest", exitStatusError(8));
  // nginx (service a) is tried first. Once its mirror pull fails, redis is never tried and no
  // direct pull of nginx follows.
  EXPECT_EQ(ExitCode(runDockerCompose(Context::background(), runner, {"pull"}, {true, false, false})), 8);
  EXPECT_EQ(runner.calls(), (std::vector<std::string>{"output: docker compose config --format json",
                                                      "output: docker image inspect " + composeHub + "/library/nginx:latest",
                                                      "run: docker pull " + composeHub + "/library/nginx:latest"}));
  // The count is cumulative over the fixture: one from the up above, one from this pull.
  EXPECT_EQ(cleanups, 2);
}

}  // namespace
}  // namespace tw
