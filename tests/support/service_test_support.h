// Helpers for the service management tests: scoped replacement of
// process-wide hooks and environment variables, and a scripted runner.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/service/command_runner.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/scoped.h"

namespace tw::testing {

inline Error exitStatusError(int code) { return Error(std::make_shared<proc::ExitError>(code, 0)); }

// Answers commands by their displayed line ("uci -q get x"); records every
// call. An unscripted command fails with exit status 127.
class ScriptedRunner final : public commandRunner {
 public:
  struct Answer {
    std::string out;
    Error err;
  };

  void answer(const std::string& line, std::string out, Error err = Error()) { answers_[line] = {std::move(out), err}; }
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
    std::string line = join(words, " ");
    calls_.push_back(how + ": " + line);
    auto it = answers_.find(line);
    if (it == answers_.end()) return exitStatusError(127);
    if (out) *out = it->second.out;
    return it->second.err;
  }

  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
};

}  // namespace tw::testing
