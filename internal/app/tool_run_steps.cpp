// The defaults of the per-tool run steps: each prepares nothing. An adapter
// that brings its preparation moves its step's definition into its own file,
// initialised with its operation, and deletes the block here.
#include "app/tool_run_steps.h"

namespace tw {

// The composer runtime (prepareComposerRuntime).
std::function<Expected<toolCommandPreparation>(const toolCommand&)> toolRunComposerStep =
    [](const toolCommand& command) -> Expected<toolCommandPreparation> {
  return toolCommandPreparation{command, {}};
};

}  // namespace tw
