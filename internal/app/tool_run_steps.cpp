// The defaults of the per-tool run steps: each prepares nothing. An adapter
// that brings its preparation moves its step's definition into its own file,
// initialised with its operation, and deletes the block here.
#include "app/tool_run_steps.h"

namespace tw {

// The mise progress observer (startMiseProgress).
std::function<Expected<toolProgressStart>(const toolEnvironment&, Writer&)> toolRunMiseStep =
    [](const toolEnvironment& overrides, Writer&) -> Expected<toolProgressStart> {
  return toolProgressStart{nullptr, overrides};
};

}  // namespace tw
