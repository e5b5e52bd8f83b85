// How the WinGet workflows obtain the runner that captures native output.
#pragma once

#include <memory>
#include <string_view>

#include "app/tools/tool_command.h"
#include "platform/error.h"

namespace tw {

// The capture interface of the runner packageToolRunner holds, when it
// offers one and serves "windows"; otherwise WINGET_NATIVE_UNAVAILABLE with
// `refusal` as message and no next command. The workflows ask before they
// start any child.
Expected<std::shared_ptr<wingetCaptureRunner>> wingetNativeCaptureRunner(std::string_view refusal);

}  // namespace tw
