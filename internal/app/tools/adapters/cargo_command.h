// The cargo adapter: a cargo command that provably fetches from the public
// crates-io registry over its sparse protocol, with none of the user's own
// credentials, sources, proxies or certificate settings, gets two "--config"
// arguments that replace crates-io by a sparse registry on the gateway for
// this one run. Every other cargo command runs exactly as typed. The adapter
// also owns cargo's version checks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_profiles.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tw {

// The public crates-io sparse index, as explanations show it.
inline constexpr std::string_view publicCratesIndexOrigin = "https://index.crates.io";

// The subcommand in front of the first "--" (after a leading "+toolchain"
// and options; "--color" takes a value), or "" for none.
std::string cargoOperation(const std::vector<std::string>& args);

// Whether the command may be routed: no registry, index, config, -C or -Z
// argument, a subcommand that fetches, no "--no-deps", and no custom
// configuration (cargoConfigurationPolicy).
bool cargoNeedsConfiguration(const std::vector<std::string>& args);

// "--offline" or "--frozen", CARGO_NET_OFFLINE true or 1, or net.offline in
// a configuration file.
bool cargoOffline(const std::vector<std::string>& args);

struct cargoPolicy {
  bool custom = false;   // the user's own registry, credentials, proxy or certificate settings
  bool offline = false;  // a configuration file sets net.offline = true
};

// Read afresh from the environment, the configuration files from the current
// directory up and in the cargo home, and the cargo home's credentials. Any
// file that cannot be read or parsed counts as custom.
cargoPolicy cargoConfigurationPolicy();

// The cargo row of the profile table.
toolProfile cargoProfile();

// Requires cargo 1.68.0 or newer for a routed command; a leading "+toolchain"
// selects the toolchain whose cargo is asked.
Error ensureSupportedCargoVersion(const Context& ctx, const std::vector<std::string>& args);

// The doctor's check: "cargo --version" with RUSTUP_AUTO_INSTALL=0, so the
// toolchain manager installs nothing.
Error ensureSupportedCargoVersionForDoctor(const Context& ctx);

// "cargo X.Y.Z" with X.Y at least 1.68 in the version command's output.
Error validateCargoVersion(std::string_view output);

// Replaceable: the standard output of "cargo [selector] --version".
extern std::function<Expected<std::string>(const Context& ctx, const std::string& selector)> readCargoVersionOutput;

}  // namespace tw
