// The wrapper script of a Unix host: the project's "./gradlew", verified
// against the release's Unix script digest. (Windows runs and verifies
// ".\gradlew.bat" against the Windows digest.)
#include "app/tools/adapters/gradle_command.h"

namespace tw {

std::string gradleWrapperScript() { return "./gradlew"; }

const std::string& gradleWrapperScriptDigest(const gradleWrapperHashes& hashes) { return hashes.Unix; }

}  // namespace tw
