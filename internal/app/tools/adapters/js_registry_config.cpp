/*
 * Decides whether a JavaScript client must keep its own registry choice.
 * preserveJSRegistryConfiguration first checks the global-config, token and registry variables in
 * the environment. It then works out the directory the command starts in and lists candidate
 * files: each directory from there up to the root, then the home directory, the user's config
 * files and any userconfig named in the environment. Each file is read by the parser its kind
 * names. The first file that names a custom registry, holds credentials for the public one, or
 * cannot be read or parsed answers true and ends the search.
 */
#include "app/tools/adapters/js_registry_config.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <toml++/toml.h>

#include "app/tools/adapters/npx_command.h"
#include "app/tools/adapters/php_ruby_command.h"
#include "app/tools/tool_gateway.h"
#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/strconv.h"
#include "platform/strings.h"
#include "platform/url.h"
#include "platform/yaml.h"

namespace tw {

namespace {

// One candidate configuration file; the kind chooses the reader.
struct configFile {
  std::string path;
  std::string kind;  // "npmrc", "yarnrc", "yaml" or "toml"
};

std::optional<std::string> workingDirectory() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    // getcwd reports ERANGE when the buffer is too short. The buffer doubles from PATH_MAX and
    // gives up once it passes 1 MiB. Any other error yields nullopt, which the caller treats as
    // keeping the tool native.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> homeDirectory() {
  auto home = fs::homeDir();
  if (!home || home->empty()) return std::nullopt;
  return *home;
}

// The per-user application-settings directory: XDG_CONFIG_HOME when it is
// absolute, else ".config" in the home directory.
std::optional<std::string> userConfigDirectory(const std::optional<std::string>& home) {
  std::string xdg = proc::getenvOrEmpty("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    // A relative XDG_CONFIG_HOME yields no directory rather than falling back to the home
    // directory, so pnpm's user config.yaml is then not checked.
    if (xdg.front() != '/') return std::nullopt;
    return xdg;
  }
  if (!home) return std::nullopt;
  return fs::joinPath(*home, ".config");
}

// The files a client reads in one directory, in its order of precedence.
void appendDirectoryFiles(std::vector<configFile>& out, const std::string& tool, const std::string& dir) {
  // Every client reads .npmrc, and it is listed first in each directory; the tool-specific files
  // follow.
  out.push_back({fs::joinPath(dir, ".npmrc"), "npmrc"});
  if (tool == "bun") out.push_back({fs::joinPath(dir, "bunfig.toml"), "toml"});
  if (tool == "pnpm") out.push_back({fs::joinPath(dir, "pnpm-workspace.yaml"), "yaml"});
  if (tool == "yarn") {
    out.push_back({fs::joinPath(dir, ".yarnrc"), "yarnrc"});
    out.push_back({fs::joinPath(dir, ".yarnrc.yml"), "yaml"});
  }
}

// For npx, only the arguments before the package's index count, so a "--cwd" meant for the
// package's own command is ignored. A separate-word option returns at once. The attached forms
// update dir and scanning goes on, so from /w, "--cwd=a --cwd=b" resolves to /w/a/b.
std::string startDirectory(const std::string& tool, const std::vector<std::string>& args, std::string dir) {
  size_t end = args.size();
  if (tool == "npx") {
    int index = npxPackageIndex(args);
    if (index >= 0) end = static_cast<size_t>(index);
  }
  for (size_t i = 0; i < end; ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // A trailing "--cwd" with no value after it, within the counted range, is ignored.
    if ((arg == "--cwd" || arg == "--dir" || arg == "-C") && i + 1 < end) {
      return absoluteJSDirectory(dir, args[i + 1]);
    }
    if (hasPrefix(arg, "--cwd=")) {
      dir = absoluteJSDirectory(dir, arg.substr(6));
    } else if (hasPrefix(arg, "--dir=")) {
      dir = absoluteJSDirectory(dir, arg.substr(6));
    }
  }
  return dir;
}

std::vector<configFile> candidateFiles(const std::string& tool, const std::string& start) {
  std::vector<configFile> out;
  // The walk stops once fs::dirName returns its input unchanged. The start directory's files come
  // first and the top-most directory's files last.
  for (std::string dir = start;;) {
    appendDirectoryFiles(out, tool, dir);
    std::string parent = fs::dirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  auto home = homeDirectory();
  if (home) {
    // The home files follow the project chain. When home lies on that chain its files are listed
    // twice, which only means a second read.
    appendDirectoryFiles(out, tool, *home);
    if (tool == "bun") out.push_back({fs::joinPath(*home, ".bunfig.toml"), "toml"});
    if (tool == "pnpm") {
      if (auto config = userConfigDirectory(home)) {
        out.push_back({fs::joinPath(fs::joinPath(*config, "pnpm"), "config.yaml"), "yaml"});
      }
    }
  }
  // Userconfig paths from the environment are appended last and read as .npmrc files whatever the
  // tool.
  for (const char* name : {"npm_config_userconfig", "NPM_CONFIG_USERCONFIG"}) {
    std::string value = proc::getenvOrEmpty(name);
    if (!value.empty()) out.push_back({value, "npmrc"});
  }
  return out;
}

// A registry value that names anything but the public default.
bool customRegistry(std::string_view value) { return !publicNPMRegistry(value); }

// Whether a plain (untagged, unquoted) YAML scalar reads as something other
// than text under the core schema: null, a boolean, an integer or a float.
bool plainScalarIsText(const std::string& value) {
  // Plain scalars that the core schema reads as null, a boolean or a special float. The empty
  // plain scalar is null.
  static constexpr const char* nonText[] = {
      "",      "~",      "null",  "Null",  "NULL",  "true",   "True",   "TRUE",   "false", "False",
      "FALSE", ".inf",   ".Inf",  ".INF",  "+.inf", "+.Inf",  "+.INF",  "-.inf",  "-.Inf", "-.INF",
      ".nan",  ".NaN",   ".NAN",
  };
  for (const char* word : nonText) {
    if (value == word) return false;
  }
  std::int64_t integer = 0;
  // Any parse result except a syntax error counts as a number, a range error included. So a huge
  // run of digits is not text either.
  if (parseInt(value, 0, 64, &integer) != NumError::Syntax) return false;
  std::uint64_t unsignedInteger = 0;
  if (parseUint(value, 0, 64, &unsignedInteger) != NumError::Syntax) return false;
  // "1.5", ".5", "2." and "1e3" match this pattern and are not text; "1.2.3" or "v1" do not match
  // and stay text.
  static const RE2 floatPattern(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  return !RE2::FullMatch(value, floatPattern);
}

// The text of a YAML value, or nullopt when the value is no text (a mapping,
// a sequence, null, a boolean or a number). A quoted scalar is always text.
std::optional<std::string> yamlText(const yaml::Node& node) {
  if (!node.isScalar()) return std::nullopt;
  // A plain, untagged scalar is judged by its shape. A quoted or tagged scalar is text unless its
  // tag is one of the core non-text types.
  if (node.isPlainUntagged()) {
    if (!plainScalarIsText(node.value)) return std::nullopt;
    return node.value;
  }
  static constexpr const char* nonTextTags[] = {"tag:yaml.org,2002:null", "tag:yaml.org,2002:bool",
                                                "tag:yaml.org,2002:int", "tag:yaml.org,2002:float"};
  for (const char* t : nonTextTags) {
    if (node.tag == t) return std::nullopt;
  }
  return node.value;
}

// Whether a mapping anywhere in the document repeats a scalar key, which
// makes the document invalid. The reader bounds the depth and size of the
// tree, aliases expanded, so the walk is bounded too.
bool yamlInvalidKeys(const yaml::Node& node) {
  // Sequences are walked item by item. Scalars and other nodes hold no keys, so they are never
  // invalid.
  if (node.isSequence()) {
    for (const yaml::Node& item : node.items) {
      if (yamlInvalidKeys(item)) return true;
    }
    return false;
  }
  if (!node.isMapping()) return false;
  std::set<std::string> keys;
  for (const auto& [key, value] : node.entries) {
    // Only scalar keys are compared for repeats. Complex keys are still searched, since they may
    // contain mappings of their own.
    if (key.isScalar() && !keys.insert(key.value).second) return true;
    if (yamlInvalidKeys(key) || yamlInvalidKeys(value)) return true;
  }
  return false;
}

bool yamlPreserves(const std::string& text) {
  auto doc = yaml::parseFirst(text);
  // An unparsable document keeps the tool native. A null document, such as an empty file or one
  // with only comments, configures nothing. A top level that is not a mapping is an unknown shape
  // and keeps the tool native.
  if (!doc) return true;
  if (doc->isNull()) return false;
  if (!doc->isMapping()) return true;
  if (yamlInvalidKeys(*doc)) return true;
  // Only top-level scalar keys with text values count. For example, "registry: 5" is skipped
  // because yamlText gives no text for a number.
  for (const auto& [keyNode, valueNode] : doc->entries) {
    if (!keyNode.isScalar()) continue;
    const std::string& key = keyNode.value;
    auto value = yamlText(valueNode);
    if (!value) continue;
    if ((key == "registry" || key == "npmRegistryServer") && customRegistry(*value)) return true;
    // Any non-empty auth value keeps the tool native; an empty string does not.
    if ((key == "npmAuthToken" || key == "npmAuthIdent") && !value->empty()) return true;
  }
  return false;
}

bool tomlPreserves(const std::string& text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const std::exception&) {
    // Any parse error keeps the tool native.
    return true;
  }
  const toml::table* install = doc["install"].as_table();
  // A missing [install] table or a missing registry key configures nothing. A registry that is not
  // a string, such as an inline table, is an unknown shape and keeps the tool native.
  if (!install) return false;
  const toml::node* registry = install->get("registry");
  if (!registry) return false;
  const toml::value<std::string>* value = registry->as_string();
  return !value || customRegistry(value->get());
}

bool npmrcPreserves(const std::string& text, bool yarnrc) {
  // Keys under this prefix are settings scoped to the public registry's host, such as the prefix
  // followed by "_authToken". A non-empty value under such a key is a credential for the default
  // registry.
  const std::string credentialPrefix = "//" + std::string(net::originHost(publicNpmRegistryOrigin)) + "/:";
  for (const std::string& raw : split(text, "\n")) {
    std::string line = trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Each .yarnrc line is a whitespace-separated key and value. Only the registry is checked
    // here; credential keys are not.
    if (yarnrc) {
      std::vector<std::string> words = fields(line);
      if (words.size() >= 2 && words[0] == "registry" && customRegistry(words[1])) return true;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimSpace(std::string_view(line).substr(0, eq));
    std::string value = trimSpace(std::string_view(line).substr(eq + 1));
    // The registry is checked before empty values are skipped. So "registry=" with nothing after
    // it counts as custom, because publicNPMRegistry rejects an empty value.
    if (key == "registry" && customRegistry(value)) return true;
    if (value.empty()) continue;
    if (key == "_auth" || key == "_authToken" || hasPrefix(key, credentialPrefix)) return true;
  }
  return false;
}

bool filePreserves(const configFile& file) {
  struct stat st;
  // Only a stat failure that reports the file missing skips it. Other stat errors fall through to
  // the read, and a failed read keeps the tool native.
  if (::stat(file.path.c_str(), &st) != 0 && (fs::isNotExistErrno(errno))) return false;
  auto text = readSmallToolFile(file.path);
  if (!text) return true;
  if (file.kind == "yaml") return yamlPreserves(*text);
  if (file.kind == "toml") return tomlPreserves(*text);
  return npmrcPreserves(*text, file.kind == "yarnrc");
}

}  // namespace

std::string absoluteJSDirectory(const std::string& base, const std::string& value) {
  if (hostpath::isAbsolute(value)) return hostpath::clean(value);
  return hostpath::join(base, value);
}

bool publicNPMRegistry(std::string_view value) {
  std::string text = trimSpace(value);
  size_t first = text.find_first_not_of("\"'");
  if (first == std::string::npos) return false;
  text = text.substr(first, text.find_last_not_of("\"'") - first + 1);
  auto parsed = net::parseURL(text);
  if (!parsed) return false;
  if (parsed->scheme != "https" || parsed->user || !parsed->opaque.empty()) return false;
  if (!parsed->rawQuery.empty() || parsed->forceQuery || !parsed->fragment.empty()) return false;
  // host keeps any port, so a value with an explicit ":443" fails this exact comparison.
  if (parsed->host != net::originHost(publicNpmRegistryOrigin) && parsed->host != net::originHost(publicYarnRegistryOrigin)) {
    return false;
  }
  // A path such as "/npm" makes the value a custom registry.
  return parsed->path.empty() || parsed->path == "/";
}

bool preserveJSRegistryConfiguration(const std::string& tool, const std::vector<std::string>& args) {
  // A global-config override set in the environment keeps the tool native without the file being
  // read.
  if (!proc::getenvOrEmpty("npm_config_globalconfig").empty() || !proc::getenvOrEmpty("NPM_CONFIG_GLOBALCONFIG").empty()) return true;
  if (tool == "bun" && !proc::getenvOrEmpty("BUN_CONFIG_TOKEN").empty()) return true;

  // npm's pair of variables is checked for every tool, and bun, pnpm and yarn add their own. An
  // empty value is ignored; a non-empty value that is not the public registry keeps the tool
  // native.
  std::vector<const char*> registryVariables = {"npm_config_registry", "NPM_CONFIG_REGISTRY"};
  if (tool == "bun") registryVariables.push_back("BUN_CONFIG_REGISTRY");
  if (tool == "pnpm") registryVariables.insert(registryVariables.end(), {"pnpm_config_registry", "PNPM_CONFIG_REGISTRY"});
  if (tool == "yarn") registryVariables.insert(registryVariables.end(), {"YARN_REGISTRY", "YARN_NPM_REGISTRY_SERVER"});
  for (const char* name : registryVariables) {
    std::string value = proc::getenvOrEmpty(name);
    if (!value.empty() && customRegistry(value)) return true;
  }

  auto cwd = workingDirectory();
  // Without a known working directory the file search cannot start, so the tool stays native.
  if (!cwd) return true;
  const std::string start = startDirectory(tool, args, *cwd);
  for (const configFile& file : candidateFiles(tool, start)) {
    if (filePreserves(file)) return true;
  }
  return false;
}

}  // namespace tw
