// How the WinGet workflows obtain the runner that captures native output, and
// the checks of the native client they run first.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_command.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The one native client version the WinGet workflows accept.
inline constexpr std::string_view wingetNativeVersion = "v1.29.380";

// The capture interface of the runner packageToolRunner holds, when it
// offers one and serves "windows"; otherwise WINGET_NATIVE_UNAVAILABLE with
// `refusal` as message and no next command. The workflows ask before they
// start any child.
Expected<std::shared_ptr<wingetCaptureRunner>> wingetNativeCaptureRunner(std::string_view refusal);

// Captures one native child: `name` with `args` and the overrides
// `environment`, no gateway URLs, bound to `ctx`.
Error captureWingetChild(const Context& ctx, wingetCaptureRunner& runner, std::string name,
                         std::vector<std::string> args, std::map<std::string, std::string> environment,
                         std::string* out, std::string* err);

// `winget source export --name winget` must succeed and describe the trusted
// official source; otherwise WINGET_SOURCE_UNTRUSTED with `refusal` as
// message and the capture's failure, if any, as cause.
Error wingetTrustedSourceCheck(const Context& ctx, wingetCaptureRunner& runner,
                               const std::map<std::string, std::string>& environment, std::string_view refusal);

// The checks before a workflow makes its workspace, with no overrides:
// `winget --version` must print exactly the reviewed version
// (WINGET_VERSION_UNSUPPORTED with `versionRefusal`, the source export not
// run), then the trusted-source check with `sourceRefusal`.
Error wingetNativeChecks(const Context& ctx, wingetCaptureRunner& runner, std::string_view versionRefusal,
                         std::string_view sourceRefusal);

}  // namespace tw
