/*
 * Decides whether a dotnet command is a restore that may be pointed at the gateway's NuGet service
 * index, and builds the "dotnet" profile. dotnetNeedsConfiguration checks the arguments, the
 * environment, each NuGet configuration root and its "config" subdirectory, the plugins directory
 * and the location of any project argument, then walks the working directory and its parents for
 * nuget.config and MSBuild files. NuGet XML is parsed with expat: the start and end element
 * handlers share a configurationScan holding the open-element stack and a count of public feed
 * entries, and stop the parser at the first element outside a small allowed grammar. Any read,
 * listing or parse failure counts as custom configuration.
 */
#include "app/tools/adapters/dotnet_command.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "app/tools/tool_config_files.h"
#include "app/tools/tool_gateway.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace tw {

// Replaceable: read afresh by each dotnetConfigurationRoots call.
std::string dotnetMachineConfigurationRoot = "/etc/opt/NuGet/Config";

namespace {

constexpr size_t dotnetFileLimit = 1048576;

// Variables that keep every dotnet command native when they are not empty.
constexpr std::array<std::string_view, 18> dotnetBlockingVariables = {
    "HTTPS_PROXY",
    "https_proxy",
    "HTTP_PROXY",
    "http_proxy",
    "ALL_PROXY",
    "all_proxy",
    "NUGET_COMMON_APPLICATION_DATA",
    "RestoreSources",
    "RestoreAdditionalProjectSources",
    "RestoreConfigFile",
    "NuGetConfigFile",
    "MSBuildSDKsPath",
    "NUGET_PLUGIN_PATHS",
    "NUGET_NETFX_PLUGIN_PATHS",
    "NUGET_NETCORE_PLUGIN_PATHS",
    "NUGET_CREDENTIALPROVIDERS_PATH",
    "VSS_NUGET_EXTERNAL_FEED_ENDPOINTS",
    "ARTIFACTS_CREDENTIALPROVIDER_FEED_ENDPOINTS",
};

// The same restore settings under any letter case (Windows variables are
// case-insensitive), when set to a value.
constexpr std::array<std::string_view, 5> dotnetBlockingVariablesAnyCase = {
    "RESTORESOURCES", "MSBUILDSDKSPATH", "NUGETCONFIGFILE", "RESTORECONFIGFILE", "RESTOREADDITIONALPROJECTSOURCES",
};

constexpr std::array<std::string_view, 3> projectExtensions = {".csproj", ".fsproj", ".vbproj"};

std::string nugetURL(const std::string& port) { return toolGatewayURL(nugetGatewayHost, port, "/v3/index.json"); }
std::string nugetFilesURL(const std::string& port) { return toolGatewayURL(nugetFilesGatewayHost, port, "/"); }

bool isProjectFile(std::string_view lowerName) {
  for (std::string_view ext : projectExtensions) {
    if (hasSuffix(lowerName, ext)) return true;
  }
  return false;
}

// Prefixes are compared lower-cased and cover joined forms: "--source=x", "-p:Foo=1" and
// "/P:Foo=1" all match; solution files keep restore native too.
bool dotnetNativeArgument(const std::string& arg) {
  if (hasPrefix(arg, "@")) return true;
  const std::string lower = toLower(arg);
  if (lower == "-h" || lower == "--help") return true;
  for (std::string_view prefix : {"--source", "-s", "--configfile", "-p", "/p:", "--property"}) {
    if (hasPrefix(lower, prefix)) return true;
  }
  return hasSuffix(lower, ".sln") || hasSuffix(lower, ".slnx");
}

// Two passes: the listed names in their exact case, blocking when non-empty; then the whole
// environment upper-cased, where a credentials prefix blocks even when empty and the five restore
// settings block only with a value.
bool dotnetEnvironmentBlocks() {
  for (std::string_view name : dotnetBlockingVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && *value) return true;
  }
  for (const std::string& entry : proc::environment()) {
    size_t eq = entry.find('=');
    const std::string name = toUpper(entry.substr(0, eq));
    if (hasPrefix(name, "NUGETPACKAGESOURCECREDENTIALS_")) return true;
    const bool hasValue = eq != std::string::npos && eq + 1 < entry.size();
    if (!hasValue) continue;
    if (std::find(dotnetBlockingVariablesAnyCase.begin(), dotnetBlockingVariablesAnyCase.end(), name) !=
        dotnetBlockingVariablesAnyCase.end()) {
      return true;
    }
  }
  return false;
}

// The user and machine configuration roots, in the order NuGet reads them.
std::vector<std::string> dotnetConfigurationRoots(const std::string& home) {
  std::vector<std::string> roots = {
      fs::joinPath(home, ".nuget/NuGet"),
      fs::joinPath(home, ".config/NuGet"),
      dotnetMachineConfigurationRoot,
      fs::joinPath(home, ".nuget/config"),
  };
  // Each of these set to a non-empty value adds two roots.
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "DOTNET_CLI_HOME"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    roots.push_back(fs::joinPath(value, "NuGet"));
    roots.push_back(fs::joinPath(value, ".nuget/NuGet"));
  }
  return roots;
}

// A directory that exists and holds something, or that cannot be listed.
bool occupiedOrUnlistable(const std::string& dir) {
  auto entries = fs::readDir(dir);
  // The reverse of an absence test: a listing error other than not-exist counts as occupied.
  if (!entries) return !isError(entries.error(), fs::errNotExist());
  return !entries->empty();
}

// The project argument names a file outside the current directory.
bool projectOutsideDirectory(const std::string& arg, const std::string& cwd) {
  // With cwd "/w": "app.csproj" resolves under "/w" and is inside; "sub/app.csproj" and
  // "../x/app.csproj" have other parents and count as outside. The comparison is lexical, with no
  // symlink resolution.
  std::filesystem::path path(arg);
  if (path.is_relative()) path = std::filesystem::path(cwd) / path;
  return path.lexically_normal().parent_path() != std::filesystem::path(cwd).lexically_normal();
}

// An MSBuild or response file that can change where restore looks.
bool customMSBuildFile(const std::string& path) {
  // A crude lower-cased substring search: any marker anywhere, e.g. "<Import Project=...>",
  // blocks, and an unreadable file blocks too.
  toolFileRead file = readToolConfigFile(path, dotnetFileLimit);
  if (file.kind != toolFileRead::Kind::Read) return true;
  const std::string lower = toLower(file.data);
  for (std::string_view marker :
       {"restoresources", "restoreadditionalprojectsources", "restoreconfigfile", "<import", "--source", "/p:", "-p:"}) {
    if (contains(lower, marker)) return true;
  }
  return false;
}

// The current directory or one of its parents configures restore.
bool customProjectDirectory(const std::string& dir, bool current) {
  // Every directory is checked for nuget.config; only the first (the current one) also has its
  // project files examined.
  if (dotnetCustomConfigurationDirectory(dir, false)) return true;
  auto entries = fs::readDir(dir);
  if (!entries) return true;
  for (const fs::DirEntry& entry : *entries) {
    const std::string lower = toLower(entry.name);
    bool examined = isOneOf(lower, {"directory.build.props", "directory.build.targets", "directory.packages.props",
                                    "directory.build.rsp", "msbuild.rsp"}) ||
                    (current && isProjectFile(lower));
    if (examined && customMSBuildFile(fs::joinPath(dir, entry.name))) return true;
  }
  return false;
}

// The public feed's service index: https, the public API host, port 443 at
// most, no user, query or fragment, and the path /v3/index.json.
bool publicFeedURL(const std::string& value) {
  auto u = net::parseURL(value);
  if (!u) return false;
  if (u->scheme != "https" || !equalFold(u->hostname(), publicNuGetAPIHost)) return false;
  if (u->user || !u->rawQuery.empty() || u->forceQuery || !u->fragment.empty()) return false;
  const std::string port = u->port();
  if (!port.empty() && port != "443") return false;
  return trimRight(u->path, "/") == "/v3/index.json";
}

// The element and attribute names as the rules compare them: the local name,
// lower-cased.
std::string lowerLocalName(const XML_Char* name) {
  // "nuget:add" becomes "add".
  std::string_view text(name);
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) text.remove_prefix(colon + 1);
  return toLower(text);
}

// Shared by both element handlers through the parser's user data; publicFeeds is reset by a
// "clear" inside packageSources, so only feeds after the last clear count.
struct configurationScan {
  XML_Parser parser = nullptr;
  std::vector<std::string> open;  // the open elements, innermost last
  int publicFeeds = 0;
  bool rejected = false;
};

// Stopping makes XML_Parse return an error status, and the flag also makes any further handler
// call a no-op.
void reject(configurationScan& scan) {
  scan.rejected = true;
  XML_StopParser(scan.parser, XML_FALSE);
}

bool allowedConfigKey(const std::string& key) {
  return isOneOf(toLower(key), {"repositorypath", "defaultpushsource", "dependencyversion", "globalpackagesfolder",
                                "signaturevalidationmode"});
}

// An "add" inside "packageSources": only key, value and protocolVersion "3",
// and the public feed as the value.
bool publicFeedEntry(const XML_Char** attrs) {
  std::string value;
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    const std::string name = lowerLocalName(attrs[i]);
    if (name == "value") {
      value = attrs[i + 1];
    } else if (name == "protocolversion") {
      if (std::string_view(attrs[i + 1]) != "3") return false;
    } else if (name != "key") {
      return false;
    }
  }
  return publicFeedURL(value);
}

// Returns the first matching attribute's value, or an empty text when none matches.
std::string attribute(const XML_Char** attrs, std::string_view wanted) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (lowerLocalName(attrs[i]) == wanted) return attrs[i + 1];
  }
  return "";
}

// The accepted grammar: configuration at the top, four sections directly under it, "clear" in the
// two source lists, and "add" by parent. Any other element, e.g. packageSourceCredentials or
// packageSourceMapping, rejects.
bool acceptElement(configurationScan& scan, const std::string& name, const XML_Char** attrs) {
  const std::string parent = scan.open.empty() ? "" : scan.open.back();
  if (name == "configuration") return scan.open.empty();
  if (isOneOf(name, {"config", "packagerestore", "packagesources", "fallbackpackagefolders"})) {
    return parent == "configuration";
  }
  if (name == "clear") {
    if (parent == "packagesources") scan.publicFeeds = 0;
    return parent == "packagesources" || parent == "fallbackpackagefolders";
  }
  if (name == "add") {
    if (parent == "config") return allowedConfigKey(attribute(attrs, "key"));
    if (parent == "packagerestore" || parent == "fallbackpackagefolders") return true;
    if (parent == "packagesources" && publicFeedEntry(attrs)) {
      ++scan.publicFeeds;
      return true;
    }
    return false;
  }
  return false;
}

void XMLCALL onStartElement(void* data, const XML_Char* rawName, const XML_Char** attrs) {
  auto& scan = *static_cast<configurationScan*>(data);
  if (scan.rejected) return;
  const std::string name = lowerLocalName(rawName);
  // An element is pushed only once accepted, so the stack mirrors accepted nesting.
  if (!acceptElement(scan, name, attrs)) return reject(scan);
  scan.open.push_back(name);
}

void XMLCALL onEndElement(void* data, const XML_Char*) {
  auto& scan = *static_cast<configurationScan*>(data);
  if (scan.rejected) return;
  if (scan.open.empty()) return reject(scan);
  scan.open.pop_back();
}

// Owns one expat parser and frees it once; copying is deleted to prevent a double free.
class xmlParser {
 public:
  xmlParser() : parser_(XML_ParserCreate(nullptr)) {}
  ~xmlParser() {
    if (parser_) XML_ParserFree(parser_);
  }
  xmlParser(const xmlParser&) = delete;
  xmlParser& operator=(const xmlParser&) = delete;
  XML_Parser get() const { return parser_; }

 private:
  XML_Parser parser_;
};

}  // namespace

// The size check precedes the int cast, so the length fits. The parse is one final call with
// parameter-entity parsing off. A configuration whose packageSources holds only "clear" ends with
// zero feeds and fails.
bool dotnetPublicConfiguration(std::string_view data) {
  if (data.size() > dotnetFileLimit) return false;
  xmlParser parser;
  if (!parser.get()) return false;
  configurationScan scan;
  scan.parser = parser.get();
  XML_SetUserData(parser.get(), &scan);
  XML_SetElementHandler(parser.get(), onStartElement, onEndElement);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status status = XML_Parse(parser.get(), data.data(), int(data.size()), XML_TRUE);
  if (status != XML_STATUS_OK || scan.rejected) return false;
  return scan.open.empty() && scan.publicFeeds >= 1;
}

// Directories are skipped; the first matching file that cannot be read or is not public-only
// returns true.
bool dotnetCustomConfigurationDirectory(const std::string& dir, bool all) {
  auto entries = fs::readDir(dir);
  if (!entries) return !isError(entries.error(), fs::errNotExist());
  for (const fs::DirEntry& entry : *entries) {
    if (entry.isDir) continue;
    const std::string lower = toLower(entry.name);
    if (lower != "nuget.config" && !(all && hasSuffix(lower, ".config"))) continue;
    toolFileRead file = readToolConfigFile(fs::joinPath(dir, entry.name), dotnetFileLimit);
    if (file.kind != toolFileRead::Kind::Read || !dotnetPublicConfiguration(file.data)) return true;
  }
  return false;
}

// Cheap checks on arguments and environment come before file-system scans; each failure returns
// false at once.
bool dotnetNeedsConfiguration(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != "restore") return false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (dotnetNativeArgument(args[i])) return false;
  }
  if (dotnetEnvironmentBlocks()) return false;

  auto home = fs::homeDir();
  if (!home) return false;
  for (const std::string& root : dotnetConfigurationRoots(*home)) {
    if (dotnetCustomConfigurationDirectory(root, true) ||
        dotnetCustomConfigurationDirectory(fs::joinPath(root, "config"), true)) {
      return false;
    }
  }
  // Any installed NuGet plugin keeps restore native.
  if (occupiedOrUnlistable(fs::joinPath(*home, ".nuget/plugins"))) return false;

  auto cwd = fs::workingDirectory();
  if (!cwd) return false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (isProjectFile(toLower(args[i])) && projectOutsideDirectory(args[i], *cwd)) return false;
  }
  bool current = true;
  for (const std::string& dir : directoryAndParents(*cwd)) {
    if (customProjectDirectory(dir, current)) return false;
    current = false;
  }
  return true;
}

// The note of every dotnet plan.
constexpr std::string_view dotnetNote =
    "Only public NuGet v3 restore metadata and flat-container package files use Tarnwick. Explicit/custom source, "
    "source mapping, credentials, plugins, imported project configuration and proxies retain native control. "
    "Lockfile, content hash and package signature verification remain native. Other dotnet operations run "
    "unchanged; use --no-restore after an explicit restore when building.";

// One test serves as both the gateway test and the configuration test. ConfigureCommand rebuilds
// the arguments: ["restore","--no-cache"] becomes ["restore","--source",U,"--no-cache"], where U
// is the gateway's service index.
toolProfile dotnetProfile() {
  toolProfile p;
  p.Executable = "dotnet";
  p.RequiredCapabilities = {"download-gateway.v1", "route.nuget.v1", "route.nuget-files.v1",
                            "route.nuget-resources.v1"};
  p.NeedsGateway = dotnetNeedsConfiguration;
  p.NeedsConfiguration = dotnetNeedsConfiguration;
  p.SkipLocalConfiguration = false;
  p.ConfigureCommand = [](const std::string& port, toolCommand& command) -> Error {
    std::vector<std::string> args = {"restore", "--source", nugetURL(port)};
    if (!command.Args.empty()) args.insert(args.end(), command.Args.begin() + 1, command.Args.end());
    command.Args = std::move(args);
    command.GatewayURLs = {nugetURL(port), nugetFilesURL(port)};
    return Error();
  };
  p.URLReplacements = [](const std::string& port) {
    return std::vector<toolURLReplacement>{
        {"Public NuGet v3 metadata", toolGatewayURL(nugetGatewayHost, port, "/<path>")},
        {"Public NuGet flat-container files", nugetFilesURL(port) + "<package>/<version>/<file>"},
    };
  };
  p.IntegrityVerification = "tool_default";
  p.Note = dotnetNote;
  p.DoctorArguments = {"restore"};
  return p;
}

}  // namespace tw
