// The cargo, rustup and playwright adapters: subcommands, the configuration
// policy over real files, the planned child command and the version checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "app/tools/adapters/cargo_command.h"
#include "app/tools/adapters/playwright_command.h"
#include "app/tools/adapters/rustup_command.h"
#include "support/service_test_support.h"  // ScopedEnv, ScopedValue
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/strings.h"

namespace tw {
namespace {

using tw::testing::ScopedEnv;
using tw::testing::ScopedValue;
using args = std::vector<std::string>;

// Runs a test in a fresh project directory with an empty cargo home and none
// of the machine's cargo or proxy variables.
class CargoTest : public ::testing::Test {
 protected:
  // The working directory becomes work/project, so the configuration search starts there and walks
  // up through work. TearDown restores the saved directory.
  void SetUp() override {
    ASSERT_FALSE(fs::mkdirAll(project()));
    ASSERT_FALSE(fs::mkdirAll(dir_.file("cargo-home")));
    char buffer[PATH_MAX];
    ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    savedDir_ = buffer;
    ASSERT_EQ(::chdir(project().c_str()), 0);
  }
  // chdir's result is ignored on the way out. Each test gets a fresh TempDir regardless.
  void TearDown() override { (void)::chdir(savedDir_.c_str()); }

  std::string project() const { return dir_.file("work/project"); }
  std::string cargoHome() const { return dir_.file("cargo-home"); }

  void write(const std::string& path, const std::string& text) {
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(path)));
    ASSERT_FALSE(fs::writeFile(path, text));
  }

  // dir_ is declared before the ScopedEnv members because their initialisers call dir_.file.
  tw::testing::TempDir dir_;
  std::string savedDir_;
  // HOME points inside the temp tree, so any lookup of ~/.cargo stays isolated.
  ScopedEnv home_{"HOME", dir_.file("home")};
  ScopedEnv cargoHome_{"CARGO_HOME", dir_.file("cargo-home")};
  // nullopt unsets the variable for the test's lifetime, so the machine's cargo settings cannot
  // make a run custom or offline.
  ScopedEnv offline_{"CARGO_NET_OFFLINE", std::nullopt};
  ScopedEnv proxy_{"CARGO_HTTP_PROXY", std::nullopt};
  ScopedEnv token_{"CARGO_REGISTRY_TOKEN", std::nullopt};
  ScopedEnv cratesToken_{"CARGO_REGISTRIES_CRATES_IO_TOKEN", std::nullopt};
  ScopedEnv registry_{"CARGO_REGISTRY_DEFAULT", std::nullopt};
  ScopedEnv index_{"CARGO_REGISTRIES_CRATES_IO_INDEX", std::nullopt};
  ScopedEnv protocol_{"CARGO_REGISTRIES_CRATES_IO_PROTOCOL", std::nullopt};
  // The port 5443 returned here appears in the planned index and gateway URLs.
  ScopedValue<std::function<Expected<std::string>()>> port_{resolveToolGatewayPort,
                                                            [] { return Expected<std::string>("5443"); }};
};

TEST(CargoOperation, Subcommands) {
  struct Case {
    args words;
    std::string operation;
  };
  // The operation is the first word that is not an option: a +toolchain is skipped, and "--color
  // always" consumes its value. "--version", "-V" or "--" ends the scan with "". "help" is
  // reported as itself.
  const Case cases[] = {
      {{}, ""},
      {{"--version"}, ""},
      {{"-V", "build"}, ""},
      {{"help", "build"}, "help"},
      {{"build"}, "build"},
      {{"+nightly", "build"}, "build"},
      {{"--color", "always", "build"}, "build"},
      {{"--color=always", "build"}, "build"},
      {{"-v", "build"}, "build"},
      {{"--", "build"}, ""},
      {{"-q", "--", "build"}, ""},
      {{"+stable"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cargoOperation(c.words), c.operation) << ::testing::PrintToString(c.words);
}

TEST_F(CargoTest, RoutingByArguments) {
  struct Case {
    args words;
    bool configured;
    bool offline;
  };
  // configured means the gateway settings may be inserted. Options after "--" belong to the
  // program, so they affect neither answer. Registry-changing options and unrouted subcommands
  // leave the command unconfigured.
  const Case cases[] = {
      {{"build"}, true, false},
      {{"+nightly", "build"}, true, false},
      {{"build", "--", "--registry", "x"}, true, false},
      {{"--color", "always", "fetch"}, true, false},
      {{"generate-lockfile"}, true, false},
      {{"build", "--offline"}, true, true},
      {{"test", "--frozen"}, true, true},
      {{"run", "--", "--offline"}, true, false},
      {{}, false, false},
      {{"--version"}, false, false},
      {{"help", "build"}, false, false},
      {{"publish"}, false, false},
      {{"login"}, false, false},
      {{"add", "serde"}, false, false},
      {{"search", "serde"}, false, false},
      {{"doc", "--no-deps"}, false, false},
      {{"-Zunstable-options", "build"}, false, false},
      {{"-C", "sub", "build"}, false, false},
      {{"build", "--registry", "corp"}, false, false},
      {{"install", "--index=sparse+https://x/"}, false, false},
      {{"build", "--config", "x=1"}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cargoNeedsConfiguration(c.words), c.configured) << ::testing::PrintToString(c.words);
    EXPECT_EQ(cargoOffline(c.words), c.offline) << ::testing::PrintToString(c.words);
  }

  // The variable's value is matched without regard to case: "TRUE" counts as offline.
  ScopedEnv offline("CARGO_NET_OFFLINE", "TRUE");
  EXPECT_TRUE(cargoOffline({"build"}));
}

// Any one of these variables alone marks the setup custom and stops configuration for build.
TEST_F(CargoTest, EnvironmentMakesCustom) {
  const std::pair<const char*, const char*> cases[] = {
      {"CARGO_HTTP_PROXY", "http://proxy:3128"},
      {"CARGO_REGISTRY_TOKEN", "t"},
      {"CARGO_REGISTRIES_CRATES_IO_TOKEN", "t"},
      {"CARGO_REGISTRY_DEFAULT", "corp"},
      {"CARGO_REGISTRIES_CRATES_IO_INDEX", "https://mirror/"},
      {"CARGO_REGISTRIES_CRATES_IO_PROTOCOL", "git"},
  };
  for (const auto& [name, value] : cases) {
    ScopedEnv set(name, value);
    EXPECT_TRUE(cargoConfigurationPolicy().custom) << name;
    EXPECT_FALSE(cargoNeedsConfiguration({"build"})) << name;
  }
  // Sparse protocol and crates-io as the default registry are treated as the standard setup, not
  // custom.
  ScopedEnv sparse("CARGO_REGISTRIES_CRATES_IO_PROTOCOL", "sparse");
  ScopedEnv cratesIO("CARGO_REGISTRY_DEFAULT", "crates-io");
  EXPECT_FALSE(cargoConfigurationPolicy().custom);
}

// One configuration file at a time, in the project's or a parent's .cargo.
TEST_F(CargoTest, ConfigurationFiles) {
  struct Case {
    std::string name;
    std::string text;
    bool custom;
    bool offline;
  };
  const Case cases[] = {
      {"empty", "", false, false},
      {"offline false", "[net]\noffline = false\n", false, false},
      {"offline", "[net]\noffline = true\n", false, true},
      {"offline as text", "[net]\noffline = \"true\"\n", false, false},
      {"empty source table", "[source]\n", false, false},
      {"source entry", "[source.crates-io]\nreplace-with = \"mirror\"\n", true, false},
      {"source as text", "source = \"x\"\n", false, false},
      {"default registry", "[registry]\ndefault = \"corp\"\n", true, false},
      {"default crates-io", "[registry]\ndefault = \"crates-io\"\n", false, false},
      {"default not text", "[registry]\ndefault = 1\n", false, false},
      {"registry token", "[registry]\ntoken = \"t\"\n", true, false},
      {"credential provider", "[registry]\ncredential-provider = [\"cargo:token\"]\n", true, false},
      {"global providers", "[registry]\nglobal-credential-providers = []\n", true, false},
      {"http proxy", "[http]\nproxy = \"http://p:1\"\n", true, false},
      {"http cainfo", "[http]\ncainfo = \"/ca.pem\"\n", true, false},
      {"http ssl-verify", "[http]\nssl-verify = false\n", true, false},
      {"http timeout", "[http]\ntimeout = 30\n", false, false},
      {"crates-io index", "[registries.crates-io]\nindex = \"https://x\"\n", true, false},
      {"crates-io git protocol", "[registries.crates-io]\nprotocol = \"git\"\n", true, false},
      {"crates-io sparse", "[registries.crates-io]\nprotocol = \"sparse\"\n", false, false},
      {"other registry", "[registries.corp]\nindex = \"https://corp\"\n", false, false},
      {"crates-io as text", "[registries]\ncrates-io = \"x\"\n", false, false},
      {"env registry", "[env]\nCARGO_REGISTRIES_CORP_INDEX = \"x\"\n", true, false},
      {"env offline", "[env]\nCARGO_NET_OFFLINE = \"true\"\n", true, false},
      {"env proxy", "[env]\nCARGO_HTTP_PROXY = \"http://p\"\n", true, false},
      {"env other", "[env]\nRUST_LOG = \"debug\"\n", false, false},
      {"dotted keys", "source.crates-io.replace-with = \"m\"\n", true, false},
      {"not TOML", "[net\n", true, false},
  };
  // The same table is checked in three roots: the project's .cargo, the parent's .cargo (the
  // legacy config name), and the cargo home. Each file is removed before the next case.
  for (const char* root : {"work/project/.cargo/config.toml", "work/.cargo/config", "cargo-home/config.toml"}) {
    for (const Case& c : cases) {
      std::string path = dir_.file(root);
      // Only a real boolean true sets offline, and an unparseable file counts as custom.
      write(path, c.text);
      cargoPolicy policy = cargoConfigurationPolicy();
      EXPECT_EQ(policy.custom, c.custom) << root << ": " << c.name;
      EXPECT_EQ(policy.offline, c.offline) << root << ": " << c.name;
      ASSERT_FALSE(fs::removeFile(path));
    }
  }
}

TEST_F(CargoTest, FileRules) {
  // "config" wins over "config.toml" in the same root.
  write(project() + "/.cargo/config", "");
  write(project() + "/.cargo/config.toml", "[source.x]\n");
  EXPECT_FALSE(cargoConfigurationPolicy().custom);
  ASSERT_FALSE(fs::removeFile(project() + "/.cargo/config"));
  EXPECT_TRUE(cargoConfigurationPolicy().custom);
  ASSERT_FALSE(fs::removeAll(project() + "/.cargo"));

  // Larger than 1 MiB, or unreadable as a file, counts as custom.
  write(project() + "/.cargo/config.toml", "# " + std::string(1048576, 'x') + "\n");
  EXPECT_TRUE(cargoConfigurationPolicy().custom);
  ASSERT_FALSE(fs::removeAll(project() + "/.cargo"));
  // A directory named config.toml cannot be read as a file, so it counts as custom.
  ASSERT_FALSE(fs::mkdirAll(project() + "/.cargo/config.toml"));
  EXPECT_TRUE(cargoConfigurationPolicy().custom);
  ASSERT_FALSE(fs::removeAll(project() + "/.cargo"));

  // Offline in one root does not stop the walk: a later custom root wins.
  write(project() + "/.cargo/config.toml", "[net]\noffline = true\n");
  EXPECT_TRUE(cargoConfigurationPolicy().offline);
  EXPECT_TRUE(cargoOffline({"build"}));
  write(cargoHome() + "/config.toml", "[http]\nproxy = \"x\"\n");
  cargoPolicy policy = cargoConfigurationPolicy();
  EXPECT_TRUE(policy.custom);
  // Once a custom root is found, offline is reported false even though an earlier root set it.
  EXPECT_FALSE(policy.offline);
}

TEST_F(CargoTest, CredentialsInTheCargoHome) {
  // A registry other than crates-io does not block routing, and the
  // credentials.toml beside it is never read.
  write(cargoHome() + "/credentials", "[registries.corp]\ntoken = \"t\"\n");
  // This unparseable credentials.toml proves the credentials file is chosen first when both exist.
  write(cargoHome() + "/credentials.toml", "not toml [");
  EXPECT_FALSE(cargoConfigurationPolicy().custom);

  // Only credentials for crates-io or the default registry make the setup custom.
  write(cargoHome() + "/credentials", "[registries.crates-io]\ntoken = \"t\"\n");
  EXPECT_TRUE(cargoConfigurationPolicy().custom);
  write(cargoHome() + "/credentials", "[registry]\ntoken = \"t\"\n");
  EXPECT_TRUE(cargoConfigurationPolicy().custom);
  ASSERT_FALSE(fs::removeFile(cargoHome() + "/credentials"));
  // Now credentials.toml is the first that exists, and it is not TOML.
  EXPECT_TRUE(cargoConfigurationPolicy().custom);
  // An empty credentials.toml parses with nothing in it, so the setup is no longer custom.
  write(cargoHome() + "/credentials.toml", "");
  EXPECT_FALSE(cargoConfigurationPolicy().custom);

  // Credentials outside the cargo home are not looked at.
  write(project() + "/.cargo/credentials", "[registry]\ntoken = \"t\"\n");
  EXPECT_FALSE(cargoConfigurationPolicy().custom);

  // Without CARGO_HOME the cargo home is .cargo in the home directory.
  ScopedEnv unset("CARGO_HOME", std::nullopt);
  write(dir_.file("home/.cargo/credentials"), "[registry]\ntoken = \"t\"\n");
  EXPECT_TRUE(cargoConfigurationPolicy().custom);
}

TEST_F(CargoTest, PlannedCommand) {
  const std::string index = "sparse+https://crates-index.tarnwick.internal:5443/";
  // Two --config pairs: the first replaces crates-io with the tarnwick-public source, and the
  // second points that source at the sparse gateway index.
  const args inserted = {"--config", "source.crates-io.replace-with=\"tarnwick-public\"", "--config",
                         "source.tarnwick-public.registry=\"" + index + "\""};
  auto withInserted = [&](args front, const args& rest) {
    front.insert(front.end(), inserted.begin(), inserted.end());
    front.insert(front.end(), rest.begin(), rest.end());
    return front;
  };

  auto plan = buildToolExecutionPlan("cargo", {"+nightly", "build", "--release"});
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->Policy, "accelerated_network");
  // The inserted pairs go after the +toolchain selector and before the subcommand.
  EXPECT_EQ(plan->Command.Args, withInserted({"+nightly"}, {"build", "--release"}));
  // Three gateway URLs on port 5443, one each for the index, crates and static hosts.
  EXPECT_EQ(plan->Command.GatewayURLs,
            (args{"https://crates-index.tarnwick.internal:5443/", "https://crates.tarnwick.internal:5443/",
                  "https://crates-static.tarnwick.internal:5443/"}));
  EXPECT_FALSE(plan->Command.LocalConfigurationOnly);
  EXPECT_TRUE(plan->Command.Environment.empty());

  // The version gate asks the selected toolchain.
  std::vector<std::string> selectors;
  // Records each selector the version reader is asked for and always answers with a version below
  // the minimum.
  ScopedValue<std::function<Expected<std::string>(const Context&, const std::string&)>> version(
      readCargoVersionOutput, [&](const Context&, const std::string& selector) -> Expected<std::string> {
        selectors.push_back(selector);
        return std::string("cargo 1.67.1 (8ecd4f20a 2023-01-10)\n");
      });
  // 1.67.1 is below 1.68.0, so the plan's check fails.
  Error err = plan->CheckVersion(Context::background());
  EXPECT_EQ(err.text(), "Cargo >= 1.68.0 is required for sparse registry acceleration");
  // The plan asks with "+nightly". The profile's own check asks with "", the default toolchain.
  EXPECT_FALSE(findToolProfile("cargo")->CheckVersion(Context::background()).text().empty());
  EXPECT_EQ(selectors, (args{"+nightly", ""}));

  // Offline: configured, but a local run without a relay.
  plan = buildToolExecutionPlan("cargo", {"build", "--offline"});
  // Offline runs still get the configuration inserted, but run locally with LocalConfigurationOnly
  // set, and the three URLs are still listed.
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Policy, "local_passthrough");
  EXPECT_EQ(plan->Command.Args, withInserted({}, {"build", "--offline"}));
  EXPECT_TRUE(plan->Command.LocalConfigurationOnly);
  EXPECT_EQ(plan->Command.GatewayURLs.size(), 3u);

  // Native: the arguments stay as typed.
  write(dir_.file("work/.cargo/config.toml"), "[source.crates-io]\nreplace-with = \"corp\"\n");
  // The custom replace-with in the parent root makes the run a passthrough: the arguments are
  // untouched and no URLs or replacements are planned.
  plan = buildToolExecutionPlan("cargo", {"build"});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Policy, "local_passthrough");
  EXPECT_EQ(plan->Command.Args, args{"build"});
  EXPECT_TRUE(plan->Command.GatewayURLs.empty());
  EXPECT_FALSE(plan->URLReplacements.has_value());
}

TEST(CargoVersion, Rule) {
  const std::pair<const char*, const char*> cases[] = {
      {"cargo 1.68.0 (115f34552 2023-02-26)\n", ""},
      {"cargo 1.95.0 (f2d3ce0bd 2026-03-21)\n", ""},
      {"cargo 2.0.0\n", ""},
      {"warning: x\ncargo  1.70.2-nightly\n", ""},
      {"cargo 1.67.1 (8ecd4f20a 2023-01-10)\n", "Cargo >= 1.68.0 is required for sparse registry acceleration"},
      {"cargo 0.99.0\n", "Cargo >= 1.68.0 is required for sparse registry acceleration"},
      {"cargo 1.68\n", "cannot determine Cargo version"},
      {"rustc 1.80.0\n", "cannot determine Cargo version"},
      {"", "cannot determine Cargo version"},
  };
  // A warning line before the version and extra spaces are tolerated, and so is a pre-release
  // suffix. A two-part "1.68" or a rustc line cannot be read.
  for (const auto& [output, error] : cases) EXPECT_EQ(validateCargoVersion(output).text(), error) << output;
}

TEST(CargoVersion, DoctorCheckInstallsNothing) {
  tw::testing::TempDir dir;
  // The fake cargo logs RUSTUP_AUTO_INSTALL and its arguments next to itself as cargo.log.
  ASSERT_FALSE(fs::writeFile(dir.file("cargo"),
                             "#!/bin/sh\necho \"$RUSTUP_AUTO_INSTALL $*\" > \"$0.log\"\necho 'cargo 1.70.0'\n", 0755));
  ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  ScopedEnv autoInstall("RUSTUP_AUTO_INSTALL", "1");
  EXPECT_FALSE(ensureSupportedCargoVersionForDoctor(Context::background()));
  // "0 --version" shows the doctor check forces RUSTUP_AUTO_INSTALL to 0, overriding the test's 1,
  // and only asks for the version.
  EXPECT_EQ(tw::testing::detail::readFile(dir.file("cargo.log")), "0 --version\n");

  // A cargo that fails to run produces the read-only failure message with its manual-preparation
  // advice.
  ASSERT_FALSE(fs::writeFile(dir.file("cargo"), "#!/bin/sh\necho 'no toolchain' >&2\nexit 1\n", 0755));
  Error err = ensureSupportedCargoVersionForDoctor(Context::background());
  EXPECT_TRUE(hasPrefix(err.text(), "read-only Cargo version check failed; prepare the selected toolchain manually "
                                    "(automatic installation disabled): "))
      << err.text();
}

TEST(RustupRouting, Subcommands) {
  ScopedEnv server("RUSTUP_DIST_SERVER", std::nullopt);
  ScopedEnv root("RUSTUP_UPDATE_ROOT", std::nullopt);
  const std::pair<args, bool> cases[] = {
      {{"toolchain", "install", "stable"}, true},
      {{"toolchain", "add", "stable"}, true},
      {{"target", "add", "wasm32-unknown-unknown"}, true},
      {{"component", "add", "clippy"}, true},
      {{"self", "update"}, true},
      {{"update"}, true},
      {{"install", "stable"}, true},
      {{"check"}, true},
      {{"default", "nightly"}, true},
      {{"-v", "update"}, true},
      {{"show"}, false},
      {{"run", "stable", "cargo"}, false},
      {{"toolchain", "list"}, false},
      {{"toolchain"}, false},
      {{"self", "uninstall"}, false},
      {{"target", "list"}, false},
      {{"-V"}, false},
      {{"--help", "update"}, false},
      {{"-v"}, false},
      {{}, false},
  };
  // Routed only for subcommands that install or update. A bare "toolchain", list-style actions,
  // help or version flags, or no words at all stay local, and a leading -v is skipped.
  for (const auto& [words, routed] : cases) {
    EXPECT_EQ(rustupCommandNeedsGateway(words), routed) << ::testing::PrintToString(words);
  }
}

TEST(RustupRouting, UsersOwnServer) {
  ScopedEnv root("RUSTUP_UPDATE_ROOT", std::nullopt);
  {
    // The public origin with trailing slashes is still treated as the public server.
    ScopedEnv server("RUSTUP_DIST_SERVER", std::string(publicRustupDistOrigin) + "//");
    EXPECT_TRUE(rustupCommandNeedsGateway({"update"}));
  }
  {
    ScopedEnv server("RUSTUP_DIST_SERVER", "https://mirror.example");
    // A different dist server counts as the user's own, so nothing is routed.
    EXPECT_FALSE(rustupCommandNeedsGateway({"update"}));
  }
  // An empty RUSTUP_DIST_SERVER is ignored, so the decision falls to RUSTUP_UPDATE_ROOT.
  ScopedEnv server("RUSTUP_DIST_SERVER", "");
  // The update root set to the bare origin counts as the user's own, but the origin plus
  // "/rustup/" is treated as official.
  ScopedEnv own("RUSTUP_UPDATE_ROOT", std::string(publicRustupDistOrigin));
  EXPECT_FALSE(rustupCommandNeedsGateway({"update"}));
  ScopedEnv official("RUSTUP_UPDATE_ROOT", std::string(publicRustupDistOrigin) + "/rustup/");
  EXPECT_TRUE(rustupCommandNeedsGateway({"update"}));
}

TEST(PlaywrightRouting, InstallOnly) {
  // None of the machine's download hosts.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  // Each host variable is unset in three spellings: as written, and lower-cased with the
  // npm_config_ and npm_package_config_ prefixes.
  for (const char* name : {"PLAYWRIGHT_DOWNLOAD_HOST", "PLAYWRIGHT_CHROMIUM_DOWNLOAD_HOST",
                           "PLAYWRIGHT_FIREFOX_DOWNLOAD_HOST", "PLAYWRIGHT_WEBKIT_DOWNLOAD_HOST"}) {
    std::string lower = toLower(name);
    for (const std::string& variable : {std::string(name), "npm_config_" + lower, "npm_package_config_" + lower}) {
      unset.push_back(std::make_unique<ScopedEnv>(variable, std::nullopt));
    }
  }
  // Only an actual install is routed. --dry-run, --list, -h, install-deps and other commands stay
  // local.
  const std::pair<args, bool> cases[] = {
      {{"install", "chromium"}, true},
      {{"install"}, true},
      {{"install", "--dry-run"}, false},
      {{"install", "chromium", "--list"}, false},
      {{"install", "-h"}, false},
      {{"install-deps"}, false},
      {{"test"}, false},
      {{"--help", "install"}, false},
      {{}, false},
  };
  for (const auto& [words, routed] : cases) {
    EXPECT_EQ(playwrightCommandNeedsGateway(words), routed) << ::testing::PrintToString(words);
  }
  // Setting any one host variable, in any of the three spellings, turns the routing off.
  for (const char* name : {"PLAYWRIGHT_DOWNLOAD_HOST", "PLAYWRIGHT_WEBKIT_DOWNLOAD_HOST",
                           "npm_config_playwright_download_host", "npm_package_config_playwright_firefox_download_host",
                           "npm_config_playwright_chromium_download_host"}) {
    ScopedEnv set(name, "https://mirror.example");
    EXPECT_FALSE(playwrightCommandNeedsGateway({"install", "chromium"})) << name;
  }
}

}  // namespace
}  // namespace tw
