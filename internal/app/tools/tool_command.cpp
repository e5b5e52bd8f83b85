/*
 * Builds the environment of a tool's child process and runs a `tw-cli TOOL ARGS` command.
 * Overrides replace the process's entries by key, and the NO_PROXY and no_proxy lists can be
 * extended with extra hosts, keeping "*" as it is. runToolCommand plans the command and, for the
 * accelerated-network policy, first runs the tool's version gate. It then starts the relay ahead
 * before checking the service and its capabilities, and hands command and relay to
 * packageToolRunner. readToolVersionOutput runs a tool's own version query and folds any
 * standard-error text into its failure.
 */
#include "app/tools/tool_command.h"

#include <cstdlib>

#include "app/core/cli_failure.h"
#include "app/core/error_codes.h"
#include "app/core/process_error.h"
#include "app/service/health.h"
#include "app/service/service_capabilities.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

namespace {

// An unset variable and one set to an empty string both give "", so callers treat them alike.
std::string processVariable(const std::string& key) {
  const char* value = std::getenv(key.c_str());
  return value ? value : "";
}

}  // namespace

std::vector<std::string> mergeToolEnvironment(const std::vector<std::string>& base,
                                              const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  for (const std::string& entry : base) {
    size_t eq = entry.find('=');
    // Every base entry with an overridden key is dropped, duplicates included; entries with no "="
    // stay. Example: base {"A=1","B=2","C"} with overrides {A:"9"} gives {"B=2","C","A=9"}.
    if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
    out.push_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

std::string appendCommaSeparatedValues(std::string_view value, const std::vector<std::string>& additions) {
  // Example: value " a, b,,a" with additions {"c","b"} gives items a, b, (empty), a, c, b after
  // trimming, and the result is "a,b,c".
  std::vector<std::string> items = split(value, ",");
  items.insert(items.end(), additions.begin(), additions.end());
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    std::string trimmed = trimSpace(item);
    if (trimmed.empty()) continue;
    bool seen = false;
    for (const std::string& k : kept) seen = seen || k == trimmed;
    if (!seen) kept.push_back(std::move(trimmed));
  }
  return join(kept, ",");
}

std::map<std::string, std::string> withToolNoProxyEntries(const std::map<std::string, std::string>& overrides,
                                                          const std::vector<std::string>& entries) {
  auto current = [&overrides](const std::string& key) {
    auto it = overrides.find(key);
    // An override wins even when it is empty; the process environment is read only for keys the
    // overrides lack.
    return it != overrides.end() ? it->second : processVariable(key);
  };
  std::string upper = current("NO_PROXY");
  std::string lower = current("no_proxy");
  // Clients read one name or the other (Go the upper-case one first, curl
  // and Python the lower-case one), so a list given under one name alone
  // holds for both.
  if (upper.empty()) upper = lower;
  if (lower.empty()) lower = upper;
  auto extended = [&entries](const std::string& list) {
    // The value is compared after trimming, so " * " also stays "*" and receives no entries.
    return trimSpace(list) == "*" ? std::string("*") : appendCommaSeparatedValues(list, entries);
  };
  std::map<std::string, std::string> out = overrides;
  out["NO_PROXY"] = extended(upper);
  out["no_proxy"] = extended(lower);
  return out;
}

std::map<std::string, std::string> withToolGatewayNoProxy(const std::map<std::string, std::string>& overrides) {
  return withToolNoProxyEntries(overrides, {std::string(tarnwickDomain), "." + std::string(tarnwickDomain)});
}

bool processHasToolProxyVariable() {
  for (std::string_view key : toolProxyVariables)
    if (!processVariable(std::string(key)).empty()) return true;
  return false;
}

bool isToolHelpOrVersionWord(std::string_view word) {
  return word == "-h" || word == "-v" || word == "help" || word == "--help" || word == "version" ||
         word == "--version";
}

Error runToolCommand(const Context& ctx, const std::string& tool, const std::vector<std::string>& args) {
  auto plan = buildToolExecutionPlan(tool, args);
  if (!plan) return plan.error();
  const bool accelerated = plan->Policy == policyAcceleratedNetwork;

  // The gate runs only when the plan names a minimum version and supplies a checker.
  if (accelerated && !plan->MinimumVersion.empty() && plan->CheckVersion) {
    if (Error err = plan->CheckVersion(ctx)) {
      // A gate that could not start the tool reports the missing tool.
      if (isError(err, proc::execNotFound())) return normalizeCLIError(err, {"tw-cli", "help", tool});
      // The gate's failure is the program's own: a failed version query's
      // exit status is not the tool's result, so the exit code stays 1.
      auto failure = makeCLIFailure(errorcode::toolVersionUnsupported, err.text(), err, {});
      failure->ProcessCode = 1;
      return Error(failure);
    }
  }

  // The relay starts while the service is checked; a failed check closes it.
  std::unique_ptr<toolRelayAhead> relay;
  if (accelerated) {
    // The relay may be null. An early return below destroys it, which closes a relay that was
    // never taken.
    relay = startToolRelayAhead(ctx, plan->Command);
    if (Error err = ensureTarnwickReadyForTool(ctx)) {
      return errorf("Tarnwick is required for tw-cli %s: %w", tool, err);
    }
    if (Error err = ensureToolServiceCapabilities(ctx, tool, plan->RequiredCapabilities)) return err;
  }

  // With no relay started ahead, a runner that starts relays starts its own.
  if (Error err = packageToolRunner->RunWithRelay(ctx, plan->Command, relay.get())) {
    return errorf("cannot run %s: %w", plan->Command.Name, err);
  }
  return Error();
}

std::string overrideValue(const std::map<std::string, std::string>& overrides, const std::string& key) {
  auto it = overrides.find(key);
  return it == overrides.end() ? "" : it->second;
}

long long versionNumber(const std::string& digits) {
  long long value = 0;
  for (char c : digits) {
    // The check comes before each multiplication, so the value never goes past about 1e13. A
    // longer run of digits stops there and still compares above any real version.
    if (value > 1000000000000LL) return value;
    value = value * 10 + (c - '0');
  }
  return value;
}

Expected<std::string> readToolVersionOutput(const Context& ctx, const std::string& name,
                                            const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& overrides) {
  proc::Command cmd;
  cmd.name = name;
  cmd.args = args;
  cmd.env = mergeToolEnvironment(proc::environment(), overrides);
  // With no standard input, the query cannot wait on the user.
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Capture;
  cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  // A failed query's own explanation (rustup's "no default toolchain", say)
  // goes with its exit status, so the gate's message carries it.
  if (Error err = proc::run(ctx, cmd, &result)) {
    // Standard error holding only whitespace leaves the process error as it is.
    if (trimSpace(result.err).empty()) return err;
    return foldChildErrorOutput(result.err, err);
  }
  return result.out;
}

}  // namespace tw
