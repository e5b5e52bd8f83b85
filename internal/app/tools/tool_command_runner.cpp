// The tool runner: the gateway preparations of one child, the child itself,
// and the capture the WinGet workflows use.
#include <algorithm>
#include <optional>
#include <thread>
#include <unistd.h>

#include "app/core/output.h"
#include "app/core/process_error.h"
#include "app/tools/package_loopback.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_plan.h"
#include "app/tools/tool_run_steps.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace tw {

std::shared_ptr<toolCommandRunner> packageToolRunner = std::make_shared<realToolCommandRunner>();

namespace {

// The undo operations of one run, run latest first when the run ends.
class toolRunCleanups {
 public:
  toolRunCleanups() = default;
  toolRunCleanups(const toolRunCleanups&) = delete;
  toolRunCleanups& operator=(const toolRunCleanups&) = delete;
  ~toolRunCleanups() {
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
  }
  void add(toolRunCleanup cleanup) {
    if (cleanup) cleanups_.push_back(std::move(cleanup));
  }

 private:
  std::vector<toolRunCleanup> cleanups_;
};

bool wantsBrewCurlConfig(const toolCommand& c) {
  return c.Name == "brew" && !c.Args.empty() && !isToolHelpOrVersionWord(c.Args.front());
}

bool usesGateway(const toolCommand& c) {
  if (c.LocalConfigurationOnly) return false;
  return !c.GatewayURLs.empty() || toolCommandNeedsGatewayForTool(c.Name, c.Args);
}

bool isGradleCommand(const std::string& name) {
  if (name == "gradle") return true;
  size_t slash = name.find_last_of("/\\");
  std::string_view base = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
  return base == "gradlew" || base == "gradlew.bat";
}

// The observer watches the gateway URLs mise is told to use; a run whose
// overrides tell it none (`winget exec -- mise`, with empty overrides) has
// nothing to observe and runs mise as it is, as the composer, Gradle and
// Maven preparations stay out of a run without gateway URLs.
bool wantsMiseObserver(const toolCommand& c) {
  return c.Name == "mise" && !c.Args.empty() && c.Args.front() != "settings" &&
         !isToolHelpOrVersionWord(c.Args.front()) && !cliJSONMode &&
         c.Environment.count(std::string(miseURLReplacementsVariable)) != 0;
}

// The relay step: the overrides with the gateway hosts kept off the user's
// own proxy, and the relay started for them.
Expected<packageLoopbackStart> startToolRelay(const Context& ctx, const toolCommand& c) {
  std::map<std::string, std::string> environment = c.Environment;
  if (processHasToolProxyVariable()) environment = withToolGatewayNoProxy(environment);
  return startPackageLoopback(ctx, environment, c.GatewayURLs);
}

proc::Command childProcess(const toolCommand& c) {
  proc::Command cmd;
  cmd.name = c.Name;
  cmd.args = c.Args;
  cmd.env = mergeToolEnvironment(proc::environment(), c.Environment);
  return cmd;
}

// The relay step taken on a thread of its own while the run's service is
// checked.
class startingToolRelay final : public toolRelayAhead {
 public:
  startingToolRelay() = default;
  startingToolRelay(const startingToolRelay&) = delete;
  startingToolRelay& operator=(const startingToolRelay&) = delete;
  ~startingToolRelay() override {
    if (thread_.joinable()) thread_.join();
  }

  Error begin(const Context& ctx, const toolCommand& command) {
    auto thread = startThread([this, ctx, command] { started_.emplace(startToolRelay(ctx, command)); });
    if (!thread) return thread.error();
    thread_ = std::move(*thread);
    return Error();
  }

  // The relay step's result, once; the thread has ended by then.
  Expected<packageLoopbackStart> take() {
    if (thread_.joinable()) thread_.join();
    if (!started_) return newError("the relay started ahead has already been taken");
    Expected<packageLoopbackStart> out = std::move(*started_);
    started_.reset();
    return out;
  }

 private:
  std::thread thread_;
  std::optional<Expected<packageLoopbackStart>> started_;
};

}  // namespace

std::unique_ptr<toolRelayAhead> startToolRelayAhead(const Context& ctx, const toolCommand& command) {
  if (!usesGateway(command) || wantsBrewCurlConfig(command)) return nullptr;
  auto ahead = std::make_unique<startingToolRelay>();
  if (ahead->begin(ctx, command)) return nullptr;
  return ahead;
}

Error realToolCommandRunner::Run(const Context& ctx, const toolCommand& command) {
  return RunWithRelay(ctx, command, nullptr);
}

Error realToolCommandRunner::RunWithRelay(const Context& ctx, const toolCommand& command, toolRelayAhead* relay) {
  toolCommand current = command;
  toolRunCleanups cleanups;

  // Homebrew's curl configuration comes first: it only reads the overrides.
  if (wantsBrewCurlConfig(current)) {
    auto prepared = toolRunBrewStep(current.Environment);
    if (!prepared) return prepared.error();
    cleanups.add(std::move(prepared->Cleanup));
    current.Environment = std::move(prepared->Environment);
  }

  // The relay starts before the runtimes below, which read its proxy
  // variable from the overrides.
  if (usesGateway(current)) {
    auto* ahead = static_cast<startingToolRelay*>(relay);
    auto started = ahead ? ahead->take() : startToolRelay(ctx, current);
    if (!started) return started.error();
    current.Environment = std::move(started->environment);
    if (started->relay) {
      std::shared_ptr<packageLoopbackRelay> relay = std::move(started->relay);
      cleanups.add([relay] { relay->close(); });
    }
  }

  if (current.Name == "composer" && !current.GatewayURLs.empty()) {
    auto prepared = toolRunComposerStep(current);
    if (!prepared) return prepared.error();
    cleanups.add(std::move(prepared->Cleanup));
    current = std::move(prepared->Command);
  }

  if (!current.GatewayURLs.empty() && isGradleCommand(current.Name)) {
    auto prepared = toolRunGradleStep(current);
    if (!prepared) return prepared.error();
    cleanups.add(std::move(prepared->Cleanup));
    current = std::move(prepared->Command);
  }

  if (current.Name == "mvn" && !current.GatewayURLs.empty()) {
    auto prepared = toolRunMavenStep(current);
    if (!prepared) return prepared.error();
    cleanups.add(std::move(prepared->Cleanup));
    current.Args = std::move(prepared->Args);
  }

  // The observer rewrites its variables after every other preparation.
  std::unique_ptr<toolProgressObserver> observer;
  if (wantsMiseObserver(current)) {
    auto started = toolRunMiseStep(current.Environment, standardError());
    if (!started) return started.error();
    observer = std::move(started->Observer);
    current.Environment = std::move(started->Environment);
  }

  proc::Command child = childProcess(current);
  child.foreground = proc::Command::Foreground::Yes;
  Error runErr = runToolProcess(ctx, std::move(child));
  if (observer) observer->close(runErr);
  return runErr;
}

Error wingetOutputBuffer::write(std::string_view data) {
  size_t room = wingetCaptureLimit - std::min(wingetCaptureLimit, data_.size());
  if (data.size() > room) truncated_ = true;
  data_.append(data.substr(0, std::min(room, data.size())));
  return Error();
}

Error realToolCommandRunner::Capture(const Context& ctx, const toolCommand& command, std::string* out,
                                     std::string* err) {
  // No gateway preparation: the WinGet workflows reach their hosts directly.
  proc::Command cmd = childProcess(command);
  wingetOutputBuffer stdoutBuffer, stderrBuffer;
  cmd.out.mode = proc::Output::Mode::ToWriter;
  cmd.out.writer = &stdoutBuffer;
  cmd.err.mode = proc::Output::Mode::ToWriter;
  cmd.err.writer = &stderrBuffer;
  // A group of its own lets the end of the context take the child's
  // descendants with it. The terminal treats such a group as a background
  // job, though, and stops a child that prompts there whatever its standard
  // input is, so where there is a controlling terminal it stays in ours.
  cmd.newProcessGroup = !proc::hasControllingTerminal();
  cmd.foreground = proc::Command::Foreground::Yes;
  Error runErr = proc::run(ctx, cmd);
  if (stdoutBuffer.truncated() || stderrBuffer.truncated()) {
    if (out) out->clear();
    if (err) err->clear();
    return newError(std::string(wingetCaptureLimitMessage));
  }
  if (out) *out = stdoutBuffer.take();
  if (err) *err = stderrBuffer.take();
  return runErr;
}

std::string realToolCommandRunner::Platform() const { return "windows"; }

}  // namespace tw
