/*
 * Defines the version; build macros supply the commit and number.
 */
#include "app/core/program_version.h"

namespace tw {

const char* const Version = "0.9.1";
const char* const BuildCommit = TW_BUILD_COMMIT;
const char* const BuildNumber = TW_BUILD_NUMBER;

}  // namespace tw
