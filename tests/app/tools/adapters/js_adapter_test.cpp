// pnpm, yarn and bun: which command lines are network operations, and which
// environments and configuration files keep the client's own registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/tools/adapters/js_package_command.h"
#include "app/tools/adapters/js_registry_config.h"
#include "platform/strings.h"
#include "app/tools/tool_adapter_test_support.h"

namespace tw {
namespace {

// The exact note an explained command carries when existing registry or default-registry
// authentication keeps the client native; Kept cases compare it verbatim, so any wording change in
// the adapter must also be made here.
const std::string keptNote =
    "Existing registry or default-registry authentication configuration is preserved; the native tool chooses its "
    "destinations.";
// The exact note every Routed case must carry.
const std::string defaultNote =
    "Public default-registry downloads use Tarnwick; private scopes and explicit archive URLs retain native "
    "destinations.";

// jsPackageCommandNeedsGateway answers per tool whether an argument list downloads packages. A
// bare pnpm or yarn counts as an install but a bare bun does not. Leading global options such as
// --cwd or --filter are stepped over to reach the subcommand. A help or version flag, an explicit
// --registry in either spelling, or bun's --offline makes the command local. Subcommands match
// case-sensitively, so "Install" is not an install.
TEST(JSPackageCommand, NetworkOperations) {
  // One row: the client name, its arguments and whether a gateway is expected.
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    bool want;
  };
  // For "--" followed by "install", pnpm stops reading and behaves as a bare pnpm, so it is true;
  // bun behaves as a bare bun, so it is false.
  const Case cases[] = {
      {"pnpm", {}, true},
      {"yarn", {}, true},
      {"bun", {}, false},
      {"yarn", {"--cwd", "app", "install"}, true},
      {"pnpm", {"--filter", "web", "add", "react"}, true},
      {"yarn", {"run", "build"}, false},
      {"pnpm", {"-v"}, false},
      {"pnpm", {"--help", "install"}, false},
      {"pnpm", {"install", "--registry=https://registry.npmjs.org"}, false},
      {"pnpm", {"install", "--registry", "https://registry.npmjs.org"}, false},
      {"bun", {"install", "--offline"}, false},
      {"bun", {"x", "cowsay"}, true},
      {"pnpm", {"dlx", "create-vite"}, true},
      {"pnpm", {"--", "install"}, true},  // "--" ends the walk: a bare pnpm
      {"bun", {"--", "install"}, false},
      {"yarn", {"Install"}, false},
  };
  // The tool and the joined arguments in the failure message identify the failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(jsPackageCommandNeedsGateway(c.tool, c.args), c.want) << c.tool << " " << join(c.args, " ");
  }
}

// publicNPMRegistry accepts only the exact public registry roots. Surrounding whitespace and one
// pair of quotes are stripped, a trailing slash is optional, and the scheme is compared without
// case. The host is compared with case, so "REGISTRY" fails. An explicit port (even 443), plain
// http, user info, a query, a fragment, any path, another host, an empty value or an unparseable
// URL each give false.
TEST(JSRegistryConfig, PublicRegistryRoots) {
  const std::pair<std::string, bool> cases[] = {
      {"https://registry.npmjs.org", true},
      {"https://registry.npmjs.org/", true},
      {"  \"https://registry.npmjs.org/\" ", true},
      {"'https://registry.yarnpkg.com'", true},
      {"HTTPS://registry.npmjs.org", true},
      {"https://registry.npmjs.org:443/", false},
      {"http://registry.npmjs.org/", false},
      {"https://user@registry.npmjs.org/", false},
      {"https://registry.npmjs.org/?x=1", false},
      {"https://registry.npmjs.org/#top", false},
      {"https://registry.npmjs.org/npm/", false},
      {"https://REGISTRY.npmjs.org/", false},
      {"https://npm.example.test/", false},
      {"", false},
      {"https://[::1", false},
  };
  // The failing value is printed so the row can be identified.
  for (const auto& [value, want] : cases) EXPECT_EQ(publicNPMRegistry(value), want) << value;
}

// absoluteJSDirectory resolves the second path against the first and normalizes it by text alone.
// ".." drops the segment before it, "." and repeated slashes vanish, and a trailing slash is
// removed. An absolute path ignores the base. ".." above the root stays at "/": "/work" plus three
// ".." gives "/". An empty path returns the base.
TEST(JSRegistryConfig, AbsoluteDirectory) {
  EXPECT_EQ(absoluteJSDirectory("/work/app", "pkg/../web/"), "/work/app/web");
  EXPECT_EQ(absoluteJSDirectory("/work/app", "/srv//x/./y"), "/srv/x/y");
  EXPECT_EQ(absoluteJSDirectory("/work", "../../.."), "/");
  EXPECT_EQ(absoluteJSDirectory("/work", ""), "/work");
}

// One explained command in a project tree: the files below the test's root,
// the environment beside PATH and HOME, the working directory below the root.
struct PreservationCase {
  // The case label, shown through SCOPED_TRACE.
  std::string name;
  // Relative paths under the temporary root mapped to file contents. "proj/.npmrc/keep" turns
  // .npmrc into a directory, so it cannot be read as a file.
  std::map<std::string, std::string> files;
  // Extra "NAME=value" entries; "@ROOT@" is replaced by the temporary root.
  std::vector<std::string> env;
  // The working directory, relative to the root; configuration is searched upward from it.
  std::string cwd;
  std::string tool;
  std::vector<std::string> args;
  // Routed expects the accelerated policy with the default note. Kept expects local passthrough
  // with keptNote and no overrides. LocalNoNote expects local passthrough with no notes key at
  // all.
  enum { Routed, Kept, LocalNoNote } want;
};

// Each row places configuration files and variables around one command and checks how it is
// explained. A public registry value or a scoped-only registry still routes. A private registry,
// any non-empty credential, an unreadable or malformed file the client reads, or a client-specific
// variable keeps the client native. YAML plain scalars such as true or 12345 are not text, while
// quoted scalars are. A key repeated at any depth counts as malformed.
TEST(JSRegistryConfig, ExplainedPreservationRules) {
  const std::string privateRegistry = "https://npm.example.test/";
  // Files in parent directories and in HOME are found: "proj/sub" picks up ".npmrc" at the root or
  // in proj. A file that only another client reads, such as pnpm-workspace.yaml for yarn, is
  // ignored by the client under test.
  const PreservationCase cases[] = {
      {"clean project routes", {}, {}, "proj", "pnpm", {"install"}, PreservationCase::Routed},
      {"bare pnpm routes", {}, {}, "proj", "pnpm", {}, PreservationCase::Routed},
      {"bare bun stays local", {}, {}, "proj", "bun", {}, PreservationCase::LocalNoNote},
      {"--registry= stays local", {}, {}, "proj", "pnpm", {"install", "--registry=" + privateRegistry},
       PreservationCase::LocalNoNote},
      {"--offline stays local", {}, {}, "proj", "bun", {"install", "--offline"}, PreservationCase::LocalNoNote},
      {"parent .npmrc with the public registry", {{".npmrc", "registry=https://registry.npmjs.org/\n"}}, {},
       "proj/sub", "pnpm", {"install"}, PreservationCase::Routed},
      {"parent .npmrc with a private registry", {{"proj/.npmrc", "# private\nregistry = " + privateRegistry + "\n"}},
       {}, "proj/sub", "yarn", {"add", "x"}, PreservationCase::Kept},
      {"per-registry token", {{"proj/.npmrc", "//registry.npmjs.org/:_authToken=abc\n"}}, {}, "proj", "bun",
       {"install"}, PreservationCase::Kept},
      {"empty _authToken", {{"proj/.npmrc", "_authToken=\n; comment\nstrict-ssl=false\n"}}, {}, "proj", "pnpm",
       {"install"}, PreservationCase::Routed},
      {"_auth with a value", {{"proj/.npmrc", "_auth = dXNlcjpwYXNz\n"}}, {}, "proj", "pnpm", {"install"},
       PreservationCase::Kept},
      // A bare "_authToken" with a value is the default registry's token.
      {"bare _authToken for pnpm", {{"proj/.npmrc", "_authToken=abc\n"}}, {}, "proj", "pnpm", {"install"},
       PreservationCase::Kept},
      {"bare _authToken for yarn", {{"proj/.npmrc", "_authToken = abc\n"}}, {}, "proj/sub", "yarn", {"add", "x"},
       PreservationCase::Kept},
      {"bare _authToken for bun", {{"home/.npmrc", "_authToken=abc\n"}}, {}, "proj", "bun", {"install"},
       PreservationCase::Kept},
      {"scoped registry only", {{"proj/.npmrc", "@corp:registry=" + privateRegistry + "\n"}}, {}, "proj", "pnpm",
       {"install"}, PreservationCase::Routed},
      {"unreadable .npmrc", {{"proj/.npmrc/keep", ""}}, {}, "proj", "pnpm", {"install"}, PreservationCase::Kept},
      {"quoted public registry in the environment", {}, {"npm_config_registry=\"https://registry.npmjs.org\""}, "proj",
       "pnpm", {"install"}, PreservationCase::Routed},
      {"registry with a port in the environment", {}, {"NPM_CONFIG_REGISTRY=https://registry.npmjs.org:443"}, "proj",
       "yarn", {"install"}, PreservationCase::Kept},
      {"yarn registry variable", {}, {"YARN_NPM_REGISTRY_SERVER=" + privateRegistry}, "proj", "yarn", {"install"},
       PreservationCase::Kept},
      {"yarn variable ignored by pnpm", {}, {"YARN_NPM_REGISTRY_SERVER=" + privateRegistry}, "proj", "pnpm",
       {"install"}, PreservationCase::Routed},
      {"global config", {}, {"npm_config_globalconfig=/etc/npmrc"}, "proj", "pnpm", {"install"},
       PreservationCase::Kept},
      {"bun token", {}, {"BUN_CONFIG_TOKEN=t"}, "proj", "bun", {"add", "x"}, PreservationCase::Kept},
      {"bunfig with the public registry", {{"proj/bunfig.toml", "[install]\nregistry = \"https://registry.npmjs.org/\"\n"}},
       {}, "proj", "bun", {"install"}, PreservationCase::Routed},
      {"bunfig registry table", {{"proj/bunfig.toml", "[install.registry]\nurl = \"https://registry.npmjs.org/\"\n"}},
       {}, "proj", "bun", {"install"}, PreservationCase::Kept},
      {"broken bunfig", {{"proj/bunfig.toml", "[install\n"}}, {}, "proj", "bun", {"install"}, PreservationCase::Kept},
      {"home .bunfig.toml", {{"home/.bunfig.toml", "install.registry = \"" + privateRegistry + "\"\n"}}, {}, "proj",
       "bun", {"install"}, PreservationCase::Kept},
      {"broken pnpm-workspace.yaml for pnpm", {{"proj/pnpm-workspace.yaml", "packages: [\n"}}, {}, "proj", "pnpm",
       {"install"}, PreservationCase::Kept},
      {"broken pnpm-workspace.yaml for yarn", {{"proj/pnpm-workspace.yaml", "packages: [\n"}}, {}, "proj", "yarn",
       {"install"}, PreservationCase::Routed},
      {"workspace registry", {{"proj/pnpm-workspace.yaml", "packages:\n  - app\nregistry: " + privateRegistry + "\n"}},
       {}, "proj", "pnpm", {"install"}, PreservationCase::Kept},
      {"workspace list document", {{"proj/pnpm-workspace.yaml", "- a\n- b\n"}}, {}, "proj", "pnpm", {"install"},
       PreservationCase::Kept},
      {"repeated key", {{"proj/pnpm-workspace.yaml", "packages:\n  - app\npackages:\n  - web\n"}}, {}, "proj", "pnpm",
       {"install"}, PreservationCase::Kept},
      {"repeated nested key", {{"proj/.yarnrc.yml", "packageExtensions:\n  a: 1\n  a: 2\n"}}, {}, "proj", "yarn",
       {"install"}, PreservationCase::Kept},
      {"plain scalars are no text", {{"proj/pnpm-workspace.yaml", "registry: true\nnpmAuthToken: 12345\n"}}, {},
       "proj", "pnpm", {"install"}, PreservationCase::Routed},
      {"quoted scalar is text", {{"proj/pnpm-workspace.yaml", "npmAuthToken: '12345'\n"}}, {}, "proj", "pnpm",
       {"install"}, PreservationCase::Kept},
      {"yarnrc.yml public server", {{"proj/.yarnrc.yml", "npmRegistryServer: \"https://registry.yarnpkg.com\"\n"}}, {},
       "proj", "yarn", {"install"}, PreservationCase::Routed},
      {"yarnrc.yml auth ident", {{"proj/.yarnrc.yml", "npmAuthIdent: user:pass\n"}}, {}, "proj", "yarn",
       {"install"}, PreservationCase::Kept},
      {"yarnrc private registry", {{"proj/.yarnrc", "registry \"" + privateRegistry + "\"\n"}}, {}, "proj", "yarn",
       {"install"}, PreservationCase::Kept},
      {"yarnrc public registry", {{"proj/.yarnrc", "registry \"https://registry.yarnpkg.com\"\n"}}, {}, "proj",
       "yarn", {"install"}, PreservationCase::Routed},
      {"home .npmrc", {{"home/.npmrc", "registry=" + privateRegistry + "\n"}}, {}, "proj", "pnpm", {"install"},
       PreservationCase::Kept},
      {"user pnpm config", {{"home/.config/pnpm/config.yaml", "registry: " + privateRegistry + "\n"}}, {}, "proj",
       "pnpm", {"install"}, PreservationCase::Kept},
      {"userconfig variable", {{"elsewhere/npmrc", "//registry.npmjs.org/:_password=x\n"}},
       {"npm_config_userconfig=@ROOT@/elsewhere/npmrc"}, "proj", "pnpm", {"install"}, PreservationCase::Kept},
      // Directory options: "--dir=" steps on from the earlier one; "-C" ends the walk.
      {"--dir= twice", {{"proj/a/b/.npmrc", "registry=" + privateRegistry + "\n"}}, {}, "proj", "pnpm",
       {"--dir=a", "--dir=b", "install"}, PreservationCase::Kept},
      {"-C then --dir=", {{"proj/a/b/.npmrc", "registry=" + privateRegistry + "\n"}}, {}, "proj", "pnpm",
       {"-C", "a", "--dir=b", "install"}, PreservationCase::Routed},
      {"--cwd absolute", {{"other/.npmrc", "registry=" + privateRegistry + "\n"}}, {}, "proj", "yarn",
       {"--cwd", "@ROOT@/other", "install"}, PreservationCase::Kept},
  };

  // Each row gets a fresh TempDir, so files from one row never reach the next.
  for (const PreservationCase& c : cases) {
    SCOPED_TRACE(c.name);
    tw::testing::TempDir root;
    std::map<std::string, std::string> files = c.files;
    // The .keep entries make sure the home and working directories exist even when a row lists no
    // files in them.
    files["home/.keep"] = "";
    files[c.cwd + "/.keep"] = "";
    test::writeTree(root.path(), files);
    // The environment holds only PATH, HOME inside the root and the row's entries, so
    // configuration from the machine running the test cannot change the outcome.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root.file("home")};
    // Substituting @ROOT@ lets rows name absolute paths inside the tree, as in
    // npm_config_userconfig and the absolute --cwd.
    for (std::string entry : c.env) env.push_back(replaceAll(entry, "@ROOT@", root.path()));
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(replaceAll(arg, "@ROOT@", root.path()));

    // Both guards are locals, so they last only for this iteration's explain call.
    test::ControlledEnvironment controlled(env);
    test::WorkingDirectory cwd(root.file(c.cwd));
    ASSERT_TRUE(cwd.ok());
    // "6443" is the gateway port; the returned document holds the policy, stages, notes and
    // environment.
    test::Explained got = test::explainInProcess(c.tool, args, "6443");
    ASSERT_FALSE(got.err) << got.err.text();
    switch (c.want) {
      case PreservationCase::Routed:
        EXPECT_EQ(got.text("policy"), "accelerated_network");
        EXPECT_EQ(got.note(), defaultNote);
        // A routed plan checks the service's health and capabilities before executing.
        EXPECT_EQ(got.strings("stages"), (std::vector<std::string>{"service_health", "service_capabilities", "execute"}));
        break;
      case PreservationCase::Kept:
        EXPECT_EQ(got.text("policy"), "local_passthrough");
        // A kept plan never needs the service, runs only the execute stage and sets no environment
        // overrides.
        EXPECT_EQ(got.text("service_requirement"), "never");
        EXPECT_EQ(got.strings("stages"), std::vector<std::string>{"execute"});
        EXPECT_EQ(got.note(), keptNote);
        EXPECT_TRUE(got.environment().empty());
        break;
      case PreservationCase::LocalNoNote:
        EXPECT_EQ(got.text("policy"), "local_passthrough");
        // Here the command is not a network operation at all, or names its own registry or offline
        // mode, so no preservation note is written.
        EXPECT_EQ(got.doc.find("notes"), nullptr);
        EXPECT_TRUE(got.environment().empty());
        break;
    }
  }
}

// Each client gets only its own registry variables pointing at the gateway. pnpm gets
// npm_config_registry and pnpm_config_registry, yarn gets both of its registry variables, and bun
// gets BUN_CONFIG_REGISTRY. Each client also gets the same single replacement description, whose
// target ends in "/<path>".
TEST(JSRegistryConfig, RoutedOverridesPerClient) {
  tw::testing::TempDir root;
  // HOME is the empty temporary root, so no configuration exists and every client routes.
  test::ControlledEnvironment controlled({"PATH=/usr/bin:/bin", "HOME=" + root.path()});
  test::WorkingDirectory cwd(root.path());
  // The port in this URL must match the "6443" passed to explainInProcess.
  const std::string gateway = "https://npm.tarnwick.internal:6443";
  const std::pair<std::string, std::map<std::string, std::string>> cases[] = {
      {"pnpm", {{"npm_config_registry", gateway}, {"pnpm_config_registry", gateway}}},
      {"yarn", {{"YARN_NPM_REGISTRY_SERVER", gateway}, {"YARN_REGISTRY", gateway}}},
      {"bun", {{"BUN_CONFIG_REGISTRY", gateway}}},
  };
  for (const auto& [tool, environment] : cases) {
    test::Explained got = test::explainInProcess(tool, {"add", "left-pad"}, "6443");
    ASSERT_FALSE(got.err) << tool;
    EXPECT_EQ(got.environment(), environment) << tool;
    EXPECT_EQ(got.replacements(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Public npm registry metadata and package archives; explicit URLs and private scopes retain native "
                   "behavior",
                   gateway + "/<path>"}}))
        << tool;
  }
}

}  // namespace
}  // namespace tw
