// `tw-cli --explain <tool>` run as a process, with the gateway port read
// from an installed service configuration.
#include <gtest/gtest.h>

#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

// An environment with its own PROGRAMDATA (service.json) and HOME (no compose
// deployment).
std::vector<std::string> isolatedEnv(const tw::testing::TempDir& dir) {
  return {"PATH=/usr/bin:/bin", "PROGRAMDATA=" + dir.path(), "HOME=" + dir.file("home"), "TMPDIR=" + dir.path()};
}

TEST(ToolExplain, GatewayPortFromTheInstalledConfiguration) {
  tw::testing::TempDir dir;
  ASSERT_FALSE(fs::mkdirAll(dir.file("Tarnwick")));
  ASSERT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"),
                             "{\n  \"schema_version\": 1,\n  \"listen\": \":7443\",\n  \"admin\": \":7003\"\n}\n"));

  auto run = test::runCLI({"--explain", "go", "get", "example.com/m@v1"}, isolatedEnv(dir));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "command: go get example.com/m@v1\n"
            "service: required for network operations\n"
            "environment: GOPROXY=https://goproxy.tarnwick.internal:7443,direct\n"
            "URL: Go module proxy requests -> https://goproxy.tarnwick.internal:7443/<path>\n"
            "next: tw-cli go get example.com/m@v1\n");

  // The arguments are the user's: an escape character in them is written
  // escaped, as every other echo of them writes it.
  run = test::runCLI({"--explain", "go", "get", "example.com/\x1b]0;owned\a"}, isolatedEnv(dir));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "command: go get 'example.com/\\x1b]0;owned\\a'\n"
            "service: required for network operations\n"
            "environment: GOPROXY=https://goproxy.tarnwick.internal:7443,direct\n"
            "URL: Go module proxy requests -> https://goproxy.tarnwick.internal:7443/<path>\n"
            "next: tw-cli go get 'example.com/\\x1b]0;owned\\a'\n");

  // The environment variable wins over the configuration.
  std::vector<std::string> env = isolatedEnv(dir);
  env.push_back("TARNWICK_PORT=6443");
  run = test::runCLI({"--json", "--explain", "uv", "pip", "install", "x"}, env);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"UV_DEFAULT_INDEX\": \"https://pypi.tarnwick.internal:6443/simple/\""), std::string::npos)
      << run.out;
}

TEST(ToolExplain, UnreadableConfigurationIsAConfigurationError) {
  tw::testing::TempDir dir;
  ASSERT_FALSE(fs::mkdirAll(dir.file("Tarnwick")));
  ASSERT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"), "{\"schema_version\": 2}"));

  auto run = test::runCLI({"--json", "--explain", "npm", "--version"}, isolatedEnv(dir));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "{\"schema_version\":1,\"code\":\"SERVICE_CONFIGURATION_ERROR\",\"message\":\"cannot resolve Tarnwick "
            "gateway port: 不支持的服务配置版本: 2\",\"next_action\":\"inspect the installed Tarnwick configuration and "
            "retry\",\"next_command\":[],\"exit_code\":1}\n");

  // git skips local configuration: its version request never reads the file.
  run = test::runCLI({"--explain", "git", "--version"}, isolatedEnv(dir));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "command: git --version\nservice: not required\nnext: tw-cli git --version\n");
}

// An environment file the YAML reader refuses (the lone "," once made the
// reader loop allocating without end) leaves conda native; a public one
// beside it gets the channel aliases.
TEST(ToolExplain, CondaEnvironmentFileThatIsNoDocumentStaysNative) {
  tw::testing::TempDir dir;
  ASSERT_FALSE(fs::mkdirAll(dir.file("home")));
  ASSERT_FALSE(fs::mkdirAll(dir.file("work")));
  const struct {
    const char* environment;
    bool routed;
  } cases[] = {
      {",", false},
      {"a: &x [*x]\n", false},
      {"name: demo\ndependencies:\n  - numpy\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    ASSERT_FALSE(fs::writeFile(dir.file("work/environment.yml"), c.environment));
    proc::Command cmd;
    cmd.name = TW_CLI_BINARY;
    cmd.args = {"--explain", "conda", "env", "create"};
    cmd.env = isolatedEnv(dir);
    cmd.dir = dir.file("work");
    cmd.input = proc::Command::Input::Null;
    cmd.out.mode = proc::Output::Mode::Capture;
    cmd.err.mode = proc::Output::Mode::Capture;
    proc::Result result;
    Error err = proc::run(Context::background().withTimeout(std::chrono::seconds(20)), cmd, &result);
    ASSERT_FALSE(err) << err.text() << result.err;
    EXPECT_TRUE(hasPrefix(result.out, std::string("command: conda env create\nservice: ") +
                                          (c.routed ? "required for network operations\n" : "not required\n")))
        << result.out;
    EXPECT_EQ(contains(result.out, "environment: CONDA_CHANNEL_ALIAS="), c.routed) << result.out;
  }
}

}  // namespace
}  // namespace tw
