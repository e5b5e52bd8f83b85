// The options of `winget source update`. The refresh itself is not part of
// this build yet and reports that it is not available.
#include "app/winget/winget_source.h"

#include <set>

#include "app/frame/cli_failure.h"

namespace tw {

Error validateWingetSourceUpdate(const std::vector<std::string>& args) {
  std::set<std::string> seen;
  bool named = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!seen.insert(word).second) return newError("duplicate source update option");
    if (word == "--name") {
      if (i + 1 >= args.size() || args[i + 1] != "winget") return newError("source update requires --name winget");
      ++i;
      named = true;
    } else if (word != "--disable-interactivity" && word != "--verbose-logs") {
      return newError("unsupported official source update option");
    }
  }
  if (!named) return newError("source update requires --name winget");
  return Error();
}

Error runWingetSourceUpdate(bool) {
  return cliError("OPERATION_FAILED", "tw-cli winget source update is not available in this build");
}

}  // namespace tw
