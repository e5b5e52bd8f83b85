// One child command of the tool pipeline (also built by the Scoop and WinGet
// workflows), how its environment is formed, and the runner every tool,
// Scoop and WinGet child goes through.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tw {

struct toolCommand;

// A relay being started on a thread of its own (startToolRelayAhead).
class toolRelayAhead {
 public:
  virtual ~toolRelayAhead() = default;
};

struct toolCommand {
  std::string Name;                               // program, looked up on PATH; may be a path
  std::vector<std::string> Args;                  // passed as a list, never through a shell
  std::map<std::string, std::string> Environment; // overrides only, merged into the process environment
  std::vector<std::string> GatewayURLs;           // gateway URLs the child will reach
  bool LocalConfigurationOnly = false;            // gateway configuration, but no relay or proxy handling
};

// The base entries in their order without those whose key (the text before
// the first "=") is overridden (an entry without "=" is kept), then every
// override as KEY=VALUE in ascending byte order of the keys.
std::vector<std::string> mergeToolEnvironment(const std::vector<std::string>& base,
                                              const std::map<std::string, std::string>& overrides);

// The value `overrides` gives `key`; empty when it gives none.
std::string overrideValue(const std::map<std::string, std::string>& overrides, const std::string& key);

// A run of decimal digits from a version line as a number; a
// value too large to hold compares as larger than any real version.
long long versionNumber(const std::string& digits);

// Runs a tool's own version query (`name args...`, e.g. "git --version")
// with the process environment plus `overrides`, no standard input and both
// streams captured; the standard output on success. A failed query's error
// reads "<trimmed standard error>: <error>" when it wrote any text there.
Expected<std::string> readToolVersionOutput(const Context& ctx, const std::string& name,
                                            const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& overrides = {});

// The overrides with "NO_PROXY" and "no_proxy" both set: the current value
// (the override's when present, even empty, else the process environment's;
// when one name's value is empty, the other's) followed by `entries`. A
// value that is "*" stays "*": it holds every name already, and curl and
// Python read it so only alone.
std::map<std::string, std::string> withToolNoProxyEntries(const std::map<std::string, std::string>& overrides,
                                                          const std::vector<std::string>& entries);

// withToolNoProxyEntries with the maker's domain and its dotted form.
std::map<std::string, std::string> withToolGatewayNoProxy(const std::map<std::string, std::string>& overrides);

// Splits `value` at ",", appends `additions`, trims every item and joins the
// non-empty ones with "," keeping only the first of equal items.
std::string appendCommaSeparatedValues(std::string_view value, const std::vector<std::string>& additions);

// The proxy variables of the process environment, in the order they are
// tested.
inline constexpr std::string_view toolProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                         "http_proxy",  "ALL_PROXY",   "all_proxy"};

// Whether one of them is set to a non-empty value in the process environment.
bool processHasToolProxyVariable();

// Whether the first argument asks for help or the version: "-h", "-v",
// "help", "--help", "version" or "--version".
bool isToolHelpOrVersionWord(std::string_view word);

// Runs `tw-cli TOOL ARGS` for one of the tool words: plans the command,
// checks the tool's version and the service where the plan needs them, and
// runs it through packageToolRunner. The frame's entry.
Error runToolCommand(const Context& ctx, const std::string& tool, const std::vector<std::string>& args);

// Runs one prepared child command to its end.
class toolCommandRunner {
 public:
  virtual ~toolCommandRunner() = default;
  virtual Error Run(const Context& ctx, const toolCommand& command) = 0;
  // Run, given the relay started ahead for `command` (startToolRelayAhead;
  // may be null), which a runner that starts relays takes in place of
  // starting one; any other runner leaves it.
  virtual Error RunWithRelay(const Context& ctx, const toolCommand& command, toolRelayAhead* relay) {
    return Run(ctx, command);
  }
};

// What the WinGet workflows need beside Run: the native client's output,
// captured, and the platform the runner serves.
class wingetCaptureRunner {
 public:
  virtual ~wingetCaptureRunner() = default;
  // Standard input inherited; both output streams collected, each up to
  // wingetCaptureLimit bytes. On an error *out and *err still hold what the
  // child wrote, unless a stream went over the limit: then both are empty
  // and the error is wingetCaptureLimitMessage, whatever the child's result.
  virtual Error Capture(const Context& ctx, const toolCommand& command, std::string* out, std::string* err) = 0;
  virtual std::string Platform() const = 0;
};

inline constexpr size_t wingetCaptureLimit = 4194304;
inline constexpr std::string_view wingetCaptureLimitMessage = "native WinGet output exceeded the capture limit";

// The sink of one captured stream: keeps the first wingetCaptureLimit bytes,
// marks itself truncated when more arrive and goes on accepting (and
// dropping) them, so that the child never blocks on a full pipe. One writer
// at a time; read only after the child has ended.
class wingetOutputBuffer final : public Writer {
 public:
  Error write(std::string_view data) override;
  bool truncated() const { return truncated_; }
  const std::string& bytes() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
  bool truncated_ = false;
};

// The production runner. Run prepares the child for the gateway (Homebrew's
// curl configuration, the no-proxy list or the loopback relay, the composer,
// Gradle and Maven runtimes, the mise observer), runs it with the process's
// standard streams and undoes every preparation, latest first, on every way
// out. Capture runs the command as given, with no gateway preparation.
class realToolCommandRunner final : public toolCommandRunner, public wingetCaptureRunner {
 public:
  Error Run(const Context& ctx, const toolCommand& command) override;
  Error RunWithRelay(const Context& ctx, const toolCommand& command, toolRelayAhead* relay) override;
  Error Capture(const Context& ctx, const toolCommand& command, std::string* out, std::string* err) override;
  // "windows" on every build: this runner stands in for the Windows process
  // layer, so the WinGet workflows run here against the programs on PATH.
  std::string Platform() const override;
};

// Starts, on a thread of its own, the relay the runner would start for
// `command`, so that it is listening by the time the run's service checks
// are done; none when the runner starts it itself: a command that reaches
// no gateway, or a Homebrew one (its curl configuration comes first), or
// when no thread can be had. A relay never taken closes when it is
// destroyed.
std::unique_ptr<toolRelayAhead> startToolRelayAhead(const Context& ctx, const toolCommand& command);

// The process-wide tool runner, a realToolCommandRunner from start-up;
// replaced only by tests of its callers.
extern std::shared_ptr<toolCommandRunner> packageToolRunner;

}  // namespace tw
