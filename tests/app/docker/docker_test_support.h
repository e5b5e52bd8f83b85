// Helpers for the Docker acceleration tests: an in-process Docker that
// records every call and answers as scripted, and a fixture that captures
// the Docker lines and replaces the readiness hook.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/core/command_display.h"
#include "app/core/exit_code.h"
#include "app/docker/docker_command.h"
#include "app/frame/cli.h"
#include "app/service/health.h"
#include "platform/io.h"
#include "support/service_test_support.h"

namespace tw::testing {

// Records calls as "run: docker pull nginx" or "output: docker image inspect x"
// (words shell-quoted). A call answers with the first scripted answer whose
// line is exactly the call's command line; unscripted calls succeed with no
// output.
class FakeDockerRunner final : public commandRunner {
 public:
  struct Answer {
    std::string out;
    Error err;
  };

  void answer(const std::string& line, Error err, std::string out = "") { answers_[line] = {std::move(out), err}; }
  const std::vector<std::string>& calls() const { return calls_; }

  Error Output(const Context&, const std::string& name, const std::vector<std::string>& args,
               std::string* out) override {
    return reply("output", name, args, out);
  }
  Error Run(const Context&, const std::string& name, const std::vector<std::string>& args) override {
    return reply("run", name, args, nullptr);
  }

 private:
  Error reply(const std::string& how, const std::string& name, const std::vector<std::string>& args,
              std::string* out) {
    std::vector<std::string> words{name};
    words.insert(words.end(), args.begin(), args.end());
    std::string line = commandDisplay(words);
    calls_.push_back(how + ": " + line);
    auto it = answers_.find(line);
    if (it == answers_.end()) return Error();
    if (out) *out = it->second.out;
    return it->second.err;
  }

  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
};

// Captures dockerDiagnostics and stands in for the readiness hook: ready by
// default; `readinessError` makes it fail. Counts calls and cleanups.
class DockerTest : public ::testing::Test {
 protected:
  FakeDockerRunner docker;
  BufferWriter diagnostics;
  Error readinessError;
  int readinessCalls = 0;
  int cleanups = 0;

  std::string lines() const { return diagnostics.str(); }

 private:
  ScopedValue<Writer*> diagnostics_{dockerDiagnostics, &diagnostics};
  ScopedValue<std::function<Error(const Context&, readinessCleanup*)>> ready_{
      ensureTarnwickReadyForDocker, [this](const Context&, readinessCleanup* cleanup) {
        ++readinessCalls;
        if (readinessError) {
          *cleanup = [] {};
          return readinessError;
        }
        *cleanup = [this] { ++cleanups; };
        return Error();
      }};
};

}  // namespace tw::testing
