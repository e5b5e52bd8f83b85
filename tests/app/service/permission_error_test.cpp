/*
 * Checks isPermissionError: it matches "permission denied", "access denied" and "operation not
 * permitted" in any letter case and through wrapping. It refuses loose variants such as extra
 * words or doubled spaces. It never counts errors that wrap the service manager's own sentinels.
 */
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/service/native/service_manager.h"
#include "app/service/permission_error.h"
#include "platform/format.h"

namespace tw {
namespace {

TEST(PermissionErrorTest, PhrasesButNeverTheServiceManagersOwnErrors) {
  EXPECT_FALSE(isPermissionError(Error()));
  EXPECT_TRUE(isPermissionError(newError("open /x: Permission denied")));
  EXPECT_TRUE(isPermissionError(newError("OpenService: ACCESS DENIED")));
  EXPECT_TRUE(isPermissionError(wrapError("chmod", newError("operation not permitted"))));
  EXPECT_FALSE(isPermissionError(newError("access was denied")));
  EXPECT_FALSE(isPermissionError(newError("permission  denied")));
  // The service manager's own errors never count, whatever their text says.
  EXPECT_FALSE(isPermissionError(errorf("permission denied: %w", errServiceNotInstalled())));
  EXPECT_FALSE(isPermissionError(errorf("access denied: %w", errNoServiceSystemDetected())));
}

}  // namespace
}  // namespace tw
