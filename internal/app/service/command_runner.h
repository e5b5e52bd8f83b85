// How the external programs of service management and Docker acceleration
// (docker, the compose programs, uci, ubus, init scripts) are found and
// started: the executable search, the commandRunner interface, its
// production implementation and the process-wide runner holders.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tw {

class commandRunner {
 public:
  virtual ~commandRunner() = default;
  // Runs the program with no standard input and its standard output
  // captured into *out (also when it fails; out may be null).
  virtual Error Output(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                       std::string* out) = 0;
  // Runs the program with the process's standard input and output.
  virtual Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) = 0;
};

// The production runner. The child is killed when the context ends; its
// standard error reaches the terminal in text mode and is folded into the
// error in JSON mode ("<trimmed stderr>: <error>", the exit status kept in
// the chain).
class realCommandRunner final : public commandRunner {
 public:
  Error Output(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
               std::string* out) override;
  Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) override;
};

// Process-wide runners, each a realCommandRunner from start-up; replaced
// only by tests of their callers.
extern std::shared_ptr<commandRunner> dockerRunner;         // docker commands of Docker acceleration
extern std::shared_ptr<commandRunner> dockerComposeRunner;  // the compose deployment of the service
extern std::shared_ptr<commandRunner> openWrtRunner;        // uci, ubus and the router's init script

// The exit status of a failed child found in the chain, or -1.
int commandErrorExitCode(const Error& err);

// The executable search, replaceable by tests; default the PATH lookup.
extern std::function<Expected<std::string>(const std::string&)> findExecutable;

}  // namespace tw
