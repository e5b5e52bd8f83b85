/*
 * Renders argument lists as shell-quoted text for display and resolves the service install mode
 * from the install options.
 */
#include "app/install.h"

#include <string_view>

#include "app/service_options.h"
#include "platform/format.h"

namespace tw {

// Words without shell metacharacters pass unchanged; others are single-quoted with each quote
// written as '\'' so that it's becomes 'it'\''s'.
std::string shellQuote(const std::string& value) {
  if (value.empty()) return "''";
  static constexpr std::string_view special = " \t\r\n\"'\\$`;|&<>(){}[]*?!#~";
  if (value.find_first_of(special) == std::string::npos) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string commandDisplay(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += shellQuote(args[i]);
  }
  return out;
}

Expected<ServiceInstallMode> effectiveServiceInstallMode(const InstallOptions& opts) {
  // An empty mode means auto; --force-docker turns auto into docker and conflicts with native, so
  // native plus force is an error.
  ServiceInstallMode mode = opts.Mode.empty() ? "auto" : opts.Mode;
  if (opts.ForceDocker) {
    if (mode != "auto" && mode != "docker") return errorf("--force-docker conflicts with service install mode %q", mode);
    mode = "docker";
  }
  if (mode == "auto" || mode == "native" || mode == "docker") return mode;
  return errorf("invalid service install mode %q; want auto, native, or docker", mode);
}

}  // namespace tw
