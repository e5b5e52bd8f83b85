// The per-tool preparations of a tool run, in the order the runner takes
// them: Homebrew's curl configuration (before the relay), then, after the
// relay has started, the composer, Gradle and Maven runtimes, and last the
// mise progress observer.
//
// Each step is a process-wide function value, defined by the tool's adapter
// beside its operation. Tests replace them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_command.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tw {

using toolEnvironment = std::map<std::string, std::string>;

// Undoes one preparation; empty when there is nothing to undo. The runner
// calls it once, after the child has ended (or when a later step fails).
using toolRunCleanup = std::function<void()>;

// A step that replaces the overrides.
struct toolEnvironmentPreparation {
  toolEnvironment Environment;
  toolRunCleanup Cleanup;
};

// A step that replaces the whole command (every field).
struct toolCommandPreparation {
  toolCommand Command;
  toolRunCleanup Cleanup;
};

// A step that replaces the argument list.
struct toolArgumentsPreparation {
  std::vector<std::string> Args;
  toolRunCleanup Cleanup;
};

// An observer that runs beside the child and is told how it ended.
class toolProgressObserver {
 public:
  virtual ~toolProgressObserver() = default;
  // Called once, as soon as the child has ended, with the run's error (none
  // on success), before the other cleanups run.
  virtual void close(const Error& runErr) = 0;
};

struct toolProgressStart {
  std::unique_ptr<toolProgressObserver> Observer;  // may be null: nothing to close
  toolEnvironment Environment;
};

// Homebrew: "brew" with a first argument that is no help or version word.
// Given the overrides; gives new overrides and the cleanup of its file.
extern std::function<Expected<toolEnvironmentPreparation>(const toolEnvironment& overrides)> toolRunBrewStep;

// composer with gateway URLs: given the current command, gives the command
// to run and the cleanup of its temporary Composer home.
extern std::function<Expected<toolCommandPreparation>(const toolCommand& command)> toolRunComposerStep;

// gradle, gradlew or gradlew.bat with gateway URLs: given the current
// command, gives the command to run and the cleanup of its runtime directory.
extern std::function<Expected<toolCommandPreparation>(const toolCommand& command)> toolRunGradleStep;

// mvn with gateway URLs: given the current command, gives the argument list
// to run with and the cleanup of its settings file.
extern std::function<Expected<toolArgumentsPreparation>(const toolCommand& command)> toolRunMavenStep;

// mise with a first argument that is neither "settings" nor a help or
// version word, in text mode, whose overrides hold the gateway URLs of
// mise (miseURLReplacementsVariable): given the overrides and the process's
// standard error, gives the observer and new overrides.
inline constexpr std::string_view miseURLReplacementsVariable = "MISE_URL_REPLACEMENTS";
extern std::function<Expected<toolProgressStart>(const toolEnvironment& overrides, Writer& output)>
    toolRunMiseStep;

}  // namespace tw
