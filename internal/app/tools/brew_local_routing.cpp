#include "app/tools/brew_local_routing.h"

#include <re2/re2.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "app/core/mirror_registries.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_run_steps.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strconv.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

namespace {

Expected<std::string> runBrewVersion(const Context& ctx) {
  return readToolVersionOutput(ctx, "brew", {"--version"}, {{"HOMEBREW_NO_AUTO_UPDATE", "1"}});
}

// An override when the overrides hold the key, else the process environment.
std::string overrideOrEnvironment(const std::map<std::string, std::string>& overrides, const std::string& key) {
  if (auto it = overrides.find(key); it != overrides.end()) return it->second;
  const char* value = std::getenv(key.c_str());
  return value ? value : "";
}

// A curl configuration value: double quotes, with backslashes doubled and
// double quotes escaped.
std::string curlQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Expected<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::vector<char> buf(PATH_MAX);
  if (!::getcwd(buf.data(), buf.size())) return fs::syscallError("getwd", errno);
  return fs::joinPath(buf.data(), path);
}

}  // namespace

std::function<Expected<std::string>(const Context&)> readBrewVersionOutput = runBrewVersion;

Error ensureSupportedBrewVersion(const Context& ctx) {
  auto output = readBrewVersionOutput(ctx);
  if (!output) return errorf("cannot determine Homebrew version: %w", output.error());

  static const RE2 brewVersionPattern(R"((?m)^Homebrew (\d+)\.(\d+)\.(\d+)(?:\s|$|[-+]))");
  std::string major;
  if (!RE2::PartialMatch(*output, brewVersionPattern, &major)) {
    return errorf("cannot determine Homebrew version from %q", trimSpace(*output));
  }
  // Only the major version counts; one too large to convert is no version.
  std::int64_t majorNumber = 0;
  if (parseInt(major, 10, 64, &majorNumber) == NumError::None && majorNumber >= 5) return Error();
  return errorf("tw-cli brew requires >= %s for process-local curl routing; upgrade Homebrew before retrying",
                "5.0.0");
}

Expected<brewCurlConfig> prepareBrewCurlConfig(const std::map<std::string, std::string>& overrides) {
  brewCurlConfig unchanged{overrides, fs::TempFile()};

  auto api = overrides.count("HOMEBREW_API_DOMAIN") ? net::parseURL(overrides.at("HOMEBREW_API_DOMAIN"))
                                                    : net::parseURL("");
  if (!api || api->scheme != "https" || api->hostname() != homebrewAPIGatewayHost) return unchanged;

  const std::string previous = overrideOrEnvironment(overrides, "HOMEBREW_CURLRC");
  // A relative HOMEBREW_CURLRC keeps the user's curl configuration in force:
  // no pins, the gateway variables stay as planned.
  if (!previous.empty() && previous.front() != '/') return unchanged;
  if (previous.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return newError("Homebrew curl configuration path contains control characters");
  }

  std::string port = api->port();
  if (port.empty()) port = "443";
  if (normalizeToolGatewayPort(port) != port) return newError("invalid Homebrew gateway port");

  auto dir = absolutePath(fs::tempDir());
  if (!dir) return dir.error();
  // From here on the file goes away on every failure.
  auto file = fs::createTempFile(*dir, "tw-cli-brew-curl-");
  if (!file) return file.error();

  std::string lines;
  if (!previous.empty()) lines += "config = " + curlQuoted(previous) + "\n";
  lines += "resolve = " + curlQuoted(api->hostname() + ":" + port + ":127.0.0.1") + "\n";
  if (auto artifact = net::parseURL(overrideOrEnvironment(overrides, "HOMEBREW_ARTIFACT_DOMAIN"));
      artifact && artifact->scheme == "https" &&
      (equalFold(artifact->hostname(), ghcrMirrorRegistryHost) ||
       equalFold(artifact->hostname(), homebrewBottlesGatewayHost)) &&
      artifact->port() == port) {
    lines += "resolve = " + curlQuoted(artifact->hostname() + ":" + port + ":127.0.0.1") + "\n";
  }

  if (Error err = file->write(lines)) return err;
  if (Error err = file->close()) return err;

  brewCurlConfig prepared{overrides, std::move(*file)};
  prepared.environment["HOMEBREW_CURLRC"] = prepared.cleanup.path();
  return prepared;
}

// The run pipeline's Homebrew step: the file's cleanup runs when the pipeline
// calls it, or when the last copy of the step's cleanup goes.
std::function<Expected<toolEnvironmentPreparation>(const toolEnvironment&)> toolRunBrewStep =
    [](const toolEnvironment& overrides) -> Expected<toolEnvironmentPreparation> {
  auto prepared = prepareBrewCurlConfig(overrides);
  if (!prepared) return prepared.error();
  auto cleanup = std::make_shared<fs::TempFile>(std::move(prepared->cleanup));
  return toolEnvironmentPreparation{std::move(prepared->environment), [cleanup] { cleanup->remove(); }};
};

}  // namespace tw
