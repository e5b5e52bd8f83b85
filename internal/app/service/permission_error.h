// Failures for want of rights: how they are recognised, and the hint they
// carry to the user.
#pragma once

#include <string>

#include "platform/error.h"

namespace tw {

// Whether a failure means missing rights: "permission denied", "access
// denied" or "operation not permitted" in any letter case, but never the
// service manager's not-installed or no-service-system errors.
bool isPermissionError(const Error& err);

// The hint that permission failures carry.
inline constexpr const char* permissionHint = " (需要管理员权限，请使用 sudo 或以管理员身份运行)";
// "MESSAGE: cause", followed by the permission hint when isPermissionError
// calls the cause a permission failure.
Error withPermissionHint(const std::string& message, const Error& cause);

}  // namespace tw
