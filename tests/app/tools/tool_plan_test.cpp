// The profile table, the execution plan and the explanation documents.
#include <gtest/gtest.h>

#include "app/core/cli_failure.h"
#include "app/frame/cli.h"
#include "app/tools/brew_local_routing.h"
#include "app/tools/tool_command.h"
#include "app/tools/tool_explain.h"
#include "app/tools/tool_gateway.h"
#include "app/tools/tool_plan.h"
#include "app/tools/tool_profiles.h"
#include "platform/format.h"
#include "platform/json.h"

namespace tw {
namespace {

// Captures cliOutput and answers the gateway port without reading the machine.
class ToolPlanTest : public ::testing::Test {
 protected:
  // Sends cliOutput to a buffer and replaces the port resolver with a counting lambda that returns
  // port_; TearDown restores both.
  void SetUp() override {
    savedOutput_ = cliOutput;
    savedPort_ = resolveToolGatewayPort;
    cliOutput = &out_;
    // The counter lets a test prove that a plan never asked for the port, as with git --version.
    resolveToolGatewayPort = [this]() -> Expected<std::string> {
      ++portLookups_;
      return port_;
    };
  }
  void TearDown() override {
    cliOutput = savedOutput_;
    resolveToolGatewayPort = savedPort_;
  }

  // Clears the buffer so the result holds only this call's output. A planning error fails the
  // test, but the output is still returned.
  std::string explain(const std::string& tool, const std::vector<std::string>& args, bool json) {
    out_.clear();
    Error err = explainToolCommand(tool, args, json);
    EXPECT_FALSE(err) << err.text();
    return out_.str();
  }

  // On a parse failure this returns a default json::Value, so the caller can go on and report its
  // own mismatches.
  json::Value explainJSON(const std::string& tool, const std::vector<std::string>& args) {
    auto doc = json::parse(explain(tool, args, true));
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? *doc : json::Value();
  }

  // Keys come back in the document's member order, so comparing them checks the key order as well.
  static std::vector<std::string> keys(const json::Value& doc) {
    std::vector<std::string> out;
    for (const auto& [key, value] : doc.members()) out.push_back(key);
    return out;
  }

  // A missing key (null pointer) gives an empty vector instead of a crash.
  static std::vector<std::string> strings(const json::Value* list) {
    std::vector<std::string> out;
    if (!list) return out;
    for (const json::Value& v : list->items()) out.push_back(v.asString());
    return out;
  }

  BufferWriter out_;
  Writer* savedOutput_ = nullptr;
  std::function<Expected<std::string>()> savedPort_;
  // Tests change this before explaining to see the port carried into every generated URL.
  std::string port_ = "5443";
  int portLookups_ = 0;
};

// The npm install document: the registry variable and the replacement target both take the port, a
// "<path>" placeholder is carried from source to target, next_command is the command with "tw-cli"
// in front, and network commands have three stages.
TEST_F(ToolPlanTest, NpmInstallDocument) {
  EXPECT_EQ(explain("npm", {"install", "lodash"}, true), R"({
  "schema_version": 1,
  "command": [
    "npm",
    "install",
    "lodash"
  ],
  "service_requirement": "network_operations",
  "environment": {
    "npm_config_registry": "https://npm.tarnwick.internal:5443"
  },
  "url_replacements": [
    {
      "source": "https://registry.npmjs.org/<path>",
      "target": "https://npm.tarnwick.internal:5443/<path>"
    }
  ],
  "integrity_verification": "tool_default",
  "next_action": "tw-cli npm install lodash",
  "next_command": [
    "tw-cli",
    "npm",
    "install",
    "lodash"
  ],
  "policy": "accelerated_network",
  "stages": [
    "service_health",
    "service_capabilities",
    "execute"
  ]
}
)");
  // The text form has one line per field and leaves out policy, stages and the integrity line; the
  // mise test shows the SHA-256 line that is added when integrity is preserved.
  EXPECT_EQ(explain("npm", {"install", "lodash"}, false),
            "command: npm install lodash\n"
            "service: required for network operations\n"
            "environment: npm_config_registry=https://npm.tarnwick.internal:5443\n"
            "URL: https://registry.npmjs.org/<path> -> https://npm.tarnwick.internal:5443/<path>\n"
            "next: tw-cli npm install lodash\n");
}

// git --version runs locally: the requirement is "never", the environment is empty,
// url_replacements is null rather than an empty array, and the only stage is execute.
TEST_F(ToolPlanTest, GitVersionIsLocalWithoutConfiguration) {
  EXPECT_EQ(explain("git", {"--version"}, true), R"({
  "schema_version": 1,
  "command": [
    "git",
    "--version"
  ],
  "service_requirement": "never",
  "environment": {},
  "url_replacements": null,
  "integrity_verification": "tool_default",
  "next_action": "tw-cli git --version",
  "next_command": [
    "tw-cli",
    "git",
    "--version"
  ],
  "policy": "local_passthrough",
  "stages": [
    "execute"
  ]
}
)");
  EXPECT_EQ(explain("git", {"--version"}, false),
            "command: git --version\nservice: not required\nnext: tw-cli git --version\n");
  // No port lookup happened, so a local git plan never resolves the gateway port.
  EXPECT_EQ(portLookups_, 0);
}

TEST_F(ToolPlanTest, RoutedRowsAndTheirOverrides) {
  // A port other than the default shows that each environment value and each replacement is built
  // from the resolved port.
  port_ = "6443";
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string policy;
    std::vector<std::string> stages;
    std::map<std::string, std::string> environment;
    size_t replacements;
  };
  const std::vector<std::string> network = {"service_health", "service_capabilities", "execute"};
  // The rows with a version gate (brew, mise) add tool_version in front of the network stages.
  const std::vector<std::string> gated = {"tool_version", "service_health", "service_capabilities", "execute"};
  // Local commands of rows that configure them (go version, bare npm, mise settings) keep the same
  // environment and replacement count as network commands; only the policy and stages differ.
  // brew's bottle domain is not a gateway URL, and brew has 2 replacements while mise has 7.
  const Case cases[] = {
      {"pip", {"install", "requests"}, "accelerated_network", network,
       {{"PIP_INDEX_URL", "https://pypi.tarnwick.internal:6443/simple/"}}, 1},
      {"uv", {"pip", "install", "x"}, "accelerated_network", network,
       {{"UV_DEFAULT_INDEX", "https://pypi.tarnwick.internal:6443/simple/"}}, 1},
      {"go", {"build", "./..."}, "accelerated_network", network,
       {{"GOPROXY", "https://goproxy.tarnwick.internal:6443,direct"}}, 1},
      // Rows that configure local commands too: offline runs see the same sources.
      {"go", {"version"}, "local_passthrough", {"execute"},
       {{"GOPROXY", "https://goproxy.tarnwick.internal:6443,direct"}}, 1},
      {"npm", {}, "local_passthrough", {"execute"},
       {{"npm_config_registry", "https://npm.tarnwick.internal:6443"}}, 1},
      {"brew", {"install", "wget"}, "accelerated_network", gated,
       {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal:6443"},
        {"HOMEBREW_ARTIFACT_DOMAIN", "https://brew-bottles.tarnwick.internal:6443"},
        {"HOMEBREW_BOTTLE_DOMAIN", "https://ghcr.io/v2/homebrew/core"}},
       2},
      {"mise", {"install", "node"}, "accelerated_network", gated,
       {{"MISE_GO_DOWNLOAD_MIRROR", "https://go-sdk.tarnwick.internal:6443"},
        {"MISE_URL_REPLACEMENTS", miseURLReplacementsForPort("6443")}},
       7},
      {"mise", {"settings"}, "local_passthrough", {"execute"},
       {{"MISE_GO_DOWNLOAD_MIRROR", "https://go-sdk.tarnwick.internal:6443"},
        {"MISE_URL_REPLACEMENTS", miseURLReplacementsForPort("6443")}},
       7},
  };
  for (const Case& c : cases) {
    auto plan = buildToolExecutionPlan(c.tool, c.args);
    ASSERT_TRUE(plan.ok()) << c.tool;
    EXPECT_EQ(plan->Policy, c.policy) << c.tool;
    // The service requirement follows from the policy: "network_operations" for
    // accelerated_network, "never" otherwise.
    EXPECT_EQ(plan->ServiceRequirement, c.policy == "accelerated_network" ? "network_operations" : "never");
    EXPECT_EQ(plan->Stages, c.stages) << c.tool;
    EXPECT_EQ(plan->Command.Environment, c.environment) << c.tool;
    // url_replacements is present for each of these rows, even for local commands, unlike git
    // --version where it is null.
    ASSERT_TRUE(plan->URLReplacements.has_value()) << c.tool;
    EXPECT_EQ(plan->URLReplacements->size(), c.replacements) << c.tool;
    EXPECT_TRUE(plan->Notes.empty()) << c.tool;
    // The arguments pass through unchanged, and the tool word is not among them.
    EXPECT_EQ(plan->Command.Args, c.args);
  }
}

// mise's document has the same key order as npm's; "sha256_preserved" is the integrity value of
// mise only, as the profile table test requires.
TEST_F(ToolPlanTest, MiseDocumentAndText) {
  json::Value doc = explainJSON("mise", {"install", "node"});
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"schema_version", "command", "service_requirement", "environment",
                                                 "url_replacements", "integrity_verification", "next_action",
                                                 "next_command", "policy", "stages"}));
  EXPECT_EQ(doc.find("integrity_verification")->asString(), "sha256_preserved");
  EXPECT_EQ(strings(doc.find("stages")),
            (std::vector<std::string>{"tool_version", "service_health", "service_capabilities", "execute"}));
  const json::Value* pairs = doc.find("url_replacements");
  // Seven pairs: the one at index 1 uses a "<tail>" placeholder, and the sigstore source at index
  // 6 has no placeholder at all.
  ASSERT_EQ(pairs->size(), 7u);
  EXPECT_EQ(pairs->items()[1].find("source")->asString(),
            "https://unofficial-builds.nodejs.org/download/release/<tail>");
  EXPECT_EQ(pairs->items()[1].find("target")->asString(), "https://node-unofficial.tarnwick.internal:5443/<tail>");
  EXPECT_EQ(pairs->items()[6].find("source")->asString(), "https://tuf-repo-cdn.sigstore.dev");

  std::string text = explain("mise", {"install", "node"}, false);
  // MISE_URL_REPLACEMENTS is printed verbatim, and its value keeps two backslashes before each
  // dot, as the escaped C++ literal here shows.
  EXPECT_NE(text.find("environment: MISE_GO_DOWNLOAD_MIRROR=https://go-sdk.tarnwick.internal:5443\n"
                      "environment: MISE_URL_REPLACEMENTS={\"regex:^https://nodejs\\\\.org/dist/(.+)$\""),
            std::string::npos)
      << text;
  size_t urlLines = 0;
  // Starts the next search one past the last match so that a match is not counted twice; the
  // leading newline restricts matches to whole lines.
  for (size_t at = text.find("\nURL: "); at != std::string::npos; at = text.find("\nURL: ", at + 1)) ++urlLines;
  EXPECT_EQ(urlLines, 7u);
  // The SHA-256 line comes directly before the next line.
  EXPECT_NE(text.find("\nSHA-256 verification: preserved\nnext: tw-cli mise install node\n"), std::string::npos);
}

TEST_F(ToolPlanTest, BrewAndPipDocuments) {
  json::Value brew = explainJSON("brew", {"install", "wget"});
  EXPECT_EQ(brew.find("policy")->asString(), "accelerated_network");
  EXPECT_EQ(strings(brew.find("stages")).front(), "tool_version");
  EXPECT_EQ(keys(*brew.find("environment")),
            (std::vector<std::string>{"HOMEBREW_API_DOMAIN", "HOMEBREW_ARTIFACT_DOMAIN", "HOMEBREW_BOTTLE_DOMAIN"}));
  EXPECT_EQ(brew.find("url_replacements")->items()[1].find("target")->asString(),
            "https://brew-bottles.tarnwick.internal:5443/v2/homebrew/core/<path>");
  // A plan without notes has no "notes" key at all.
  EXPECT_EQ(brew.find("notes"), nullptr);

  // An argument containing a space is single-quoted in the text command and next lines, while the
  // JSON next_command keeps it as one unquoted element. pip's URL line describes its source in
  // words instead of a URL.
  EXPECT_EQ(explain("pip", {"install", "my package"}, false),
            "command: pip install 'my package'\n"
            "service: required for network operations\n"
            "environment: PIP_INDEX_URL=https://pypi.tarnwick.internal:5443/simple/\n"
            "URL: Python package index requests -> https://pypi.tarnwick.internal:5443/simple/<path>\n"
            "next: tw-cli pip install 'my package'\n");
  json::Value pip = explainJSON("pip", {"install", "my package"});
  EXPECT_EQ(strings(pip.find("next_command")), (std::vector<std::string>{"tw-cli", "pip", "install", "my package"}));
}

// Unknown words, including upper-case forms of known tools, give a plain error that quotes the
// word and carries no cliFailure, unlike the port failure below.
TEST_F(ToolPlanTest, UnknownWordsAndPortFailures) {
  for (const char* word : {"Git", "NPM", "docker"}) {
    auto plan = buildToolExecutionPlan(word, {"install"});
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().text(), std::string("unsupported accelerated tool \"") + word + "\"");
    EXPECT_EQ(findError<cliFailure>(plan.error()), nullptr);
  }

  // %w wraps the cause, so the failure message ends with "bad json".
  resolveToolGatewayPort = []() -> Expected<std::string> {
    return errorf("cannot resolve Tarnwick gateway port: %w", newError("bad json"));
  };
  // A row that configures local commands hits the failure even for --version.
  out_.clear();
  // npm --version is local, but npm configures local commands too, so planning needs the port and
  // fails. The result is a cliFailure coded SERVICE_CONFIGURATION_ERROR with an action and no
  // command.
  Error err = explainToolCommand("npm", {"--version"}, true);
  auto* failure = findError<cliFailure>(err);
  ASSERT_NE(failure, nullptr) << err.text();
  EXPECT_EQ(failure->Code, "SERVICE_CONFIGURATION_ERROR");
  EXPECT_EQ(failure->Message, "cannot resolve Tarnwick gateway port: bad json");
  EXPECT_EQ(failure->NextAction, "inspect the installed Tarnwick configuration and retry");
  EXPECT_TRUE(failure->NextCommand.empty());
  // Nothing is written before the planning failure.
  EXPECT_EQ(out_.str(), "");
  // git skips local configuration, so its version request needs no port.
  EXPECT_TRUE(buildToolExecutionPlan("git", {"--version"}).ok());
}

// The table has 21 rows. Every row requires at least one capability, and every row with a minimum
// version must also have a CheckVersion function.
TEST(ToolProfiles, Table) {
  const auto& rows = toolProfiles();
  EXPECT_EQ(rows.size(), 21u);
  for (const auto& [word, row] : rows) {
    EXPECT_EQ(row.IntegrityVerification, word == "mise" ? "sha256_preserved" : "tool_default") << word;
    EXPECT_FALSE(row.RequiredCapabilities.empty()) << word;
    if (!row.MinimumVersion.empty()) {
      EXPECT_TRUE(row.CheckVersion) << word;
    }
  }
  EXPECT_EQ(findToolProfile("docker"), nullptr);
  EXPECT_EQ(findToolProfile("gradle")->Executable, "gradle");
  EXPECT_EQ(findToolProfile("mise")->MinimumVersion, "2026.4.23");
  // The bottle domain is the same for every port.
  EXPECT_EQ(findToolProfile("brew")->Environment("1").at("HOMEBREW_BOTTLE_DOMAIN"),
            findToolProfile("brew")->Environment("2").at("HOMEBREW_BOTTLE_DOMAIN"));
}

// The default rule treats no arguments, or a lone help or version word or flag, as local.
// Upper-case "-V" and "install --help" still need the gateway. mise treats settings and --version
// as local and install as a network command. A word without a profile still answers true for an
// ordinary argument.
TEST(ToolGatewayRules, DefaultRuleAndMiseRule) {
  const std::pair<std::vector<std::string>, bool> defaults[] = {
      {{}, false},          {{"-h"}, false},          {{"-v"}, false},        {{"help"}, false},
      {{"--help"}, false},  {{"version"}, false},     {{"--version"}, false}, {{"install"}, true},
      {{"-V"}, true},       {{"install", "--help"}, true},
  };
  for (const auto& [args, want] : defaults) EXPECT_EQ(defaultToolNeedsGateway(args), want);
  EXPECT_FALSE(miseCommandNeedsGateway({}));
  EXPECT_FALSE(miseCommandNeedsGateway({"settings", "set"}));
  EXPECT_FALSE(miseCommandNeedsGateway({"--version"}));
  EXPECT_TRUE(miseCommandNeedsGateway({"install", "node"}));
  EXPECT_TRUE(toolCommandNeedsGatewayForTool("not-a-tool", {"x"}));
}

// The value is one JSON object whose seven keys are "regex:" patterns, mapped to gateway URLs with
// "$1", in a fixed order that matches the seven replacement pairs in the plan.
TEST(MiseURLReplacements, ExactText) {
  EXPECT_EQ(miseURLReplacementsForPort("5443"),
            R"({"regex:^https://nodejs\\.org/dist/(.+)$":"https://nodejs.tarnwick.internal:5443/dist/$1",)"
            R"("regex:^https://unofficial-builds\\.nodejs\\.org/download/release/(.+)$":)"
            R"("https://node-unofficial.tarnwick.internal:5443/$1",)"
            R"("regex:^https://github\\.com/(.+/.+/releases/download/.+)$":)"
            R"("https://github-release.tarnwick.internal:5443/$1",)"
            R"("regex:^https://mise-versions\\.jdx\\.dev/tools/(.+)$":)"
            R"("https://mise-versions.tarnwick.internal:5443/tools/$1",)"
            R"("regex:^https://mise-versions\\.jdx\\.dev/data/(.+)$":)"
            R"("https://mise-versions.tarnwick.internal:5443/data/$1",)"
            R"("regex:^https://api\\.github\\.com(?:/(.*))?$":"https://github-api.tarnwick.internal:5443/$1",)"
            R"("regex:^https://tuf-repo-cdn\\.sigstore\\.dev(?:/(.*))?$":)"
            R"("https://sigstore-tuf.tarnwick.internal:5443/$1"})");
  // It is valid JSON whose keys hold single backslashes.
  auto doc = json::parse(miseURLReplacementsForPort("5443"));
  ASSERT_TRUE(doc.ok());
  // JSON escaping turns the two backslashes of the text into one in the parsed key, and members()
  // keeps the text's order, so front() is the nodejs entry.
  EXPECT_EQ(doc->members().front().first, "regex:^https://nodejs\\.org/dist/(.+)$");
}

// Replaces a version reader for one test.
template <class Hook>
class HookOverride {
 public:
  // Saves the current hook before assigning the new one, and the destructor writes the saved copy
  // back. The hook is held by reference, so it must outlive the override.
  HookOverride(Hook& hook, Hook value) : hook_(hook), saved_(hook) { hook_ = std::move(value); }
  ~HookOverride() { hook_ = saved_; }

 private:
  Hook& hook_;
  Hook saved_;
};

using versionReader = std::function<Expected<std::string>(const Context&)>;

// The mise version may have leading spaces and a "mise " or "v" in front, and anything may follow
// after a space. A "-beta" suffix is refused even at the minimum, and "x2026.4.23" and "v123.4.5"
// are reported as undeterminable. The error quotes the output without its trailing newline.
TEST(VersionGates, Mise) {
  const std::pair<std::string, std::string> cases[] = {
      {"2026.4.23 linux-x64 (2026-04-23)\n", ""},
      {"mise 2026.5.0\n", ""},
      {"  v2027.1.1 macos-arm64", ""},
      {"2026.4.22 linux-x64", "mise 2026.4.22 is unsupported; tw-cli mise requires >= 2026.4.23 for automatic Node "
                              "musl routing; upgrade mise before retrying"},
      {"mise 2026.4.23-beta linux", "mise 2026.4.23-beta is unsupported; tw-cli mise requires >= 2026.4.23 for "
                                    "automatic Node musl routing; upgrade mise before retrying"},
      {"v123.4.5\n", "cannot determine mise version from \"v123.4.5\""},
      {"x2026.4.23", "cannot determine mise version from \"x2026.4.23\""},
  };
  for (const auto& [output, want] : cases) {
    // Structured bindings cannot be captured directly under C++17, so the init-capture copies the
    // text into the lambda.
    HookOverride<versionReader> reader(readMiseVersionOutput,
                                       [output = output](const Context&) -> Expected<std::string> { return output; });
    // An empty error text means the version was accepted.
    EXPECT_EQ(ensureSupportedMiseVersion(Context::background()).text(), want) << output;
  }
  HookOverride<versionReader> failing(readMiseVersionOutput, [](const Context&) -> Expected<std::string> {
    return newError("exec: \"mise\": executable file not found in $PATH");
  });
  // Through the profile's CheckVersion, a reader failure is wrapped as "cannot determine mise
  // version: " followed by the cause.
  Error err = findToolProfile("mise")->CheckVersion(Context::background());
  EXPECT_EQ(err.text(), "cannot determine mise version: exec: \"mise\": executable file not found in $PATH");
}

// brew accepts a "Homebrew X.Y.Z" line anywhere in the output, after a warning line and with a
// suffix such as "-12-gabc". A line starting with anything else is undeterminable, and the message
// quotes the trimmed text. A major number too large for 64 bits counts as too old, not as
// undeterminable.
TEST(VersionGates, Brew) {
  const std::pair<std::string, std::string> cases[] = {
      {"Homebrew 5.0.0\n", ""},
      {"Homebrew 5.0.0-12-gabc\n", ""},
      {"Warning: something\nHomebrew 6.1.2\nHomebrew/homebrew-core (git revision 1)\n", ""},
      {"Homebrew 4.9.9\n",
       "tw-cli brew requires >= 5.0.0 for process-local curl routing; upgrade Homebrew before retrying"},
      {" brew 5.0.0\n", "cannot determine Homebrew version from \"brew 5.0.0\""},
      // Only a major number that does not fit 64 bits fails to convert.
      {"Homebrew 0000000000012.0.0\n", ""},
      {"Homebrew 12345678901.0.0\n", ""},
      {"Homebrew 99999999999999999999.0.0\n",
       "tw-cli brew requires >= 5.0.0 for process-local curl routing; upgrade Homebrew before retrying"},
  };
  for (const auto& [output, want] : cases) {
    HookOverride<versionReader> reader(readBrewVersionOutput,
                                       [output = output](const Context&) -> Expected<std::string> { return output; });
    EXPECT_EQ(ensureSupportedBrewVersion(Context::background()).text(), want) << output;
  }
}

// Base entries whose key is overridden are dropped, and the rest keep their order, including "C",
// which has no "=". The overrides follow, sorted by key. Key matching is case-sensitive, so "a=1"
// stays next to "A=x".
TEST(MergeToolEnvironment, OverridesFollowSorted) {
  EXPECT_EQ(mergeToolEnvironment({"A=1", "B=2", "C"}, {{"B", "3"}, {"A", "0"}}),
            (std::vector<std::string>{"C", "A=0", "B=3"}));
  EXPECT_EQ(mergeToolEnvironment({"PATH=/bin", "a=1"}, {{"A", "x"}}),
            (std::vector<std::string>{"PATH=/bin", "a=1", "A=x"}));
}

}  // namespace
}  // namespace tw
