// Homebrew's local routing. Homebrew downloads through curl, which the
// loopback relay does not serve; a routed brew command instead gets a
// process-local curl configuration file that pins the Homebrew gateway hosts
// to 127.0.0.1 ("resolve" lines), chains the user's own curl configuration,
// and is named to Homebrew by HOMEBREW_CURLRC. Homebrew 5 or newer reads it;
// the brew row's version gate checks that before an accelerated run.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace tw {

// Replaceable: the output of "brew --version" run with HOMEBREW_NO_AUTO_UPDATE=1.
extern std::function<Expected<std::string>(const Context& ctx)> readBrewVersionOutput;

// The brew row's version gate: a "Homebrew X.Y.Z" line with X >= 5.
Error ensureSupportedBrewVersion(const Context& ctx);

struct brewCurlConfig {
  std::map<std::string, std::string> environment;  // the overrides to run with
  fs::TempFile cleanup;  // the prepared file, removed with it; empty when none
};

// For a brew command whose HOMEBREW_API_DOMAIN override names the Homebrew API
// gateway host: writes a temporary "tw-cli-brew-curl-*" file (mode 0600,
// created exclusively) with the "config" line of the user's HOMEBREW_CURLRC
// and the "resolve" pins, and returns the overrides plus HOMEBREW_CURLRC
// naming it. Otherwise, or when the user's HOMEBREW_CURLRC is a relative
// value, the overrides come back unchanged with a cleanup that owns nothing.
// On failure nothing is left behind.
Expected<brewCurlConfig> prepareBrewCurlConfig(const std::map<std::string, std::string>& overrides);

}  // namespace tw
