/*
 * Recognises failures caused by missing rights from their lower-cased text, and appends a hint for
 * the user when wrapping such failures.
 */
#include "app/service/permission_error.h"

#include "app/core/errors.h"
#include "app/service/native/service_manager.h"
#include "platform/strings.h"

namespace tw {

bool isPermissionError(const Error& err) {
  if (!err) return false;
  // The two service-manager sentinel errors never count as permission failures, whatever their
  // text contains.
  if (isError(err, errNoServiceSystemDetected()) || isError(err, errServiceNotInstalled())) return false;
  std::string text = toLower(err.text());
  return contains(text, "permission denied") || contains(text, "access denied") ||
         contains(text, "operation not permitted");
}

Error withPermissionHint(const std::string& message, const Error& cause) {
  // For message "停止" and cause "x: Permission denied", the text is "停止: x: Permission denied"
  // followed by the hint. The cause stays attached in both branches.
  if (isPermissionError(cause)) return makeWrappedError(message + ": " + cause.text() + permissionHint, cause);
  return makeWrappedError(message + ": " + cause.text(), cause);
}

}  // namespace tw
