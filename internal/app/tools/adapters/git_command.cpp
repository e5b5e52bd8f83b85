/*
 * Decides whether a git command line should go through the GitHub gateway and, for one that does,
 * adds the gateway settings as Git environment configuration. gitCommandNeedsGateway strips Git's
 * global options with gitSubcommandArgs, finds the remote with gitRemoteArgument and judges it
 * with gitRemoteNeedsGateway. configureGitCommand then appends numbered
 * GIT_CONFIG_KEY_/GIT_CONFIG_VALUE_ pairs after the ones already in the process environment.
 * ensureSupportedGitVersion and hasCustomGitConfigFiles are separate checks: one runs the
 * installed git, the other reads configuration files.
 */
#include "app/tools/adapters/git_command.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/tools/adapters/php_ruby_command.h"
#include "app/tools/tool_gateway.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strconv.h"
#include "platform/strings.h"

namespace tw {

std::string systemGitConfigPath = "/etc/gitconfig";

namespace {

// The trailing slash makes prefix tests require a path after the origin, so a host name that
// merely begins with the origin's text does not match.
std::string publicGitHubPrefix() { return std::string(publicGitHubOrigin) + "/"; }

// The version number of a matched group; nullopt when it does not convert.
std::optional<std::int64_t> convertedVersionNumber(const std::string& digits) {
  std::int64_t value = 0;
  // parseInt also fails on a digit string too large for 64 bits, so such a version is rejected
  // rather than wrapped.
  if (parseInt(digits, 10, 64, &value) != NumError::None) return std::nullopt;
  return value;
}

}  // namespace

Error ensureSupportedGitVersion(const Context& ctx) {
  auto output = readToolVersionOutput(ctx, "git", {"--version"});
  if (!output) return errorf("cannot determine git version: %w", output.error());

  const std::string text = trimSpace(*output);
  // The "^" anchor makes PartialMatch test only the start of the output. The patch number is
  // optional, and the text after the version must be ".", whitespace, "-" or the end, so "git
  // version 2.39.5" and "git version 2.37" both match.
  static const RE2 gitVersionPattern(R"(^git version (\d+)\.(\d+)(?:\.(\d+))?(?:[.\s-]|$))");
  std::string majorText, minorText;
  // Only major and minor are captured; the optional patch group has no output argument.
  if (!RE2::PartialMatch(text, gitVersionPattern, &majorText, &minorText)) {
    return errorf("cannot determine git version from %q", text);
  }
  auto major = convertedVersionNumber(majorText);
  auto minor = convertedVersionNumber(minorText);
  // A version is accepted when it is 2.37 or newer: "2.39.5" gives major 2 and minor 39 and
  // passes, "2.36.1" fails, and "3.0" passes on its major number.
  if (major && minor && (*major > 2 || (*major == 2 && *minor >= 37))) return Error();
  return errorf("%s is unsupported; tw-cli git requires >= %s for process-local routing; upgrade git before retrying",
                text, "2.37.0");
}

std::vector<std::string> gitSubcommandArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // These global options take their value as the next argument, so that argument is skipped too.
    // When the value is missing, the line has no subcommand.
    if (isOneOf(arg, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"})) {
      if (i + 1 >= args.size()) return {};
      ++i;
      continue;
    }
    if (isOneOf(arg, {"-p", "-P", "--bare", "--no-pager", "--paginate", "--no-advice", "--no-lazy-fetch",
                    "--glob-pathspecs", "--icase-pathspecs", "--noglob-pathspecs", "--literal-pathspecs",
                    "--no-optional-locks", "--no-replace-objects"})) {
      continue;
    }
    // Attached forms such as "-Crepo" or "-cuser.name=x" carry their own value.
    if (arg.size() > 2 && (hasPrefix(arg, "-C") || hasPrefix(arg, "-c"))) continue;
    if (hasPrefix(arg, "--git-dir=") || hasPrefix(arg, "--work-tree=") || hasPrefix(arg, "--namespace=") ||
        hasPrefix(arg, "--config-env=") || hasPrefix(arg, "--exec-path=") || hasPrefix(arg, "--super-prefix=")) {
      continue;
    }
    // An unknown option might take a value, so the position of the subcommand cannot be known and
    // the line is treated as having none.
    if (hasPrefix(arg, "-")) return {};
    // For ["-C", "repo", "fetch", "origin"] the result is ["fetch", "origin"].
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }
  return {};
}

std::string gitRemoteArgument(const std::string& command, const std::vector<std::string>& args) {
  const bool clone = command == "clone";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" the next argument is the remote even if it starts with "-". A trailing "--" gives
    // the default remote.
    if (arg == "--") return i + 1 < args.size() ? args[i + 1] : "";
    if (!hasPrefix(arg, "-")) return arg;
    bool takesValue = isOneOf(arg, {"-j", "--jobs", "--depth", "--deepen", "--filter", "--upload-pack",
                                  "--server-option", "--shallow-since", "--shallow-exclude"});
    // Option sets differ by subcommand: for clone, "-c" and "-o" take values, while fetch, pull
    // and ls-remote add merge-strategy and sort options.
    if (clone) {
      takesValue = takesValue ||
                   isOneOf(arg, {"-b", "-c", "-o", "-u", "--name", "--branch", "--config", "--origin", "--revision",
                               "--template", "--reference", "--bundle-uri", "--separate-git-dir",
                               "--reference-if-able"});
    } else {
      takesValue = takesValue || isOneOf(arg, {"-X", "-s", "--sort", "--refmap", "--strategy", "--negotiation-tip",
                                             "--strategy-option"});
    }
    if (takesValue) {
      // A value-taking option at the end has no value to skip, so no remote is reported.
      if (i + 2 > args.size()) return "";
      ++i;
    }
  }
  return "";
}

bool gitRemoteNeedsGateway(const std::string& remote, bool isClone) {
  // An empty remote means Git's default remote, which is routed.
  if (remote.empty()) return true;
  if (hasPrefix(remote, publicGitHubPrefix())) return true;
  // A clone is routed only for the public GitHub prefix; any other clone source keeps native
  // behaviour.
  if (isClone) return false;
  // A plain name such as "origin" is treated as a remote name and routed. "../repo", "host:path"
  // and any name with a slash or backslash are not.
  return remote.find_first_of(":/\\") == std::string::npos && !hasPrefix(remote, ".");
}

bool gitCommandNeedsGateway(const std::vector<std::string>& args) {
  std::vector<std::string> sub = gitSubcommandArgs(args);
  if (sub.empty()) return false;
  const std::string subcommand = sub.front();
  const std::vector<std::string> rest(sub.begin() + 1, sub.end());
  for (const std::string& arg : rest) {
    if (arg == "--") break;
    // A help request before "--" never needs the gateway, wherever it appears among the
    // subcommand's arguments.
    if (arg == "-h" || arg == "--help") return false;
  }
  if (subcommand == "clone") return gitRemoteNeedsGateway(gitRemoteArgument("clone", rest), true);
  if (isOneOf(subcommand, {"fetch", "pull", "ls-remote"})) {
    return gitRemoteNeedsGateway(gitRemoteArgument(subcommand, rest), false);
  }
  if (subcommand == "submodule") {
    // The first non-option word is the submodule action. "add" is judged like a clone of the URL
    // that follows it, "update" is always routed, and any other action is not.
    for (size_t i = 0; i < rest.size(); ++i) {
      if (hasPrefix(rest[i], "-")) continue;
      if (rest[i] == "add") {
        std::vector<std::string> after(rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
        return gitRemoteNeedsGateway(gitRemoteArgument("clone", after), true);
      }
      return rest[i] == "update";
    }
  }
  return false;
}

Error configureGitCommand(const std::string& port, toolCommand& command) {
  const char* raw = std::getenv("GIT_CONFIG_COUNT");
  const std::string countText = raw ? raw : "";
  std::int64_t count = 0;
  if (!countText.empty()) {
    // A count that is not a base-10 number, or is negative, is an error rather than being treated
    // as zero.
    if (parseInt(countText, 10, 64, &count) != NumError::None || count < 0) {
      return errorf("invalid GIT_CONFIG_COUNT %q", countText);
    }
  }
  // Leaves room for the eight added pairs, so the highest index n + 7 and the final count cannot
  // overflow.
  if (count > INT64_MAX - 8) return newError("invalid GIT_CONFIG_COUNT: too large");

  const std::string base = toolGatewayURL(githubGatewayHost, port);
  // The empty values reset Git's multi-valued lists (extra headers, credential helpers) for the
  // gateway URL, so settings from the user's files do not apply there. The helper added after the
  // reset answers quit=true, which stops the credential lookup instead of prompting.
  const std::pair<std::string, std::string> settings[] = {
      {"url." + base + "/.insteadOf", publicGitHubPrefix()},
      {"http." + base + "/.curloptResolve", std::string(githubGatewayHost) + ":" + port + ":127.0.0.1"},
      {"http." + base + "/.extraHeader", ""},
      {"http." + base + "/.cookieFile", ""},
      {"http." + base + "/.saveCookies", "false"},
      {"credential." + base + ".helper", ""},
      {"credential." + base + ".helper", "!f() { echo quit=true; }; f"},
      {"credential." + base + ".interactive", "false"},
  };
  // The user's pairs stay in place: with GIT_CONFIG_COUNT=3 the new keys use indexes 3 to 10 and
  // the count becomes 11.
  std::int64_t n = count;
  for (const auto& [key, value] : settings) {
    command.Environment["GIT_CONFIG_KEY_" + std::to_string(n)] = key;
    command.Environment["GIT_CONFIG_VALUE_" + std::to_string(n)] = value;
    ++n;
  }
  command.Environment["GIT_CONFIG_COUNT"] = std::to_string(n);
  return Error();
}

bool hasCustomGitConfigFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st;
    // Only a path that does not exist is skipped. A stat failure for any other reason still goes
    // on to the read.
    if (::stat(path.c_str(), &st) != 0 && (fs::isNotExistErrno(errno))) continue;
    auto text = readSmallToolFile(path);
    // A file that cannot be read counts as custom, so doubt falls back to native behaviour.
    if (!text) return true;
    const std::string lower = toLower(*text);
    // The matching is a substring test on the lower-cased text, so a comment or value containing
    // one of these words also counts as custom.
    for (std::string_view word : {"credential", "extraheader", "insteadof", "cookie", "proxy", "include"}) {
      if (contains(lower, word)) return true;
    }
  }
  return false;
}

}  // namespace tw
