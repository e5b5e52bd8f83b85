// The npx adapter: when npx is routed, the skills-add Git rewrite, and the
// plan's extension for it.
#include <gtest/gtest.h>

#include "app/tools/adapters/git_command.h"
#include "app/tools/adapters/npx_command.h"
#include "platform/strings.h"
#include "app/tools/tool_adapter_test_support.h"

namespace tw {
namespace {

// The exact note every non-routed npx case must carry.
const std::string npxNote =
    "Native npx control is preserved for local help/version, missing targets, explicit or unrecognized npx options, "
    "custom registry/proxy/credentials or Git configuration. No download destination is changed.";

// A controlled environment for npx: its own HOME and working directory, and
// the system Git configuration replaced by a fixture.
class NpxTest : public ::testing::Test {
 protected:
  // Points the global systemGitConfigPath at a fixture holding one harmless key, so the machine's
  // system Git configuration cannot affect results; TearDown restores the saved value.
  void SetUp() override {
    savedSystemConfig_ = systemGitConfigPath;
    systemGitConfigPath = root_.file("etc/gitconfig");
    test::writeTree(root_.path(), {{"home/.keep", ""}, {"proj/.keep", ""}, {"etc/gitconfig", "[core]\n\tx = 1\n"}});
  }
  void TearDown() override { systemGitConfigPath = savedSystemConfig_; }

  // Appends PATH and HOME after the case's variables. The guards are locals, so they hold while
  // explainInProcess runs and end when the result is returned. No port is passed, and routed
  // results here carry 5443.
  test::Explained explain(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("HOME=" + root_.file("home"));
    test::ControlledEnvironment controlled(env);
    test::WorkingDirectory cwd(root_.file("proj"));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(cwd.ok());
    return test::explainInProcess("npx", args);
  }

  tw::testing::TempDir root_;
  std::string savedSystemConfig_;
};

// npxPackageIndex gives the index of the package argument, or -1. Leading -y, --no and --yes=… are
// skipped, and "--" ends the options so the next argument is the package. --package or -c first
// gives -1, as do options with nothing after them. An empty string counts as a positional argument
// at 0. In "-y --no --yes=true cowsay --help" the answer is 3, and the later --help belongs to the
// package.
TEST_F(NpxTest, PackageIndex) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, -1},
      {{"cowsay"}, 0},
      {{"-y", "--no", "--yes=true", "cowsay", "--help"}, 3},
      {{"--", "cowsay"}, 1},
      {{"--"}, -1},
      {{"--package", "x", "y"}, -1},
      {{"-c", "echo"}, -1},
      {{"", "x"}, 0},
      {{"-y"}, -1},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(npxPackageIndex(args), want) << join(args, " ");
}

// npx routes only when a package index exists and nothing customizes it. A certificate bundle, a
// GitHub token, NODE_OPTIONS, an npm proxy, auth, password or token entry, GIT_CONFIG_COUNT or a
// custom registry keeps it native. npm_config names match regardless of case, and an empty auth or
// password value does not count. A routed run overrides only npm_config_registry.
TEST_F(NpxTest, ExplainedRouting) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool routed;
  };
  const Case cases[] = {
      {"package after -y", {"-y", "cowsay", "hello"}, {}, true},
      {"package after --", {"--", "cowsay"}, {}, true},
      {"bare npx", {}, {}, false},
      {"--package first", {"--package", "cowsay", "cowsay"}, {}, false},
      {"-c first", {"-c", "echo hi"}, {}, false},
      {"--version", {"--version"}, {}, false},
      {"certificate bundle", {"cowsay"}, {"SSL_CERT_FILE=/etc/ssl/certs/ca.pem"}, false},
      {"GitHub token", {"cowsay"}, {"GITHUB_TOKEN=t"}, false},
      {"NODE_OPTIONS", {"cowsay"}, {"NODE_OPTIONS=--max-old-space-size=100"}, false},
      {"npm proxy entry", {"cowsay"}, {"NPM_CONFIG_HTTPS_PROXY=http://127.0.0.1:3"}, false},
      {"npm auth entry", {"cowsay"}, {"npm_config__auth=x"}, false},
      {"empty npm auth entry", {"cowsay"}, {"npm_config__auth="}, true},
      {"npm password entry", {"cowsay"}, {"NPM_CONFIG__PASSWORD=c2VjcmV0"}, false},
      {"empty npm password entry", {"cowsay"}, {"npm_config__password="}, true},
      {"npm token entry", {"cowsay"}, {"npm_config_token=t"}, false},
      {"user Git config count", {"cowsay"}, {"GIT_CONFIG_COUNT=1"}, false},
      {"private registry", {"cowsay"}, {"npm_config_registry=https://npm.example.test/"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Explained got = explain(c.args, c.env);
    ASSERT_FALSE(got.err) << got.err.text();
    if (c.routed) {
      EXPECT_EQ(got.text("policy"), "accelerated_network");
      EXPECT_EQ(got.strings("stages"), (std::vector<std::string>{"service_health", "service_capabilities", "execute"}));
      EXPECT_EQ(got.environment(), (std::map<std::string, std::string>{
                                       {"npm_config_registry", "https://npm.tarnwick.internal:5443"}}));
      EXPECT_EQ(got.replacements().size(), 1u);
      EXPECT_TRUE(hasPrefix(got.note(), "Public npm package acquisition uses Tarnwick."));
    } else {
      EXPECT_EQ(got.text("policy"), "local_passthrough");
      EXPECT_TRUE(got.environment().empty());
      EXPECT_EQ(got.note(), npxNote);
    }
  }
}

// The default registry's credentials in an .npmrc keep npx native; an empty
// token does not count.
TEST_F(NpxTest, NpmrcCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"_authToken=abc\n", "local_passthrough"},
      {"//registry.npmjs.org/:_authToken=abc\n", "local_passthrough"},
      {"_authToken=\n", "accelerated_network"},
  };
  for (const auto& [npmrc, want] : cases) {
    test::writeTree(root_.path(), {{"proj/.npmrc", npmrc}});
    EXPECT_EQ(explain({"cowsay"}).text("policy"), want) << npmrc;
  }
}

TEST_F(NpxTest, CustomGitConfigurationFiles) {
  test::writeTree(root_.path(), {{"etc/gitconfig", "[credential \"https://example.test\"]\n\thelper = x\n"}});
  EXPECT_EQ(explain({"cowsay"}).text("policy"), "local_passthrough");
  test::writeTree(root_.path(), {{"etc/gitconfig", ""}, {"home/.config/git/config", "[include]\n\tpath = x\n"}});
  EXPECT_EQ(explain({"cowsay"}).text("policy"), "local_passthrough");
  test::writeTree(root_.path(), {{"home/.config/git/config", ""}, {"xdg/git/config", "[http]\n\tproxy = p\n"}});
  EXPECT_EQ(explain({"cowsay"}, {"XDG_CONFIG_HOME=" + root_.file("xdg")}).text("policy"), "local_passthrough");
  test::writeTree(root_.path(), {{"proj/.git/config", "[remote \"origin\"]\n\turl = x\n\textraHeader = y\n"}});
  EXPECT_EQ(explain({"cowsay"}).text("policy"), "local_passthrough");
  test::writeTree(root_.path(), {{"proj/.git/config", "[core]\n\tbare = false\n"}});
  EXPECT_EQ(explain({"cowsay"}).text("policy"), "accelerated_network");
}

TEST_F(NpxTest, SkillsRepository) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"skills", "add", "owner/repo"}, "owner/repo"},
      {{"-y", "skills@latest", "add", "https://github.com/owner/repo/tree/main/skills"}, "owner/repo"},
      {{"skills", "add", "https://github.com/owner/repo/"}, "owner/repo"},
      {{"skills", "add", "https://github.com/owner/repo.git"}, "owner/repo"},
      {{"skills", "add", "owner/repo.git"}, "owner/repo"},
      {{"skills", "add", "owner/.."}, ""},
      {{"skills", "add", "owner/."}, ""},
      {{"skills", "add", "git@github.com:owner/repo.git"}, ""},
      {{"skills", "add", "https://github.com:443/owner/repo"}, ""},
      {{"skills", "add", "https://user@github.com/owner/repo"}, ""},
      {{"skills", "add", "https://github.com/owner/repo?x=1"}, ""},
      {{"skills", "add", "https://github.com/owner/repo/blob/main/x"}, ""},
      {{"skills", "add", "https://github.com/owner"}, ""},
      {{"skills", "add", "https://gitlab.com/owner/repo"}, ""},
      {{"skills", "add"}, ""},
      {{"skills", "remove", "owner/repo"}, ""},
      {{"skillsx", "add", "owner/repo"}, ""},
      {{"--package", "skills", "skills", "add", "owner/repo"}, ""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(npxSkillsRepository(args), want) << join(args, " ");
}

// A GitHub skills source adds Git routing on top of npm. A tool_version stage comes first, and 18
// environment entries are set: 8 GIT_CONFIG keys, 8 values, GIT_CONFIG_COUNT and
// npm_config_registry.
TEST_F(NpxTest, SkillsAddGetsTheRepositoryRewrite) {
  test::Explained got = explain({"skills", "add", "https://github.com/owner/repo/tree/main/skills"});
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.text("policy"), "accelerated_network");
  EXPECT_EQ(got.strings("stages"),
            (std::vector<std::string>{"tool_version", "service_health", "service_capabilities", "execute"}));
  std::map<std::string, std::string> env = got.environment();
  EXPECT_EQ(env.size(), 18u);
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "8");
  // Entry 0 uses insteadOf so Git fetches this one repository's GitHub URL from the gateway.
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "url.https://gh.tarnwick.internal:5443/owner/repo.git.insteadOf");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_0"], "https://github.com/owner/repo.git");
  EXPECT_EQ(env["GIT_CONFIG_KEY_1"], "http.https://gh.tarnwick.internal:5443/.curloptResolve");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_6"], "!f() { echo quit=true; }; f");
  EXPECT_EQ(env["npm_config_registry"], "https://npm.tarnwick.internal:5443");
  auto pairs = got.replacements();
  // The second replacement is the repository rewrite.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"https://github.com/owner/repo.git",
                                                           "https://gh.tarnwick.internal:5443/owner/repo.git"}));

  // The gateway port resolver is stubbed to "5443" only for this build and restored before the
  // lambda returns.
  auto plan = [&] {
    test::ControlledEnvironment controlled({"PATH=/usr/bin:/bin", "HOME=" + root_.file("home")});
    test::WorkingDirectory cwd(root_.file("proj"));
    auto saved = resolveToolGatewayPort;
    resolveToolGatewayPort = []() -> Expected<std::string> { return std::string("5443"); };
    auto p = buildToolExecutionPlan("npx", {"skills", "add", "owner/repo"});
    resolveToolGatewayPort = saved;
    return p;
  }();
  ASSERT_TRUE(plan.ok());
  // The Git route capability is appended last, Git must be at least 2.37.0 and checked, and
  // GatewayURLs holds only the Git gateway.
  EXPECT_EQ(plan->RequiredCapabilities.back(), "route.git-github.v1");
  EXPECT_EQ(plan->MinimumVersion, "2.37.0");
  EXPECT_TRUE(plan->CheckVersion);
  EXPECT_EQ(plan->Command.GatewayURLs, std::vector<std::string>{"https://gh.tarnwick.internal:5443"});

  // An SSH source is npm routing only.
  got = explain({"skills", "add", "git@github.com:owner/repo.git"});
  // An SSH source yields no repository, so the plan has no GIT_CONFIG entries and no tool_version
  // stage.
  EXPECT_EQ(got.text("policy"), "accelerated_network");
  EXPECT_EQ(got.environment().count("GIT_CONFIG_COUNT"), 0u);
  EXPECT_EQ(got.strings("stages").front(), "service_health");
}

}  // namespace
}  // namespace tw
