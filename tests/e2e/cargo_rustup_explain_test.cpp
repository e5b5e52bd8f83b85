// `tw-cli --explain --json` for cargo, rustup and playwright, run as a
// process in a project directory of its own with a controlled environment.
#include <gtest/gtest.h>

#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"

namespace tw {
namespace {

// Holds the captured streams of one run. ok is set from whether proc::run reported an error.
struct CLIRun {
  std::string out, err;
  bool ok = false;
};

// Runs the built binary in dir with exactly the given environment and null input. Both streams are
// captured, and the run is bounded by a 60-second timeout.
CLIRun runIn(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  proc::Command cmd;
  cmd.name = TW_CLI_BINARY;
  cmd.args = args;
  cmd.env = env;
  cmd.dir = dir;
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Capture;
  cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  Error err = proc::run(Context::background().withTimeout(std::chrono::seconds(60)), cmd, &result);
  // The captured out and err are returned even when ok is false, so a failing check can print
  // stderr.
  return CLIRun{result.out, result.err, !err};
}

// The note texts must match the notes array of the document exactly.
const std::string cargoNote =
    "Only the public crates.io sparse index and crate downloads use Tarnwick. Git dependencies and alternate "
    "registries retain native destinations; native checksum and lockfile rules remain enabled.";
const std::string cargoNativeNote =
    "Local operations or explicit/custom source, authentication and proxy configuration retain native Cargo control.";
const std::string browserNote =
    "Browser archives use Tarnwick. npm package acquisition, OS dependency installation, browser tests and custom "
    "download hosts keep their native destinations.";
const std::string playwrightNativeNote =
    "Local operations or configured custom download hosts are preserved; the native Playwright CLI chooses its "
    "destinations.";

// Each test gets its own temporary tree. work/project is the working directory, home and
// cargo-home are the user and cargo homes, and files under work/ act as configuration in a parent
// of the project.
class CargoRustupExplain : public ::testing::Test {
 protected:
  // The project directory must exist before any run, because runIn uses it as the working
  // directory.
  void SetUp() override { ASSERT_FALSE(fs::mkdirAll(project())); }

  std::string project() const { return dir_.file("work/project"); }

  // Only what the test sets: no machine-wide certificate, proxy or cargo
  // variables reach the program.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    // TARNWICK_PORT supplies the 6443 seen in the expected targets. CARGO_HOME points at
    // cargo-home, where the configuration cases write config.toml and credentials.toml.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.file("home"),
                                    "CARGO_HOME=" + dir_.file("cargo-home"), "PROGRAMDATA=" + dir_.path(),
                                    "TMPDIR=" + dir_.path(), "TARNWICK_PORT=6443"};
    // A case's extra variables come after the fixed ones.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  json::Value explain(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    // The explain flags go before the command words, in the position of tw-cli's global flags.
    args.insert(args.begin(), {"--explain", "--json"});
    CLIRun run = runIn(project(), args, environment(extra));
    EXPECT_TRUE(run.ok) << run.err;
    auto doc = json::parse(run.out);
    EXPECT_TRUE(doc.ok()) << run.out;
    // On a parse failure this returns an empty Value. expectDocument's isObject check then fails
    // with the case named.
    return doc.ok() ? *doc : json::Value();
  }

  // The path is relative to the temporary root, not to the project. Parent directories are created
  // first.
  void write(const std::string& relative, const std::string& text) {
    std::string path = dir_.file(relative);
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(path)));
    ASSERT_FALSE(fs::writeFile(path, text));
  }

  tw::testing::TempDir dir_;
};

// Lists the fields a table case checks; CargoDocument compares every field.
struct Expectation {
  std::string policy;
  std::map<std::string, std::string> environment;
  int replacements;  // -1: null
  std::string note;  // "": no notes
};

// service_requirement has no expectation of its own: accelerated_network implies
// network_operations, and any other policy implies never.
void expectDocument(const json::Value& doc, const Expectation& want, const std::string& what) {
  ASSERT_TRUE(doc.isObject()) << what;
  EXPECT_EQ(doc.find("policy")->asString(), want.policy) << what;
  EXPECT_EQ(doc.find("service_requirement")->asString(),
            want.policy == "accelerated_network" ? "network_operations" : "never")
      << what;
  std::map<std::string, std::string> environment;
  // Copying the environment object into a sorted map makes the comparison ignore member order.
  for (const auto& [key, value] : doc.find("environment")->members()) environment[key] = value.asString();
  EXPECT_EQ(environment, want.environment) << what;
  const json::Value* replacements = doc.find("url_replacements");
  if (want.replacements < 0) {
    EXPECT_TRUE(replacements->isNull()) << what;
  } else {
    ASSERT_TRUE(replacements->isArray()) << what;
    EXPECT_EQ(static_cast<int>(replacements->size()), want.replacements) << what;
  }
  const json::Value* notes = doc.find("notes");
  if (want.note.empty()) {
    // An expectation without a note requires the notes key to be absent, not present as an empty
    // array.
    EXPECT_EQ(notes, nullptr) << what;
  } else {
    ASSERT_NE(notes, nullptr) << what;
    ASSERT_EQ(notes->size(), 1u) << what;
    EXPECT_EQ(notes->items()[0].asString(), want.note) << what;
  }
}

// The output is compared byte for byte, so key order, two-space indentation and the final newline
// are all part of the expectation.
TEST_F(CargoRustupExplain, CargoDocument) {
  // The words after "--" belong to cargo build. So "--registry x" does not count as a registry
  // choice, and the command stays routed.
  CLIRun run = runIn(project(), {"--explain", "--json", "cargo", "+nightly", "build", "--", "--registry", "x"},
                  environment());
  ASSERT_TRUE(run.ok) << run.err;
  EXPECT_EQ(run.out, R"({
  "schema_version": 1,
  "command": [
    "cargo",
    "+nightly",
    "build",
    "--",
    "--registry",
    "x"
  ],
  "service_requirement": "network_operations",
  "environment": {},
  "url_replacements": [
    {
      "source": "https://index.crates.io/<path>",
      "target": "https://crates-index.tarnwick.internal:6443/<path>"
    },
    {
      "source": "crates.io crate downloads",
      "target": "https://crates-static.tarnwick.internal:6443/crates/<crate>/<crate>-<version>.crate"
    }
  ],
  "integrity_verification": "tool_default",
  "next_action": "tw-cli cargo +nightly build -- --registry x",
  "next_command": [
    "tw-cli",
    "cargo",
    "+nightly",
    "build",
    "--",
    "--registry",
    "x"
  ],
  "notes": [
    ")" + cargoNote + R"("
  ],
  "policy": "accelerated_network",
  "stages": [
    "tool_version",
    "service_health",
    "service_capabilities",
    "execute"
  ]
}
)");
}

TEST_F(CargoRustupExplain, CargoCommandsAndEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    Expectation want;
  };
  // There are three outcomes. Routed means accelerated with two replacements; offline runs locally
  // but keeps the replacements; native has null replacements and the native note.
  const Expectation routed{"accelerated_network", {}, 2, cargoNote};
  const Expectation offline{"local_passthrough", {}, 2, cargoNote};
  const Expectation native{"local_passthrough", {}, -1, cargoNativeNote};
  // "--offline" after "--" belongs to the program that cargo run starts, so it stays routed. The
  // upper-case TRUE in CARGO_NET_OFFLINE still counts as offline.
  const Case cases[] = {
      {{"cargo", "build"}, {}, routed},
      {{"cargo", "+stable", "fetch"}, {}, routed},
      {{"cargo", "--color", "always", "build"}, {}, routed},
      {{"cargo", "build", "--offline"}, {}, offline},
      {{"cargo", "build", "--frozen"}, {}, offline},
      {{"cargo", "build"}, {"CARGO_NET_OFFLINE=TRUE"}, offline},
      {{"cargo", "run", "--", "--offline"}, {}, routed},
      {{"cargo"}, {}, native},
      {{"cargo", "--version"}, {}, native},
      {{"cargo", "help", "build"}, {}, native},
      {{"cargo", "publish"}, {}, native},
      {{"cargo", "doc", "--no-deps"}, {}, native},
      {{"cargo", "-Zunstable-options", "build"}, {}, native},
      {{"cargo", "-C", "sub", "build"}, {}, native},
      {{"cargo", "build", "--registry", "corp"}, {}, native},
      {{"cargo", "build"}, {"CARGO_REGISTRIES_CRATES_IO_PROTOCOL=git"}, native},
      {{"cargo", "build"}, {"CARGO_HTTP_PROXY=http://proxy.invalid:3128"}, native},
  };
  for (const Case& c : cases) {
    expectDocument(explain(c.args, c.env), c.want, ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
  }
}

TEST_F(CargoRustupExplain, CargoConfigurationFiles) {
  struct Case {
    std::string file;
    std::string text;
    Expectation want;
  };
  const Expectation routed{"accelerated_network", {}, 2, cargoNote};
  const Expectation offline{"local_passthrough", {}, 2, cargoNote};
  const Expectation native{"local_passthrough", {}, -1, cargoNativeNote};
  // Paths are relative to the temporary root: work/.cargo lies above the project,
  // work/project/.cargo inside it, and cargo-home is CARGO_HOME. A crates.io token keeps cargo
  // native, while a token for another registry does not.
  const Case cases[] = {
      // A custom source in a parent directory applies below it; an empty
      // source table does not.
      {"work/.cargo/config.toml", "[source.crates-io]\nreplace-with = \"corp\"\n", native},
      {"work/.cargo/config.toml", "[source]\n", routed},
      {"work/project/.cargo/config", "[registries.crates-io]\nprotocol = \"git\"\n", native},
      {"cargo-home/config.toml", "[http]\ncainfo = \"/corp-ca.pem\"\n", native},
      // [env] entries: registry and offline keys make the command native.
      {"work/project/.cargo/config.toml", "[env]\nCARGO_NET_OFFLINE = \"true\"\n", native},
      {"work/project/.cargo/config.toml", "[env]\nCARGO_REGISTRIES_CORP_INDEX = \"https://corp/\"\n", native},
      {"work/project/.cargo/config.toml", "[env]\nRUST_BACKTRACE = \"1\"\n", routed},
      // Values of another type than expected are ignored.
      {"work/project/.cargo/config.toml", "source = \"corp\"\n[registry]\ndefault = 7\n", routed},
      {"work/project/.cargo/config.toml", "[net]\noffline = \"true\"\n", routed},
      {"work/project/.cargo/config.toml", "[net]\noffline = true\n", offline},
      // Unparseable configuration keeps cargo native.
      {"work/project/.cargo/config.toml", "[source\n", native},
      {"cargo-home/credentials.toml", "[registry]\ntoken = \"secret\"\n", native},
      {"cargo-home/credentials.toml", "[registries.corp]\ntoken = \"secret\"\n", routed},
  };
  // Each file is removed after its case, so every case sees only its own configuration.
  for (const Case& c : cases) {
    write(c.file, c.text);
    expectDocument(explain({"cargo", "build"}), c.want, c.file + ": " + c.text);
    ASSERT_FALSE(fs::removeAll(dir_.file(c.file)));
  }
}

TEST_F(CargoRustupExplain, RustupAndPlaywright) {
  const std::map<std::string, std::string> rustupEnv = {
      {"RUSTUP_DIST_SERVER", "https://rustup.tarnwick.internal:6443"},
      {"RUSTUP_UPDATE_ROOT", "https://rustup.tarnwick.internal:6443/rustup"}};
  const std::map<std::string, std::string> playwrightEnv = {
      {"PLAYWRIGHT_DOWNLOAD_HOST", "https://playwright.tarnwick.internal:6443"}};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    Expectation want;
  };
  // Rustup cases never carry a note. Rustup's native form has no environment and null
  // replacements.
  const Expectation rustupNative{"local_passthrough", {}, -1, ""};
  // Setting RUSTUP_DIST_SERVER to the default server still routes, and the routed environment
  // replaces that value. Any other server keeps rustup native. For Playwright, dry-run,
  // install-deps and each custom download host variable keep it native.
  const Case cases[] = {
      {{"rustup", "toolchain", "install", "stable"}, {}, {"accelerated_network", rustupEnv, 1, ""}},
      {{"rustup", "-v", "update"}, {}, {"accelerated_network", rustupEnv, 1, ""}},
      {{"rustup", "update"},
       {"RUSTUP_DIST_SERVER=https://static.rust-lang.org/"},
       {"accelerated_network", rustupEnv, 1, ""}},
      {{"rustup", "update"}, {"RUSTUP_DIST_SERVER=https://mirror.invalid"}, rustupNative},
      {{"rustup", "show"}, {}, rustupNative},
      {{"rustup", "-V"}, {}, rustupNative},
      {{"playwright", "install", "chromium"}, {}, {"accelerated_network", playwrightEnv, 1, browserNote}},
      {{"playwright", "install", "--dry-run"}, {}, {"local_passthrough", {}, -1, playwrightNativeNote}},
      {{"playwright", "install-deps"}, {}, {"local_passthrough", {}, -1, playwrightNativeNote}},
      {{"playwright", "install", "chromium"},
       {"npm_config_playwright_download_host=https://mirror.invalid"},
       {"local_passthrough", {}, -1, playwrightNativeNote}},
      {{"playwright", "install", "webkit"},
       {"PLAYWRIGHT_WEBKIT_DOWNLOAD_HOST=https://mirror.invalid"},
       {"local_passthrough", {}, -1, playwrightNativeNote}},
  };
  for (const Case& c : cases) {
    expectDocument(explain(c.args, c.env), c.want, ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
  }
}

}  // namespace
}  // namespace tw
