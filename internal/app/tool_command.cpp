/*
 * Builds the environment of a tool's child process so overrides replace inherited variables
 * instead of duplicating them, and uses it for version queries run with the current process
 * environment.
 */
#include "app/tool_command.h"

#include "platform/process.h"

namespace tw {

std::vector<std::string> mergeToolEnvironment(const std::vector<std::string>& base,
                                              const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  for (const std::string& entry : base) {
    size_t eq = entry.find('=');
    // Keys match exactly. For example, base {"PATH=/bin", "A=1"} with overrides {A: "2"} gives
    // {"PATH=/bin", "A=2"}.
    if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
    out.push_back(entry);
  }
  // std::map iterates keys in ascending order, which gives the sorted tail.
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

Expected<std::string> readToolVersionOutput(const Context& ctx, const std::string& name,
                                            const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& overrides) {
  proc::Command cmd;
  cmd.name = name;
  cmd.args = args;
  cmd.env = mergeToolEnvironment(proc::environment(), overrides);
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Capture;
  cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  // The captured standard error is not returned; only the standard output reaches the caller.
  if (Error err = proc::run(ctx, cmd, &result)) return err;
  return result.out;
}

}  // namespace tw
