/*
 * Decides whether a cargo command may be rerouted to the gateway's sparse registry and rewrites
 * its arguments when it may. cargoNeedsConfiguration combines argument checks with
 * cargoConfigurationPolicy, which reads the environment, the ".cargo" configuration files from the
 * current directory up to the root and in the cargo home, and the cargo home's credentials.
 * Nothing is cached, so each call of the policy, cargoNeedsConfiguration or cargoOffline reads the
 * files again. configureCargoCommand inserts the two "--config" replacements after any
 * "+toolchain". The version checks read "cargo --version" output, through the replaceable
 * readCargoVersionOutput where a selector matters, and match it against one pattern.
 */
#include "app/tools/adapters/cargo_command.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>

#include "app/tools/tool_command.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace tw {

namespace {

// Configuration and credential files larger than this are not parsed.
constexpr size_t cargoFileLimit = 1048576;

// Compiled on first use, not at every start of the program.
const RE2& cargoVersionPattern() {
  // The heap object is never deleted, so the pattern has no destructor to run at exit.
  static const RE2* pattern = new RE2(R"(cargo\s+(\d+)\.(\d+)\.(\d+))");
  return *pattern;
}

// The arguments in front of the first "--"; what follows belongs to the
// program cargo runs.
std::vector<std::string> cargoArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    // The "--" itself is not included.
    if (a == "--") break;
    out.push_back(a);
  }
  return out;
}

// Only the first argument counts: "+nightly build" has a selector, "build +nightly" does not.
bool hasToolchainSelector(const std::vector<std::string>& args) { return !args.empty() && hasPrefix(args[0], "+"); }

// The URL ends in "/", so the replacement text can append "<path>" directly.
std::string indexURL(const std::string& port) { return toolGatewayURL(cratesIndexGatewayHost, port, "/"); }

// A path that does not exist; one that runs through a regular file is not absent.
bool fileAbsent(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  // Any stat failure other than nonexistence, such as permission denied, counts as present, so
  // callers go on to read the file and, when that fails, treat the configuration as custom.
  return fs::isNotExistErrno(errno);
}

// The file's table; none when it is not a regular file (a FIFO or a link to
// /dev/stdin is refused, never waited on), cannot be read, is too large or
// is not TOML.
std::optional<toml::table> readTOML(const std::string& path) {
  auto text = fs::readRegularFile(path, cargoFileLimit);
  if (!text) return std::nullopt;
  try {
    // The path is given as the source name, so parse errors refer to the file.
    return toml::parse(*text, path);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

bool hasKey(const toml::table* table, std::initializer_list<std::string_view> keys) {
  if (!table) return false;
  for (std::string_view key : keys) {
    // Presence alone counts, whatever the value's type.
    if (table->contains(key)) return true;
  }
  return false;
}

// A text value other than `expected`; values of another type do not count.
bool textOtherThan(const toml::table* table, std::string_view key, std::string_view expected) {
  if (!table) return false;
  // Indexing a missing key yields an empty view, whose as_string() is null, so a missing key is
  // not "other".
  const toml::value<std::string>* text = (*table)[key].as_string();
  return text && text->get() != expected;
}

bool customCredentials(const toml::table& file) {
  // Any crates-io entry under [registries] counts, whatever it holds.
  return hasKey(file["registry"].as_table(), {"token"}) || hasKey(file["registries"].as_table(), {"crates-io"});
}

// Whether a configuration file holds the user's own sources, registry,
// credentials, proxy or certificate settings; `offline` is set by a true
// net.offline.
bool customConfiguration(const toml::table& file, bool* offline) {
  // An empty [source] table is not custom.
  if (const toml::table* source = file["source"].as_table(); source && !source->empty()) return true;
  const toml::table* registry = file["registry"].as_table();
  if (textOtherThan(registry, "default", "crates-io")) return true;
  if (hasKey(registry, {"token", "credential-provider", "global-credential-providers"})) return true;
  if (hasKey(file["http"].as_table(), {"proxy", "cainfo", "proxy-cainfo", "ssl-verify"})) return true;
  if (const toml::table* registries = file["registries"].as_table()) {
    const toml::table* cratesIO = (*registries)["crates-io"].as_table();
    // Only "sparse" is accepted as the crates-io protocol; for example "git" counts as custom.
    if (hasKey(cratesIO, {"index", "token"}) || textOtherThan(cratesIO, "protocol", "sparse")) return true;
  }
  if (const toml::table* env = file["env"].as_table()) {
    for (const auto& [key, value] : *env) {
      std::string_view name = key.str();
      // The "CARGO_REGISTR" prefix covers both CARGO_REGISTRY_* and CARGO_REGISTRIES_* variables.
      if (hasPrefix(name, "CARGO_REGISTR") || name == "CARGO_HTTP_PROXY" || name == "CARGO_NET_OFFLINE") return true;
    }
  }
  if (const toml::table* net = file["net"].as_table()) {
    const toml::value<bool>* value = (*net)["offline"].as_boolean();
    // The flag is only ever set, never cleared, so one file with net.offline = true keeps it set
    // across all later roots.
    if (value && value->get()) *offline = true;
  }
  return false;
}

bool customEnvironment() {
  // Only non-empty values count, so an exported but empty variable is ignored.
  if (!proc::getenvOrEmpty("CARGO_HTTP_PROXY").empty() || !proc::getenvOrEmpty("CARGO_REGISTRY_TOKEN").empty() ||
      !proc::getenvOrEmpty("CARGO_REGISTRIES_CRATES_IO_TOKEN").empty()) {
    return true;
  }
  std::string registry = proc::getenvOrEmpty("CARGO_REGISTRY_DEFAULT");
  if (!registry.empty() && registry != "crates-io") return true;
  if (!proc::getenvOrEmpty("CARGO_REGISTRIES_CRATES_IO_INDEX").empty()) return true;
  std::string protocol = proc::getenvOrEmpty("CARGO_REGISTRIES_CRATES_IO_PROTOCOL");
  return !protocol.empty() && protocol != "sparse";
}

// The configuration roots: ".cargo" in the current directory and in each
// parent up to the root, then the cargo home. None when the current
// directory or the home directory cannot be determined.
std::optional<std::vector<std::string>> cargoConfigurationRoots() {
  std::array<char, PATH_MAX> buffer{};
  // A failed getcwd, for example with a path longer than PATH_MAX, yields no roots, and the policy
  // then counts as custom.
  if (!::getcwd(buffer.data(), buffer.size())) return std::nullopt;
  std::vector<std::string> roots;
  // For example, "/home/u/p" gives "/home/u/p/.cargo", "/home/u/.cargo", "/home/.cargo" and
  // "/.cargo". The parent of "/" is "/", which ends the loop.
  for (std::filesystem::path dir(buffer.data());;) {
    roots.push_back((dir / ".cargo").string());
    std::filesystem::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  std::string cargoHome = proc::getenvOrEmpty("CARGO_HOME");
  if (cargoHome.empty()) {
    auto home = fs::homeDir();
    if (!home || home->empty()) return std::nullopt;
    cargoHome = fs::joinPath(*home, ".cargo");
  }
  // The cargo home is always last, which cargoConfigurationPolicy relies on when it takes
  // roots->back().
  roots.push_back(cargoHome);
  return roots;
}

// The first of `names` in `dir` that exists; "" when none does.
std::string firstExisting(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string path = fs::joinPath(dir, name);
    // "config" wins over "config.toml" when both exist. An existing path of any kind is returned,
    // and readTOML then refuses non-regular files.
    if (!fileAbsent(path)) return path;
  }
  return "";
}

Error configureCargoCommand(const std::string& port, toolCommand& command) {
  std::vector<std::string> args;
  size_t rest = 0;
  // The "+toolchain" selector must remain the first argument, so the "--config" pair goes after
  // it. For example, ["+nightly", "build"] becomes ["+nightly", "--config", "...replace-with...",
  // "--config", "...registry...", "build"].
  if (hasToolchainSelector(command.Args)) {
    args.push_back(command.Args[0]);
    rest = 1;
  }
  args.push_back("--config");
  args.push_back("source.crates-io.replace-with=\"tarnwick-public\"");
  args.push_back("--config");
  args.push_back("source.tarnwick-public.registry=\"sparse+" + indexURL(port) + "\"");
  args.insert(args.end(), command.Args.begin() + static_cast<std::ptrdiff_t>(rest), command.Args.end());
  command.Args = std::move(args);
  command.GatewayURLs = {indexURL(port), toolGatewayURL(cratesGatewayHost, port, "/"),
                         toolGatewayURL(cratesStaticGatewayHost, port, "/")};
  // The added "--config" arguments are neither "--offline" nor "--frozen", so this gives the same
  // result as the original arguments.
  command.LocalConfigurationOnly = cargoOffline(command.Args);
  return Error();
}

std::vector<toolURLReplacement> cargoURLReplacements(const std::string& port) {
  return {
      {std::string(publicCratesIndexOrigin) + "/<path>", indexURL(port) + "<path>"},
      {format("%s crate downloads", publicCrateRegistryName),
       toolGatewayURL(cratesStaticGatewayHost, port, "/") + "crates/<crate>/<crate>-<version>.crate"},
  };
}

Expected<std::string> runCargoVersion(const Context& ctx, const std::string& selector) {
  std::vector<std::string> args;
  // An empty selector asks the default toolchain's cargo.
  if (!selector.empty()) args.push_back(selector);
  args.push_back("--version");
  return readToolVersionOutput(ctx, "cargo", args);
}

}  // namespace

// readCargoVersionOutput is replaceable; ensureSupportedCargoVersion goes through it, while the
// doctor check calls readToolVersionOutput directly.
std::function<Expected<std::string>(const Context&, const std::string&)> readCargoVersionOutput = runCargoVersion;

std::string cargoOperation(const std::vector<std::string>& args) {
  std::vector<std::string> words = cargoArguments(args);
  // For example, ["+stable", "--color", "never", "build", "--release"] skips the selector, the
  // "--color" option and its value, and returns "build". An empty argument is returned as the
  // operation, which is "".
  size_t i = hasToolchainSelector(words) ? 1 : 0;
  for (; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (a.empty() || !hasPrefix(a, "-")) return a;
    if (isOneOf(a, {"--help", "-h", "--version", "-V"})) return "";
    if (a == "--color") ++i;
  }
  return "";
}

bool cargoNeedsConfiguration(const std::vector<std::string>& args) {
  for (const std::string& a : cargoArguments(args)) {
    // "-Z" matches as a prefix, so both "-Z" and "-Zflag" forms disable routing.
    if (isOneOf(a, {"--registry", "--index", "--config", "-C"})) return false;
    if (hasPrefix(a, "--registry=") || hasPrefix(a, "--index=") || hasPrefix(a, "--config=") || hasPrefix(a, "-Z")) {
      return false;
    }
  }
  if (!isOneOf(cargoOperation(args), {"doc", "run", "test", "check", "fetch", "bench", "build", "update", "vendor",
                                      "install", "package", "metadata", "generate-lockfile"})) {
    return false;
  }
  for (const std::string& a : cargoArguments(args)) {
    if (a == "--no-deps") return false;
  }
  // The policy is read last, so configuration files are read only for commands whose arguments
  // qualify.
  return !cargoConfigurationPolicy().custom;
}

bool cargoOffline(const std::vector<std::string>& args) {
  for (const std::string& a : cargoArguments(args)) {
    if (a == "--offline" || a == "--frozen") return true;
  }
  std::string variable = toLower(proc::getenvOrEmpty("CARGO_NET_OFFLINE"));
  // The comparison is case-insensitive, so "TRUE" also counts.
  if (variable == "true" || variable == "1") return true;
  return cargoConfigurationPolicy().offline;
}

cargoPolicy cargoConfigurationPolicy() {
  // A custom result always reports offline as false.
  const cargoPolicy custom{true, false};
  if (customEnvironment()) return custom;
  auto roots = cargoConfigurationRoots();
  if (!roots) return custom;

  // Only the first credentials file that exists is examined.
  const std::string& cargoHome = roots->back();
  std::string credentials = firstExisting(cargoHome, {"credentials", "credentials.toml"});
  if (!credentials.empty()) {
    auto file = readTOML(credentials);
    // A credentials file that cannot be read or parsed counts as custom, just like one with the
    // user's own tokens.
    if (!file || customCredentials(*file)) return custom;
  }

  cargoPolicy policy;
  // Roots are read nearest first; the offline flag accumulates over them, and the first custom or
  // unreadable file ends the scan.
  for (const std::string& root : *roots) {
    std::string config = firstExisting(root, {"config", "config.toml"});
    if (config.empty()) continue;
    auto file = readTOML(config);
    if (!file || customConfiguration(*file, &policy.offline)) return custom;
  }
  return policy;
}

constexpr std::string_view cargoNativeNote =
    "Local operations or explicit/custom source, authentication and proxy configuration retain native Cargo "
    "control.";

namespace {

std::string cargoNote() {
  return format("Only the public %s sparse index and crate downloads use Tarnwick. Git dependencies and alternate "
                "registries retain native destinations; native checksum and lockfile rules remain enabled.",
                publicCrateRegistryName);
}

}  // namespace

toolProfile cargoProfile() {
  toolProfile p;
  p.Executable = "cargo";
  p.RequiredCapabilities = {"download-gateway.v1", "route.crates-index.v1", "route.crates.v1",
                            "route.crates-static.v1", "route.crates-index-config.v1"};
  p.NeedsGateway = [](const std::vector<std::string>& args) {
    // The gateway is needed only for a routable command that is not offline. An offline routable
    // command is still configured, but with LocalConfigurationOnly set.
    return cargoNeedsConfiguration(args) && !cargoOffline(args);
  };
  p.NeedsConfiguration = cargoNeedsConfiguration;
  p.SkipLocalConfiguration = false;
  p.ConfigureCommand = configureCargoCommand;
  p.URLReplacements = cargoURLReplacements;
  p.IntegrityVerification = "tool_default";
  p.MinimumVersion = "1.68.0";
  p.CheckVersion = [](const Context& ctx) { return ensureSupportedCargoVersion(ctx, {}); };
  p.Note = cargoNote();
  p.AdjustPlan = [](const std::vector<std::string>& args, bool&, toolExecutionPlan& plan) {
    // The gate asks the toolchain that the typed arguments select.
    plan.CheckVersion = [args](const Context& ctx) { return ensureSupportedCargoVersion(ctx, args); };
    // The native-control note is shown only when the command is not routed.
    if (!cargoNeedsConfiguration(args)) plan.Notes = {std::string(cargoNativeNote)};
  };
  p.DoctorCheckVersion = ensureSupportedCargoVersionForDoctor;
  return p;
}

Error ensureSupportedCargoVersion(const Context& ctx, const std::vector<std::string>& args) {
  std::string selector = hasToolchainSelector(args) ? args[0] : "";
  auto output = readCargoVersionOutput(ctx, selector);
  if (!output) return output.error();
  return validateCargoVersion(*output);
}

Error ensureSupportedCargoVersionForDoctor(const Context& ctx) {
  auto output = readToolVersionOutput(ctx, "cargo", {"--version"}, {{"RUSTUP_AUTO_INSTALL", "0"}});
  if (!output) {
    return errorf("read-only Cargo version check failed; prepare the selected toolchain manually (automatic "
                  "installation disabled): %w",
                  output.error());
  }
  return validateCargoVersion(*output);
}

Error validateCargoVersion(std::string_view output) {
  std::string major, minor, patch;
  // PartialMatch finds the pattern anywhere in the output; "cargo 1.75.0 (...)" yields 1, 75 and
  // 0. The patch number is captured but not checked.
  if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), cargoVersionPattern(), &major, &minor,
                         &patch)) {
    return newError("cannot determine Cargo version");
  }
  long long majorNumber = versionNumber(major);
  long long minorNumber = versionNumber(minor);
  // A major version of 0 or less is rejected, and any major above 1 passes whatever its minor. For
  // example, 1.67.1 is rejected and 1.68.0 passes.
  if (majorNumber <= 0 || (majorNumber == 1 && minorNumber < 68)) {
    return newError("Cargo >= 1.68.0 is required for sparse registry acceleration");
  }
  return Error();
}

}  // namespace tw
