// The program's identity: its version and the build commit and number the
// build may record (empty by default).
#pragma once

namespace tw {

extern const char* const Version;
extern const char* const BuildCommit;
extern const char* const BuildNumber;

}  // namespace tw
