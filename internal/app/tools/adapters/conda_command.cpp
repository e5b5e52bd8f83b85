/*
 * Decides whether a conda command may have its public channels aliased to a local download
 * gateway, and builds the "conda" profile that does so. condaNeedsConfiguration checks, in order,
 * the subcommand and arguments, the process environment, the netrc files, every configuration
 * root's condarc files and drop-ins, the token directories and, for env create/update, the
 * environment file. Each YAML file goes through condaPublicYAML, which accepts only a single
 * mapping of known keys whose values kindOf classifies as a YAML 1.2 reader would. A file that
 * cannot be read, listed or parsed counts as not public, so the command stays native.
 */
#include "app/tools/adapters/conda_command.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <set>

#include "app/tools/tool_config_files.h"
#include "app/tools/tool_gateway.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/yaml.h"

namespace tw {

// Copied at the head of condaConfigurationRoots, so a replacement takes effect from the next check
// on.
std::vector<std::string> condaMachineConfigurationRoots = {"/etc/conda", "/var/lib/conda"};

namespace {

// Used both as the read limit for files and as the size cap in condaPublicYAML, so a larger
// document is never parsed.
constexpr size_t condaFileLimit = 1048576;

// Variables that keep conda native when they hold a value (names compared in
// upper case).
constexpr std::array<std::string_view, 6> condaBlockingWhenSet = {
    "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE",
};

// Variables that keep conda native when merely present, also empty.
constexpr std::array<std::string_view, 19> condaBlockingWhenPresent = {
    "NETRC",
    "CONDARC",
    "CONDA_CHANNELS",
    "ANACONDA_API_URL",
    "CONDA_SSL_VERIFY",
    "BINSTAR_API_TOKEN",
    "ANACONDA_API_TOKEN",
    "BINSTAR_CONFIG_DIR",
    "CONDA_CHANNEL_ALIAS",
    "CONDA_PROXY_SERVERS",
    "CONDA_CLIENT_SSL_CERT",
    "CONDA_CUSTOM_CHANNELS",
    "CONDA_CHANNEL_SETTINGS",
    "CONDA_DEFAULT_CHANNELS",
    "CONDA_DENYLIST_CHANNELS",
    "CONDA_ALLOWLIST_CHANNELS",
    "CONDA_WHITELIST_CHANNELS",
    "CONDA_CLIENT_SSL_CERT_KEY",
    "CONDA_CUSTOM_MULTICHANNELS",
};

// The community base becomes CONDA_CHANNEL_ALIAS, so named channels such as conda-forge resolve
// under it, while the defaults base carries the pkgs/... channel paths.
std::string condaDefaultsBase(const std::string& port) { return toolGatewayURL(condaGatewayHost, port); }
std::string condaCommunityBase(const std::string& port) { return toolGatewayURL(condaCommunityGatewayHost, port); }

// Accepts a non-empty label made only of ASCII letters, digits, '.', '_' and '-': "gcc-7" passes,
// "dev!" and "" fail.
bool labelName(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// A package written "channel::package" names a public channel, or none.
bool publicPackageChannel(std::string_view package) {
  // "conda-forge::numpy" checks "conda-forge"; "numpy", with no separator, passes unchecked.
  size_t sep = package.find("::");
  return sep == std::string_view::npos || condaPublicChannel(package.substr(0, sep));
}

// The arguments: only public channels, no URLs, and an environment file only
// for an environment operation (the last file option wins).
bool publicArguments(const std::vector<std::string>& args, bool environmentOperation,
                     std::optional<std::string>* environmentFile) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help, version, clone and local-build options, "@" arguments and any URL anywhere in the
    // command keep it native.
    if (isOneOf(arg, {"--help", "-h", "--version", "--clone", "--use-local"}) || hasPrefix(arg, "@") ||
        contains(arg, "://")) {
      return false;
    }
    // The separate form consumes the next argument as the channel; a trailing "-c" with no value
    // rejects.
    if (arg == "-c" || arg == "--channel") {
      if (i + 1 >= args.size() || !condaPublicChannel(args[i + 1])) return false;
      ++i;
      continue;
    }
    if (hasPrefix(arg, "--channel=")) {
      // 10 is the length of "--channel=".
      if (!condaPublicChannel(std::string_view(arg).substr(10))) return false;
      continue;
    }
    // The joined short form, e.g. "-cconda-forge"; the exact "-c" was already handled above.
    if (hasPrefix(arg, "-c")) {
      if (!condaPublicChannel(std::string_view(arg).substr(2))) return false;
      continue;
    }
    // Every remaining argument, flags and file names included, passes through the
    // "channel::package" check; the value after -f/--file is skipped by the ++i and is only
    // checked later, when the file is read.
    if (!publicPackageChannel(arg)) return false;
    // A file option is only allowed for env create/update; a later file option replaces an earlier
    // one.
    if (arg == "-f" || arg == "--file") {
      if (!environmentOperation || i + 1 >= args.size()) return false;
      *environmentFile = args[++i];
    } else if (hasPrefix(arg, "--file=")) {
      // 7 is the length of "--file="; the stored value may be empty.
      if (!environmentOperation) return false;
      *environmentFile = arg.substr(7);
    }
  }
  return true;
}

// Names are upper-cased, so lower-case spellings block too; an entry without '=' or ending in '='
// has no value. "CONDA_SSL_VERIFY=" blocks because it is present, "HTTP_PROXY=" does not, and
// "conda_api_token=x" blocks through the CONDA_ + TOKEN rule.
bool condaEnvironmentBlocks() {
  for (const std::string& entry : proc::environment()) {
    size_t eq = entry.find('=');
    const std::string name = toUpper(entry.substr(0, eq));
    const bool hasValue = eq != std::string::npos && eq + 1 < entry.size();
    auto listed = [&name](const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (listed(condaBlockingWhenPresent)) return true;
    if (!hasValue) continue;
    if (listed(condaBlockingWhenSet)) return true;
    if (hasPrefix(name, "CONDA_") && (contains(name, "TOKEN") || contains(name, "AUTH"))) return true;
  }
  return false;
}

// Every root must pass, so the order does not change the result; variables that are unset or empty
// add no root.
std::vector<std::string> condaConfigurationRoots(const std::string& home) {
  std::vector<std::string> roots = condaMachineConfigurationRoots;
  roots.push_back(fs::joinPath(home, ".config/conda"));
  roots.push_back(fs::joinPath(home, ".conda"));
  roots.push_back(home);
  if (std::string v = proc::getenvOrEmpty("CONDA_ROOT"); !v.empty()) roots.push_back(v);
  if (std::string v = proc::getenvOrEmpty("CONDA_PREFIX"); !v.empty()) roots.push_back(v);
  if (std::string v = proc::getenvOrEmpty("XDG_CONFIG_HOME"); !v.empty()) roots.push_back(fs::joinPath(v, "conda"));
  if (std::string v = proc::getenvOrEmpty("PROGRAMDATA"); !v.empty()) roots.push_back(fs::joinPath(v, "conda"));
  // The installation's own root: two levels above the resolved executable.
  if (auto found = proc::lookPath("conda")) {
    // Resolves symlinks first, so /opt/miniconda/bin/conda gives /opt/miniconda; if lookup or
    // resolution fails, no root is added.
    if (auto resolved = fs::evalSymlinks(*found)) roots.push_back(fs::dirName(fs::dirName(*resolved)));
  }
  return roots;
}

// A root passes when both condarc names are absent or public and its condarc.d is absent or holds
// only public files; subdirectories of condarc.d are skipped, and any listing error other than
// not-exist fails the root.
bool publicConfigurationRoot(const std::string& root) {
  if (!condaPublicConfigFile(fs::joinPath(root, ".condarc")) || !condaPublicConfigFile(fs::joinPath(root, "condarc"))) {
    return false;
  }
  const std::string dropIns = fs::joinPath(root, "condarc.d");
  auto entries = fs::readDir(dropIns);
  if (!entries) return isError(entries.error(), fs::errNotExist());
  for (const fs::DirEntry& entry : *entries) {
    if (!entry.isDir && !condaPublicConfigFile(fs::joinPath(dropIns, entry.name))) return false;
  }
  return true;
}

// A token directory that does not exist or is empty.
bool noTokens(const std::string& dir) {
  // Any listing error other than not-exist counts as tokens being present.
  auto entries = fs::readDir(dir);
  if (!entries) return isError(entries.error(), fs::errNotExist());
  return entries->empty();
}

// YAML scalars as a YAML 1.2 reader that decodes into untyped values sees
// them: a plain scalar may be null, a boolean or a number instead of a text.
enum class scalarKind { Text, Bool, Other };

// Underscores are dropped first, so "1_000" counts as a number. Traces: "1.5e3" gives one integer
// digit, one fraction digit and one exponent digit, ending at the body's end, so true; ".5" and
// "1." are true; "." and "1e" are false.
bool plainNumber(const std::string& text) {
  std::string plain = replaceAll(text, "_", "");
  if (plain.empty()) return false;
  size_t i = (plain[0] == '+' || plain[0] == '-') ? 1 : 0;
  std::string_view body = std::string_view(plain).substr(i);
  auto allOf = [](std::string_view s, std::string_view set) {
    return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
  };
  if (hasPrefix(body, "0x")) return allOf(body.substr(2), "0123456789abcdefABCDEF");
  if (hasPrefix(body, "0o")) return allOf(body.substr(2), "01234567");
  if (hasPrefix(body, "0b")) return allOf(body.substr(2), "01");
  if (allOf(body, "0123456789")) return true;
  // A float: digits with an optional fraction, or a fraction alone, then an
  // optional exponent.
  size_t pos = 0;
  size_t intDigits = body.find_first_not_of("0123456789");
  intDigits = intDigits == std::string_view::npos ? body.size() : intDigits;
  pos = intDigits;
  size_t fracDigits = 0;
  if (pos < body.size() && body[pos] == '.') {
    size_t end = body.find_first_not_of("0123456789", pos + 1);
    end = end == std::string_view::npos ? body.size() : end;
    fracDigits = end - pos - 1;
    pos = end;
  }
  // A lone "." or an empty body after the sign is not a number.
  if (intDigits == 0 && fracDigits == 0) return false;
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
    size_t end = body.find_first_not_of("0123456789", pos);
    end = end == std::string_view::npos ? body.size() : end;
    if (end == pos) return false;
    pos = end;
  }
  return pos == body.size();
}

// An explicit "!" or str tag is always Text; an explicit bool tag is Bool only on a boolean word;
// any other explicit tag is Other. An untagged plain scalar ("?") is resolved by its text: "true"
// is Bool, "~" and "1.0" are Other, and "yes" stays Text.
scalarKind kindOf(const yaml::Node& node) {
  if (!node.isScalar()) return scalarKind::Other;
  const std::string& tag = node.tag;
  const std::string& text = node.value;
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return scalarKind::Text;
  const bool boolWord = text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
                        text == "FALSE";
  if (tag == "tag:yaml.org,2002:bool") return boolWord ? scalarKind::Bool : scalarKind::Other;
  if (tag != "?") return scalarKind::Other;
  if (boolWord) return scalarKind::Bool;
  // Null, NaN, infinity and merge-key words, which a YAML 1.2 reader does not decode as text.
  static const std::set<std::string, std::less<>> otherWords = {
      "",     "~",    "null", "Null", "NULL",  ".nan",  ".NaN",  ".NAN",  ".inf", ".Inf",
      ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", "<<",
  };
  if (otherWords.count(text) || plainNumber(text)) return scalarKind::Other;
  return scalarKind::Text;
}

bool isText(const yaml::Node& node) { return kindOf(node) == scalarKind::Text; }

bool textIn(const yaml::Node& node, std::initializer_list<std::string_view> words) {
  return isText(node) && isOneOf(node.value, words);
}

// An empty list is rejected; each item must be text naming a public channel.
bool publicChannelList(const yaml::Node& node) {
  if (!node.isSequence() || node.items.empty()) return false;
  for (const yaml::Node& item : node.items) {
    if (!isText(item) || !condaPublicChannel(item.value)) return false;
  }
  return true;
}

// An empty list passes; a nested mapping item, such as a pip section, is not text and rejects.
bool publicDependencies(const yaml::Node& node) {
  if (!node.isSequence()) return false;
  for (const yaml::Node& item : node.items) {
    if (!isText(item) || contains(item.value, "://") || !publicPackageChannel(item.value)) return false;
  }
  return true;
}

bool allowedMember(const std::string& key, const yaml::Node& value, bool environmentFile) {
  // 4 and 18 are the lengths of the shortest ("name") and longest ("auto_activate_base") allowed
  // keys, so other keys fail before any comparison.
  if (key.size() < 4 || key.size() > 18) return false;
  if (key == "channels") return publicChannelList(value);
  // An environment file may hold only channels, name, prefix and dependencies; a configuration
  // file only channels, solver, channel_priority and the three boolean switches.
  if (environmentFile) {
    if (key == "name" || key == "prefix") return isText(value);
    if (key == "dependencies") return publicDependencies(value);
    return false;
  }
  if (key == "solver") return textIn(value, {"classic", "libmamba"});
  if (key == "channel_priority") return textIn(value, {"strict", "flexible", "disabled"});
  if (isOneOf(key, {"auto_activate", "show_channel_urls", "auto_activate_base"})) {
    return kindOf(value) == scalarKind::Bool;
  }
  return false;
}

// Parse failure rejects; a stream with no document, or a null root such as a file of only
// comments, holds no setting and passes; several documents reject.
bool publicDocument(std::string_view data, bool environmentFile) {
  auto documents = yaml::parseAll(data);
  if (!documents) return false;
  if (documents->empty()) return true;
  if (documents->size() > 1) return false;
  const yaml::Node& root = documents->front();
  if (root.isNull()) return true;
  if (!root.isMapping()) return false;
  std::set<std::string> seen;
  for (const auto& [keyNode, value] : root.entries) {
    if (!isText(keyNode)) return false;
    const std::string& key = keyNode.value;
    // A repeated key rejects, so no checked value can be shadowed by a second one.
    if (!seen.insert(key).second) return false;
    if (!allowedMember(key, value, environmentFile)) return false;
  }
  return true;
}

}  // namespace

bool condaOffline(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--offline" || arg == "-o") return true;
  }
  return false;
}

// "conda-forge/label/main" passes with three parts; "conda-forge/linux-64" fails with two;
// "defaults" passes only as the exact word.
bool condaPublicChannel(std::string_view channel) {
  if (channel == "defaults") return true;
  std::vector<std::string> parts = split(channel, "/");
  const std::string& name = parts.front();
  if (!isOneOf(name, {"conda-forge", "bioconda", "pytorch", "nvidia"})) return false;
  if (parts.size() == 1) return true;
  return parts.size() == 3 && parts[1] == "label" && labelName(parts[2]);
}

bool condaPublicYAML(std::string_view data, bool environmentFile) {
  if (data.size() > condaFileLimit) return false;
  return publicDocument(data, environmentFile);
}

// An absent file passes; a read that yields neither Absent nor Read rejects.
bool condaPublicConfigFile(const std::string& path) {
  toolFileRead file = readToolConfigFile(path, condaFileLimit);
  if (file.kind == toolFileRead::Kind::Absent) return true;
  return file.kind == toolFileRead::Kind::Read && condaPublicYAML(file.data, false);
}

bool condaNeedsConfiguration(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  // Only "env create" and "env update" are environment operations; plain create, install and
  // update may not name a file.
  const bool environmentOperation = args[0] == "env" && args.size() > 1 && (args[1] == "create" || args[1] == "update");
  if (!environmentOperation && !isOneOf(args[0], {"install", "create", "update"})) return false;

  // Named by a file option, even as an empty text ("--file="); else the
  // working directory's "environment.yml".
  std::optional<std::string> environmentFile;
  if (!publicArguments(args, environmentOperation, &environmentFile)) return false;
  if (condaEnvironmentBlocks()) return false;

  auto home = fs::homeDir();
  if (!home) return false;
  // Either netrc spelling in the home directory keeps conda native.
  if (!toolPathAbsent(fs::joinPath(*home, ".netrc")) || !toolPathAbsent(fs::joinPath(*home, "_netrc"))) return false;
  for (const std::string& root : condaConfigurationRoots(*home)) {
    if (!publicConfigurationRoot(root)) return false;
  }
  for (const char* dir : {".conda/tokens", ".continuum/anaconda-client/tokens", ".config/binstar"}) {
    if (!noTokens(fs::joinPath(*home, dir))) return false;
  }

  if (environmentOperation) {
    // Without a file option the default name is read relative to the working directory; a missing
    // or unreadable environment file keeps conda native.
    toolFileRead file = readToolConfigFile(environmentFile.value_or("environment.yml"), condaFileLimit);
    if (file.kind != toolFileRead::Kind::Read || !condaPublicYAML(file.data, true)) return false;
  }
  return true;
}

// The note of every conda plan.
constexpr std::string_view condaNote =
    "Public defaults and allowlisted named channels use command-scoped aliases; platform, architecture and label "
    "paths remain native. User condarc/environment files and native checksums are unchanged. Private sources, "
    "tokens, explicit URLs/proxies and unknown configuration retain native control. Offline operations reuse the "
    "same cache URLs without a service or proxy. Installed environment records may retain the actual mirror URLs "
    "chosen by Conda.";

// An offline command still needs configuration (the same alias addresses) but no gateway service.
toolProfile condaProfile() {
  toolProfile p;
  p.Executable = "conda";
  p.RequiredCapabilities = {"download-gateway.v1", "route.conda.v1", "route.conda-community.v1"};
  p.NeedsGateway = [](const std::vector<std::string>& args) {
    return condaNeedsConfiguration(args) && !condaOffline(args);
  };
  p.NeedsConfiguration = condaNeedsConfiguration;
  p.SkipLocalConfiguration = false;
  p.ConfigureCommand = [](const std::string& port, toolCommand& command) -> Error {
    const std::string defaults = condaDefaultsBase(port);
    // With defaults base D, CONDA_DEFAULT_CHANNELS becomes "D/pkgs/main,D/pkgs/r,D/pkgs/msys2".
    command.Environment["CONDA_CHANNEL_ALIAS"] = condaCommunityBase(port);
    command.Environment["CONDA_DEFAULT_CHANNELS"] =
        defaults + "/pkgs/main," + defaults + "/pkgs/r," + defaults + "/pkgs/msys2";
    command.GatewayURLs = {defaults, condaCommunityBase(port)};
    // Offline commands get only the local variables, without the gateway being used.
    command.LocalConfigurationOnly = condaOffline(command.Args);
    return Error();
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {"Public defaults channels", condaDefaultsBase(port) + "/pkgs/<channel>/<platform>/<file>"},
        {"Public named channels", condaCommunityBase(port) + "/<channel>/<platform>/<file>"},
    };
  };
  p.IntegrityVerification = "tool_default";
  p.Note = condaNote;
  return p;
}

}  // namespace tw
