/*
 * Decides whether the installed Homebrew is new enough for process-local curl routing. It reads
 * the output of brew --version through a replaceable hook, finds the first "Homebrew X.Y.Z" line,
 * and accepts a major version of 5 or more.
 */
#include "app/brew_local_routing.h"

#include <re2/re2.h>

#include <algorithm>

#include "app/tool_command.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "platform/process.h"

namespace tw {

namespace {

Expected<std::string> runBrewVersion(const Context& ctx) {
  return readToolVersionOutput(ctx, "brew", {"--version"}, {{"HOMEBREW_NO_AUTO_UPDATE", "1"}});
}

}  // namespace

// Tests can swap this hook for canned output, because ensureSupportedBrewVersion reads the version
// only through it.
std::function<Expected<std::string>(const Context&)> readBrewVersionOutput = runBrewVersion;

Error ensureSupportedBrewVersion(const Context& ctx) {
  auto output = readBrewVersionOutput(ctx);
  if (!output) return errorf("cannot determine Homebrew version: %w", output.error());

  // (?m) lets ^ match at the start of any line, and the third number must be followed by
  // whitespace, the end, '-' or '+': "Homebrew 5.0.0-rc1" matches, "Homebrew 5.0.0x" does not.
  static const RE2 brewVersionPattern(R"((?m)^Homebrew (\d+)\.(\d+)\.(\d+)(?:\s|$|[-+]))");
  std::string major;
  if (!RE2::PartialMatch(*output, brewVersionPattern, &major)) {
    return errorf("cannot determine Homebrew version from %q", trimSpace(*output));
  }
  // Only the major version counts; one too large to convert is no version.
  major.erase(0, std::min(major.find_first_not_of('0'), major.size() - 1));
  // At most nine digits always fits in an int, so stoi cannot throw; "10000000000" is refused as
  // no version.
  if (major.size() <= 9 && std::stoi(major) >= 5) return Error();
  return errorf("tw-cli brew requires >= %s for process-local curl routing; upgrade Homebrew before retrying",
                "5.0.0");
}

}  // namespace tw
