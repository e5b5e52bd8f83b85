// Prepared WinGet options, the WinGet patterns, the workspace and the checks
// the WinGet workflows share.
#include "app/winget/winget_preparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <re2/re2.h>
#include <set>

#include "platform/fs.h"
#include "platform/host_path.h"
#include "platform/io.h"
#include "platform/json_decode.h"
#include "platform/sha256.h"
#include "platform/strings.h"

namespace tw {

std::string wingetOfficialSourceURL() { return "https://" + std::string(wingetCDNHost) + "/cache"; }

namespace {

const re2::RE2& compiled(const char* pattern) { return *new re2::RE2(pattern); }

// How the parser treats one option word.
struct preparationOption {
  std::string_view word;
  bool takesValue;
  bool joinsSelection;
};

constexpr preparationOption preparationOptions[] = {
    {"--id", true, true},
    {"--version", true, true},
    {"--architecture", true, true},
    {"--scope", true, true},
    {"--locale", true, true},
    {"--installer-type", true, true},
    {"--source", true, true},
    // Only the native install reads these, through the original words.
    {"--location", true, false},
    {"--override", true, false},
    {"--custom", true, false},
    {"--log", true, false},
    {"--download-directory", true, false},
    {"--exact", false, true},
    {"--accept-source-agreements", false, true},
    {"--accept-package-agreements", false, true},
    {"--disable-interactivity", false, true},
    {"--skip-dependencies", false, true},
    {"--silent", false, false},
    {"--interactive", false, false},
    {"--verbose-logs", false, false},
    {"--no-upgrade", false, false},
};

const preparationOption* findPreparationOption(std::string_view word) {
  for (const preparationOption& option : preparationOptions) {
    if (option.word == word) return &option;
  }
  return nullptr;
}

bool isOptionValue(const std::string& word) { return !word.empty() && !(word.size() >= 2 && hasPrefix(word, "--")); }

}  // namespace

const re2::RE2& wingetIdentifier() {
  static const re2::RE2& p = compiled("^[A-Za-z0-9][A-Za-z0-9._+-]{0,199}$");
  return p;
}

const re2::RE2& wingetVersionValue() {
  static const re2::RE2& p = compiled("^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$");
  return p;
}

const re2::RE2& wingetHashValue() {
  static const re2::RE2& p = compiled("^[a-fA-F0-9]{64}$");
  return p;
}

const re2::RE2& wingetManifestVersion() {
  static const re2::RE2& p = compiled(R"(Manifest fields: Name \[.*\], Version \[([^\]]+)\])");
  return p;
}

Expected<wingetPreparationOptions> parseWingetPreparation(const std::vector<std::string>& args) {
  wingetPreparationOptions options;
  options.original = args;
  if (!args.empty()) options.action = args.front();

  std::set<std::string> seen;
  bool exact = false;
  bool sourceGiven = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!seen.insert(word).second) return newError("duplicate WinGet preparation option");
    const preparationOption* option = findPreparationOption(word);
    if (!option) {
      return newError(
          "unsupported WinGet preparation argument; use explicit long-form selectors and preserve native "
          "integrity policy");
    }
    if (!option->takesValue) {
      if (word == "--exact") exact = true;
      if (option->joinsSelection) options.selection.push_back(word);
      continue;
    }
    if (i + 1 >= args.size() || !isOptionValue(args[i + 1])) {
      return newError("missing WinGet preparation option value");
    }
    const std::string& value = args[++i];
    if (word == "--source") {
      if (value != wingetOfficialSourceName) {
        return newError("preparation supports only the registered official winget source");
      }
      sourceGiven = true;
    }
    if (option->joinsSelection) {
      options.selection.push_back(word);
      options.selection.push_back(value);
    }
    if (word == "--id") options.id = value;
    else if (word == "--version") options.version = value;
    else if (word == "--architecture") options.architecture = value;
    else if (word == "--download-directory") options.destination = value;
  }

  if (!re2::RE2::FullMatch(options.id, wingetIdentifier()) ||
      !re2::RE2::FullMatch(options.version, wingetVersionValue()) || !exact) {
    return newError("WinGet preparation requires --id ID --exact --version VERSION");
  }
  if (!isOneOf(options.architecture, {"x64", "x86", "arm64"})) {
    return newError("WinGet preparation requires --architecture x64, x86 or arm64");
  }
  if (!sourceGiven) {
    for (auto* words : {&options.selection, &options.original}) {
      words->push_back("--source");
      words->push_back(std::string(wingetOfficialSourceName));
    }
  }
  if (options.action == "download" && options.destination.empty()) {
    return newError("prepared download requires an explicit --download-directory");
  }
  if (options.action == "install" && !options.destination.empty()) {
    return newError("--download-directory is only supported for prepared download");
  }
  return options;
}

Error runInWingetWorkspace(std::string_view prefix, const std::function<Error(const std::string& root)>& operation) {
  std::string parent;
  if (const char* configured = std::getenv("TARNWICK_WINGET_WORK_DIR"); configured && *configured) {
    auto absolute = fs::absPath(configured);
    if (!absolute) return absolute.error();
    parent = *absolute;
  }
  auto made = fs::makeTempDir(parent, std::string(prefix));
  if (!made) return made.error();
  // The directory is kept unless the operation succeeds; the guard removes
  // it only after that decision.
  std::string root = hostpath::clean(made->path());
  Error result = operation(root);
  const char* keep = std::getenv("TARNWICK_WINGET_KEEP_WORK");
  if (result || (keep && std::string_view(keep) == "1")) (void)made->release();
  return result;
}

std::map<std::string, std::string> wingetWorkspaceEnvironment(const std::string& root) {
  return {{"TEMP", root}, {"TMP", root}};
}

std::string wingetWorkspaceNote(const std::string& root) { return "; private diagnostic workspace: " + root; }

Expected<std::string> wingetFileHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fs::pathError("open", path, errno);
  Sha256 hasher;
  Error readErr = fs::copyStream(fd, path, discardWriter(), [&](std::string_view chunk) { hasher.update(chunk); });
  ::close(fd);
  if (readErr) return readErr;
  return hasher.hexDigest();
}

bool wingetInside(const std::string& root, const std::string& path) {
  std::string base = hostpath::clean(root);
  std::string target = hostpath::clean(path);
  if (hostpath::isAbsolute(base) != hostpath::isAbsolute(target)) return false;
  if (hostpath::isAbsolute(base)) return hostpath::within(base, target);
  // Two relative paths: the rest of the target after the root must not
  // climb out again.
  std::string rest;
  if (base == ".") rest = target;
  else if (hasPrefix(target, base + "/")) rest = target.substr(base.size() + 1);
  else return false;
  return rest != "." && rest != ".." && !hasPrefix(rest, "../");
}

Error wingetNoLinks(const std::string& root, const std::string& path) {
  std::string base = hostpath::clean(root);
  std::string current = hostpath::clean(path);
  if (!wingetInside(base, current)) return newError("native cache path escaped the command workspace");
  while (current != base) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return fs::pathError("lstat", current, errno);
    } else if (S_ISLNK(st.st_mode)) {
      return newError("preserve a linked cache component");
    }
    std::string parent = fs::dirName(current);
    if (parent == current) return newError("native cache path did not reach its workspace");
    current = parent;
  }
  return Error();
}

Expected<std::string> wingetAccelerationValidation(std::string_view selected) {
  if (selected == "origin") return std::string("direct-selected-no-acceleration-claim");
  if (hasPrefix(selected, "admin_proxy")) return std::string("tarnwick-route-selected");
  return newError("automatic downloader returned an unknown selected route");
}

bool wingetSourceTrusted(std::string_view data) {
  if (hasPrefix(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  auto document = json::parseDocument(data);
  if (!document) return false;
  struct {
    std::string name, type, arg, data, identifier;
    std::vector<std::string> trustLevel;
  } source;
  json::ObjectDecoder d(*document, "wingetSourceExport", json::Lenient);
  d.field("Name", &source.name)
      .field("Type", &source.type)
      .field("Arg", &source.arg)
      .field("Data", &source.data)
      .field("Identifier", &source.identifier)
      .field("TrustLevel", &source.trustLevel);
  if (d.finish()) return false;
  bool trusted = false;
  for (const std::string& level : source.trustLevel) trusted = trusted || level == "Trusted";
  return trusted && source.name == wingetOfficialSourceName && source.type == wingetOfficialSourceType &&
         trimRight(source.arg, "/") == wingetOfficialSourceURL() && source.data == wingetOfficialSourceIdentity &&
         source.identifier == source.data;
}

}  // namespace tw
