/*
 * Holds the shared no-service-system error, created once and returned on every call.
 */
#include "app/service/native/service_manager.h"

namespace tw {

Error errNoServiceSystemDetected() {
  static const Error e = newError("no service system detected");
  return e;
}

}  // namespace tw
