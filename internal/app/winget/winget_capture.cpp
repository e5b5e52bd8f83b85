// The platform gate of the WinGet workflows.
#include "app/winget/winget_capture.h"

#include <string>

#include "app/frame/cli_failure.h"

namespace tw {

Expected<std::shared_ptr<wingetCaptureRunner>> wingetNativeCaptureRunner(std::string_view refusal) {
  auto runner = std::dynamic_pointer_cast<wingetCaptureRunner>(packageToolRunner);
  if (!runner || runner->Platform() != "windows") {
    return cliError("WINGET_NATIVE_UNAVAILABLE", std::string(refusal));
  }
  return runner;
}

}  // namespace tw
