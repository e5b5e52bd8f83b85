/*
 * Tests the real command runner and the choice of a docker compose command. RealRunnerTest writes
 * a small shell script into a fresh temporary directory, and StderrCapture redirects the test
 * process's own standard error so each case can see what reaches it, with and without JSON mode.
 * ComposeSelectionTest swaps the executable lookup for a set of names and gives a ScriptedRunner
 * answers keyed by command line. The compose cases then check the probing order: `docker info`
 * first, then the compose plugin, then the standalone binary. commandErrorExitCode is checked
 * against errors with and without a child's exit status in their chain.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "app/core/output.h"
#include "app/service/command_runner.h"
#include "app/service/compose/compose_program.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/read_file.h"
#include "support/service_test_support.h"

namespace tw {
namespace {

using testing::exitStatusError;
using testing::ScopedValue;
using testing::ScriptedRunner;

// Sends the process's standard error to a file while alive.
class StderrCapture {
 public:
  // Keeps a duplicate of the current standard error, then points descriptor 2 at the truncated
  // file. Child processes inherit the redirect.
  explicit StderrCapture(const std::string& path) : path_(path) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores standard error before reading, so the file is complete and later output goes back to
  // its usual place.
  std::string finish() {
    restore();
    return *test::readFile(path_);
  }

 private:
  // Does nothing once saved_ is -1, so the destructor after finish() does not restore twice.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

class RealRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::makeTempDir("", "tw-cli-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    // The script prints "out:$1" unless $1 is "-", writes an indented complaint with a trailing
    // space to standard error, and exits with status $2.
    script_ = dir_.path() + "/child";
    ASSERT_FALSE(fs::writeFile(script_,
                               "#!/bin/sh\n"
                               "[ \"$1\" = - ] || echo out:$1\n"
                               "printf '  complaint line \\n' >&2\n"
                               "exit \"$2\"\n",
                               0755));
  }

  fs::TempDir dir_;
  std::string script_;
};

TEST_F(RealRunnerTest, ExitStatusAndErrorOutputByMode) {
  realCommandRunner runner;
  {
    ScopedValue<bool> json(cliJSONMode, true);
    std::string out;
    // In JSON mode the child's standard error is kept and folded, trimmed, into the error ahead of
    // the exit status, and the status can still be read back as 3.
    Error err = runner.Output(Context::background(), script_, {"a", "3"}, &out);
    EXPECT_EQ(out, "out:a\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "complaint line: exit status 3");
    EXPECT_EQ(commandErrorExitCode(err), 3);

    StderrCapture capture(dir_.path() + "/stderr");
    // "-" suppresses standard output. In JSON mode the child's complaint does not reach this
    // process's standard error.
    err = runner.Run(Context::background(), script_, {"-", "3"});
    EXPECT_EQ(capture.finish(), "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "complaint line: exit status 3");
    EXPECT_EQ(commandErrorExitCode(err), 3);
  }
  StderrCapture capture(dir_.path() + "/stderr");
  std::string out;
  Error err = runner.Output(Context::background(), script_, {"c", "0"}, &out);
  // Outside JSON mode the child's standard error passes through unchanged, and exit 0 gives no
  // error.
  EXPECT_EQ(capture.finish(), "  complaint line \n");
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "out:c\n");

  // A program that cannot be found has no exit status in its chain, so the code is -1. A null
  // output pointer is accepted.
  err = runner.Output(Context::background(), "tw-cli-no-such-program", {}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(commandErrorExitCode(err), -1);
}

TEST_F(RealRunnerTest, QuietOutputShowsNothingAndFoldsNothing) {
  auto runner = std::static_pointer_cast<commandRunner>(std::make_shared<realCommandRunner>());
  for (bool json : {false, true}) {
    ScopedValue<bool> mode(cliJSONMode, json);
    StderrCapture capture(dir_.path() + "/stderr");
    std::string out;
    // In both modes the quiet form swallows standard error without folding it in, so the error is
    // just the exit status.
    Error err = commandOutputQuiet(Context::background(), runner, script_, {"q", "2"}, &out);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(out, "out:q\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "exit status 2");
  }
}

class ComposeSelectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::set<std::string> onPath_{"docker", "docker-compose"};
  // Lookup succeeds only for names still in onPath_, and fails with the text of a failed PATH
  // search. Tests remove names to make a binary missing.
  ScopedValue<std::function<Expected<std::string>(const std::string&)>> find_{
      findExecutable, [this](const std::string& name) -> Expected<std::string> {
        if (onPath_.count(name)) return "/fake/bin/" + name;
        return errorf("exec: %q: executable file not found in $PATH", name);
      }};
};

TEST_F(ComposeSelectionTest, PluginWinsWhenItAnswers) {
  // Answers are keyed by the full command line.
  runner_->answer("docker info", "");
  runner_->answer("docker compose version", "Docker Compose version v2\n");
  runner_->answer("docker-compose version", "docker-compose version 1\n");
  auto got = ensureDockerComposeAvailable(Context::background(), runner_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Name, "docker");
  EXPECT_EQ(got->Args, std::vector<std::string>{"compose"});
  // The chosen command keeps the runner it was probed with.
  EXPECT_EQ(got->runner(), runner_);
  // The path containing backslashes is wrapped in single quotes; plain arguments stay bare.
  EXPECT_EQ(got->commandLine({"-f", "C:\\Users\\me\\.tarnwick\\compose\\docker-compose.yml", "ps"}),
            "docker compose -f 'C:\\Users\\me\\.tarnwick\\compose\\docker-compose.yml' ps");
}

TEST_F(ComposeSelectionTest, StandaloneWhenThePluginFails) {
  runner_->answer("docker info", "");
  runner_->answer("docker compose version", "", exitStatusError(1));
  runner_->answer("docker-compose version", "1.29\n");
  auto got = ensureDockerComposeAvailable(Context::background(), runner_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Name, "docker-compose");
  // The standalone binary needs no leading arguments, so withArgs returns the given ones
  // unchanged.
  EXPECT_TRUE(got->Args.empty());
  EXPECT_EQ(got->withArgs({"up", "-d"}), (std::vector<std::string>{"up", "-d"}));

  // Neither usable: both causes are named, the second stays in the chain.
  runner_->answer("docker-compose version", "", exitStatusError(2));
  auto none = ensureDockerComposeAvailable(Context::background(), runner_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "未找到可用的 docker compose 插件或 docker-compose 命令: docker compose: exit status 1; "
            "docker-compose: exit status 2");
  // The exit code comes from the second cause, the standalone binary's status 2.
  EXPECT_EQ(commandErrorExitCode(none.error()), 2);

  onPath_.erase("docker-compose");
  none = ensureDockerComposeAvailable(Context::background(), runner_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "未找到可用的 docker compose 插件或 docker-compose 命令: docker compose: exit status 1; "
            "docker-compose: exec: \"docker-compose\": executable file not found in $PATH");
}

TEST_F(ComposeSelectionTest, NoDockerOrNoDaemon) {
  // A failing daemon check stops the probing: it is the only call recorded.
  runner_->answer("docker info", "", exitStatusError(1));
  auto down = ensureDockerComposeAvailable(Context::background(), runner_);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text(), "Docker daemon 不可用或当前用户无权访问: exit status 1");
  EXPECT_EQ(runner_->calls(), std::vector<std::string>{"output: docker info"});

  // With docker off PATH the lookup fails before any command runs, so the call count stays at the
  // earlier 1.
  onPath_.clear();
  auto missing = ensureDockerComposeAvailable(Context::background(), runner_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "未找到 docker 命令，无法使用 Docker Compose fallback: exec: \"docker\": executable file not found in $PATH");
  EXPECT_EQ(runner_->calls().size(), 1u);
}

TEST_F(ComposeSelectionTest, UnsetRunnerMeansTheComposeHolder) {
  ScopedValue<std::shared_ptr<commandRunner>> holder(dockerComposeRunner, runner_);
  runner_->answer("docker compose ps", "");
  runner_->answer("docker rm x", "");
  // With no runner, the command uses the global compose runner. run adds the "compose" argument,
  // while dockerRun uses only the program name.
  composeCommand plugin{"docker", {"compose"}, nullptr};
  EXPECT_FALSE(plugin.run(Context::background(), {"ps"}));
  EXPECT_FALSE(plugin.dockerRun(Context::background(), {"rm", "x"}));
  EXPECT_EQ(runner_->calls(), (std::vector<std::string>{"run: docker compose ps", "run: docker rm x"}));
}

TEST(CommandErrorExitCodeTest, TheChildsStatusInTheChainOrMinusOne) {
  // The status is found directly, and also through a wrapping error.
  EXPECT_EQ(commandErrorExitCode(Error(std::make_shared<proc::ExitError>(3, 0))), 3);
  EXPECT_EQ(commandErrorExitCode(wrapError("docker", Error(std::make_shared<proc::ExitError>(1, 0)))), 1);
  EXPECT_EQ(commandErrorExitCode(newError("exec: \"x\": executable file not found in $PATH")), -1);
}

}  // namespace
}  // namespace tw
