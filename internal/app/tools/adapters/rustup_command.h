// The rustup adapter: downloading subcommands use the rustup gateway host
// through rustup's own dist-server variables, unless the user chose a
// distribution server of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/tools/tool_profiles.h"

namespace tw {

// The official rustup distribution server; its update root is this origin
// followed by "/rustup".
inline constexpr std::string_view publicRustupDistOrigin = "https://static.rust-lang.org";

// True for update, check, default, install, self update, target add,
// component add and toolchain install/add (after any leading options), while
// RUSTUP_DIST_SERVER and RUSTUP_UPDATE_ROOT are unset or official.
bool rustupCommandNeedsGateway(const std::vector<std::string>& args);

// The rustup row of the profile table.
toolProfile rustupProfile();

}  // namespace tw
