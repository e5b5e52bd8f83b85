// The Docker explain plan through the frame: its fields per command shape,
// both written forms, and the one planning failure.
#include <gtest/gtest.h>

#include "app/frame/cli.h"
#include "app/docker/docker_test_support.h"
#include "platform/json.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

using testing::DockerTest;

class DockerExplain : public DockerTest {
 protected:
  // Runs the frame and reads the plan it printed.
  json::Value explainJSON(const std::vector<std::string>& dockerArgs, bool strict = false) {
    // Global flags go before "docker" so the frame reads them as its own options; for example
    // {"ps"} with strict becomes --json --explain --strict docker ps.
    std::vector<std::string> args{"--json", "--explain"};
    // A --strict given here also shows up in next_command, which FieldsPerCommandShape rebuilds
    // and compares.
    if (strict) args.push_back("--strict");
    args.push_back("docker");
    args.insert(args.end(), dockerArgs.begin(), dockerArgs.end());
    auto run = test::runInProcess(args);
    // This helper returns a value, so it uses EXPECT rather than ASSERT; a failure is recorded and
    // the caller still gets a result to inspect.
    EXPECT_FALSE(run.result) << run.result.text();
    auto doc = json::parse(run.out);
    EXPECT_TRUE(doc) << run.out;
    // If stdout was not valid JSON, this returns an empty Value, so the caller's isObject
    // assertion fails instead of dereferencing an empty parse result.
    return doc ? *doc : json::Value();
  }

  // TearDown runs after every test body in this fixture, including tests that call runInProcess
  // directly, so each of them also checks that the fake Docker runner and the service readiness
  // counter were never touched.
  void TearDown() override {
    // The plan is offline.
    EXPECT_TRUE(docker.calls().empty());
    EXPECT_EQ(readinessCalls, 0);
  }

  // The member `docker` is owned by the fixture, so the shared_ptr gets a no-op deleter and never
  // deletes it; the frame reaches the fake through dockerRunner while this member exists.
  testing::ScopedValue<std::shared_ptr<commandRunner>> runner_{
      dockerRunner, std::shared_ptr<commandRunner>(&docker, [](commandRunner*) {})};
};

// A Docker Hub short name is completed to nginx:latest and mapped under the mirror's library path;
// without --strict the plan allows a direct fallback, and the accelerated stages are
// service_health then execute.
TEST_F(DockerExplain, AcceleratedPullAsJSON) {
  auto run = test::runInProcess({"--json", "--explain", "docker", "pull", "nginx"});
  ASSERT_FALSE(run.result) << run.result.text();
  // The comparison is on the exact text, so key order, two-space indentation and the trailing
  // newline are all part of the expected JSON.
  EXPECT_EQ(run.out, R"({
  "schema_version": 1,
  "command": [
    "docker",
    "pull",
    "nginx"
  ],
  "service_requirement": "network_operations",
  "environment": {},
  "url_replacements": [
    {
      "source": "nginx:latest",
      "target": "docker.tarnwick.internal:5443/library/nginx:latest"
    }
  ],
  "integrity_verification": "tool_default",
  "next_action": "tw-cli docker pull nginx",
  "next_command": [
    "tw-cli",
    "docker",
    "pull",
    "nginx"
  ],
  "notes": [
    "Direct fallback on acceleration failure: true"
  ],
  "policy": "accelerated_network",
  "stages": [
    "service_health",
    "execute"
  ]
}
)");
  // A successful plan in JSON mode writes nothing to stderr.
  EXPECT_EQ(run.err, "");
}

// Without --json the plan is printed as labelled lines. Here the pull is still recognised behind
// the global -H option and the `image pull` form, the ghcr reference gets its mirror, strict turns
// the fallback off, and --strict is put before docker in the next line.
TEST_F(DockerExplain, TextForms) {
  auto run = test::runInProcess({"--explain", "--strict", "docker", "-H", "tcp://127.0.0.1:2375", "image", "pull",
                                 "ghcr.io/owner/app:1"});
  ASSERT_FALSE(run.result) << run.result.text();
  EXPECT_EQ(run.out,
            "command: docker -H tcp://127.0.0.1:2375 image pull ghcr.io/owner/app:1\n"
            "service: required for network operations\n"
            "URL: ghcr.io/owner/app:1 -> ghcr.tarnwick.internal:5443/owner/app:1\n"
            "note: Direct fallback on acceleration failure: false\n"
            "next: tw-cli --strict docker -H tcp://127.0.0.1:2375 image pull ghcr.io/owner/app:1\n");

  // An argument containing a space is shell-quoted in the displayed command. Compose gets no URL
  // line and no service requirement, because its images are only known at execution.
  run = test::runInProcess({"--explain", "docker", "compose", "-f", "my file.yml", "up", "-d"});
  ASSERT_FALSE(run.result) << run.result.text();
  EXPECT_EQ(run.out,
            "command: docker compose -f 'my file.yml' up -d\n"
            "service: not required\n"
            "note: Compose images and dependencies are resolved during execution. This offline plan does not read "
            "Compose configuration or execute Docker.\n"
            "note: Direct fallback on acceleration failure: true\n"
            "next: tw-cli docker compose -f 'my file.yml' up -d\n");
}

// Each case below yields no URL replacement. The loop checks every plan field, deriving command,
// next_command and next_action from the case arguments.
TEST_F(DockerExplain, FieldsPerCommandShape) {
  const std::string passthroughNote = "Docker arguments are passed through unchanged during execution.";
  struct Case {
    std::vector<std::string> args;
    bool strict;
    std::string policy, requirement;
    std::vector<std::string> stages;
    std::vector<std::string> notes;  // empty: no "notes" key
  };
  // Global options before the subcommand (--debug, a bare -H, --) give a generic passthrough. Pull
  // argument errors and direct image plans carry their reason as a note. Compose help, dry run,
  // --pull and a bare compose also pass through. Only the strict `compose pull` is accelerated,
  // with a conditional service and a leading compose_config stage. A plain `ps` has no notes at
  // all.
  const std::vector<Case> cases = {
      {{"--debug"}, false, "local_passthrough", "never", {"execute"}, {passthroughNote}},
      {{"-H"}, false, "local_passthrough", "never", {"execute"}, {passthroughNote}},
      {{"--", "pull", "nginx"}, false, "local_passthrough", "never", {"execute"}, {passthroughNote}},
      {{"pull", "-a", "nginx"}, false, "local_passthrough", "never", {"execute"},
       {"unsupported image: `docker pull --all-tags` is not supported in v1",
        "Arguments will be handled by Docker during execution."}},
      {{"pull", "registry.example:5000/app"}, false, "local_passthrough", "never", {"execute"},
       {"registry is not accelerated"}},
      {{"image", "pull", "nginx@sha256:abc"}, true, "local_passthrough", "never", {"execute"},
       {"digest references are handled by Docker"}},
      {{"pull", "a&b<c>"}, false, "local_passthrough", "never", {"execute"}, {"image syntax is handled by Docker"}},
      {{"compose", "up", "--pull", "always"}, false, "local_passthrough", "never", {"execute"},
       {"unsupported image: docker compose up --pull always would pull after tw-cli pre-pull and is not supported",
        "Compose arguments will be handled by Docker during execution."}},
      {{"compose", "up", "--help"}, false, "local_passthrough", "never", {"execute"},
       {"Compose help or dry run is handled by Docker", "Compose arguments will be handled by Docker during execution."}},
      {{"compose", "--dry-run", "pull"}, false, "local_passthrough", "never", {"execute"},
       {"Compose help or dry run is handled by Docker", "Compose arguments will be handled by Docker during execution."}},
      {{"compose"}, false, "local_passthrough", "never", {"execute"},
       {"usage: tw-cli docker compose pull|up [OPTIONS] [SERVICE...]",
        "Compose arguments will be handled by Docker during execution."}},
      {{"compose", "pull", "web"}, true, "accelerated_network", "conditional", {"compose_config", "service_health", "execute"},
       {"Compose images and dependencies are resolved during execution. This offline plan does not read Compose "
        "configuration or execute Docker.",
        "Direct fallback on acceleration failure: false"}},
      {{"compose", "ps"}, false, "local_passthrough", "never", {"execute"}, {}},
      {{"ps"}, false, "local_passthrough", "never", {"execute"}, {}},
  };
  // For {"ps"} without strict, the expected values are command ["docker","ps"], next_command
  // ["tw-cli","docker","ps"] and next_action "tw-cli docker ps".
  for (const auto& c : cases) {
    SCOPED_TRACE(commandDisplay(c.args));
    json::Value doc = explainJSON(c.args, c.strict);
    ASSERT_TRUE(doc.isObject());
    std::vector<std::string> command{"docker"};
    command.insert(command.end(), c.args.begin(), c.args.end());
    std::vector<std::string> next{"tw-cli"};
    if (c.strict) next.push_back("--strict");
    next.insert(next.end(), command.begin(), command.end());
    // Arrays are compared through json::encode, so element order and element text must both match.
    EXPECT_EQ(json::encode(*doc.find("command")), json::encode(json::Value(command)));
    EXPECT_EQ(json::encode(*doc.find("next_command")), json::encode(json::Value(next)));
    EXPECT_EQ(doc.find("next_action")->asString(), commandDisplay(next));
    EXPECT_EQ(doc.find("policy")->asString(), c.policy);
    EXPECT_EQ(doc.find("service_requirement")->asString(), c.requirement);
    EXPECT_EQ(json::encode(*doc.find("stages")), json::encode(json::Value(c.stages)));
    // Even the accelerated compose case has an empty list here, since Compose images are not
    // resolved offline.
    EXPECT_EQ(json::encode(*doc.find("url_replacements")), "[]");
    EXPECT_EQ(json::encode(*doc.find("environment")), "{}");
    EXPECT_EQ(doc.find("integrity_verification")->asString(), "tool_default");
    // When a case lists no notes, the key must be absent rather than an empty array; find returns
    // nullptr for a missing key.
    if (c.notes.empty()) {
      EXPECT_EQ(doc.find("notes"), nullptr);
    } else {
      // This is an ASSERT so that a missing key stops the case before it is dereferenced below.
      ASSERT_NE(doc.find("notes"), nullptr);
      EXPECT_EQ(json::encode(*doc.find("notes")), json::encode(json::Value(c.notes)));
    }
  }
}

TEST_F(DockerExplain, NoHTMLEscaping) {
  auto run = test::runInProcess({"--json", "--explain", "docker", "run", "a&b<c>"});
  ASSERT_FALSE(run.result);
  EXPECT_NE(run.out.find("\"a&b<c>\""), std::string::npos) << run.out;
}

// When planImage rejects a reference, explain fails instead of printing a plan. In JSON mode
// stdout stays empty and stderr gets a one-line error object with code, message, next action and
// exit code 1.
TEST_F(DockerExplain, RejectedReferenceIsAnInvalidArgument) {
  auto run = test::runInProcess({"--json", "--explain", "docker", "pull", "/"});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, "");
  // The quotes around "/" are escaped twice here, once by JSON and once by the C++ literal.
  EXPECT_EQ(run.err,
            "{\"schema_version\":1,\"code\":\"INVALID_ARGUMENT\",\"message\":\"unsupported image \\\"/\\\": empty "
            "DockerHub repository path\",\"next_action\":\"tw-cli help docker\",\"next_command\":[\"tw-cli\",\"help\","
            "\"docker\"],\"exit_code\":1}\n");

  // In text mode a whitespace-only reference under `image pull` fails as an empty reference, not
  // as an empty repository path. The result text joins the code, the message and the next action.
  run = test::runInProcess({"--explain", "docker", "image", "pull", "  "});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.result.text(),
            "INVALID_ARGUMENT: unsupported image \"  \": empty image reference; next action: tw-cli help docker");
  EXPECT_EQ(ExitCode(run.result), 1);
}

}  // namespace
}  // namespace tw
