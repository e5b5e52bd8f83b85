// The .NET and conda adapters: which commands route (explained in process,
// in a controlled environment and project tree), what a routed command gets,
// and the configuration document checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app/tools/adapters/conda_command.h"
#include "app/tools/adapters/dotnet_command.h"
#include "app/tools/tool_plan.h"
#include "platform/strings.h"
#include "app/tools/tool_adapter_test_support.h"

namespace tw {
namespace {

// One case's world: HOME at root/home, the project at root/home/src/app (the
// working directory), the machine configuration roots inside root/machine.
class AdapterSandbox {
 public:
  // The constructor saves both global machine configuration roots before pointing them into the
  // sandbox, and the destructor puts them back. The project directory is created even when no case
  // file lies under it, because the working directory is moved there at the end and `ok()` must
  // hold.
  AdapterSandbox(const std::map<std::string, std::string>& files, const std::vector<std::string>& extraEnv,
                 const std::vector<std::string>& pathDirs = {})
      : savedDotnetRoot_(dotnetMachineConfigurationRoot), savedCondaRoots_(condaMachineConfigurationRoots) {
    dotnetMachineConfigurationRoot = root_.file("machine/NuGet/Config");
    condaMachineConfigurationRoots = {root_.file("machine/conda")};
    EXPECT_FALSE(fs::mkdirAll(project()));
    test::writeTree(root_.path(), files);
    // Each entry in pathDirs is put in front of the path built so far, so later entries end up
    // searched first. For example, {"a", "b"} gives root/b:root/a:/usr/bin:/bin.
    std::string path = "/usr/bin:/bin";
    for (const std::string& dir : pathDirs) path = root_.file(dir) + ":" + path;
    // Only these three variables plus the case's extras are listed. Proxy, source or credential
    // variables reach the adapter only when a case adds them.
    std::vector<std::string> env = {"PATH=" + path, "HOME=" + root_.file("home"), "TMPDIR=" + root_.path()};
    // "${root}" in a value stands for the sandbox root.
    for (const std::string& e : extraEnv) env.push_back(replaceAll(e, "${root}", root_.path()));
    // The environment is installed only after the files are written, so the tree is complete
    // before anything runs under the controlled variables.
    environment_ = std::make_unique<test::ControlledEnvironment>(env);
    cwd_ = std::make_unique<test::WorkingDirectory>(project());
    EXPECT_TRUE(cwd_->ok());
  }
  // Teardown runs in the reverse order of setup. The working directory leaves the sandbox first,
  // then the environment is dropped, then the global roots are restored.
  ~AdapterSandbox() {
    cwd_.reset();
    environment_.reset();
    dotnetMachineConfigurationRoot = savedDotnetRoot_;
    condaMachineConfigurationRoots = savedCondaRoots_;
  }

  // This is also the working directory of every case, so relative arguments such as "App.csproj"
  // or "env.yml" resolve here.
  std::string project() const { return root_.file("home/src/app"); }
  // Maps a name relative to the sandbox root to its absolute path. Tests use it to create pipes,
  // links and files after construction.
  std::string path(const std::string& name) const { return root_.file(name); }

 private:
  // Declared first, so it is destroyed last, after cwd_ and environment_ have been released and
  // the process no longer sits inside it.
  tw::testing::TempDir root_;
  std::string savedDotnetRoot_;
  std::vector<std::string> savedCondaRoots_;
  std::unique_ptr<test::ControlledEnvironment> environment_;
  std::unique_ptr<test::WorkingDirectory> cwd_;
};

// One table row shared by both adapters' routing tests. routed picks between the accelerated
// network expectations and the local passthrough ones.
struct RoutingCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;  // below the sandbox root
  // Each entry has the form NAME=value. A value may contain ${root}, which the sandbox replaces
  // with its own path.
  std::vector<std::string> env;
  bool routed;
};

const std::string nugetIndex = "https://nuget.tarnwick.internal:5443/v3/index.json";

// The sources text goes inside packageSources and must carry its own indentation and newlines.
// extra goes after packageSources but still inside configuration. nugetConfig("") yields an empty
// packageSources element.
std::string nugetConfig(const std::string& sources, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <packageSources>\n" + sources +
         "  </packageSources>\n" + extra + "</configuration>\n";
}
// A single v3 source entry with protocolVersion 3. The cases append other entries or sections to
// it to make a configuration private.
const std::string publicFeed =
    "    <add key=\"nuget.org\" value=\"https://api.nuget.org/v3/index.json\" protocolVersion=\"3\" />\n";

// Each case gets a fresh sandbox, so files and variables from one case never reach the next. Both
// branches share the note prefix and an empty environment.
TEST(DotnetAdapter, ExplainedRouting) {
  // Relative to the sandbox root, so it lies under HOME.
  const std::string userConfig = "home/.nuget/NuGet/NuGet.Config";
  // Note the contrasts in this table. An empty RestoreSources or HTTPS_PROXY still routes, but an
  // empty credentials variable does not. A globalPackagesFolder setting routes, but a proxy
  // setting does not. A stray .config file routes inside the project but not in a user root.
  const RoutingCase cases[] = {
      {"plain restore", {"restore"}, {}, {}, true},
      {"dotnet build", {"build"}, {}, {}, false},
      {"capitalised word", {"Restore"}, {}, {}, false},
      {"project in the current directory", {"restore", "App.csproj"}, {{"home/src/app/App.csproj", "<Project/>"}}, {},
       true},
      {"project elsewhere", {"restore", "../App/App.csproj"}, {{"home/src/App/App.csproj", "<Project/>"}}, {}, false},
      {"solution", {"restore", "App.sln"}, {}, {}, false},
      {"property", {"restore", "-p:X=1"}, {}, {}, false},
      {"configuration file", {"restore", "--configfile", "n.config"}, {}, {}, false},
      {"source", {"restore", "-s", "https://api.nuget.org/v3/index.json"}, {}, {}, false},
      {"response file", {"restore", "@args.rsp"}, {}, {}, false},
      {"help", {"restore", "--HELP"}, {}, {}, false},
      {"restore sources variable", {"restore"}, {}, {"RestoreSources=https://x"}, false},
      {"restore sources in other letters", {"restore"}, {}, {"RESTORESOURCES=https://x"}, false},
      {"empty restore sources variable", {"restore"}, {}, {"RestoreSources="}, true},
      {"proxy", {"restore"}, {}, {"https_proxy=http://127.0.0.1:9"}, false},
      {"empty proxy", {"restore"}, {}, {"HTTPS_PROXY="}, true},
      {"source credentials, even empty", {"restore"}, {}, {"NuGetPackageSourceCredentials_feed="}, false},
      {"credential provider", {"restore"}, {}, {"NUGET_CREDENTIALPROVIDERS_PATH=/x"}, false},
      {"public user configuration", {"restore"}, {{userConfig, nugetConfig("    <clear />\n" + publicFeed)}}, {},
       true},
      {"public configuration with a byte order mark",
       {"restore"},
       {{userConfig, "\xEF\xBB\xBF" + nugetConfig(publicFeed)}},
       {},
       true},
      {"second feed",
       {"restore"},
       {{userConfig, nugetConfig(publicFeed + "    <add key=\"corp\" value=\"https://nuget.example/v3/index.json\" />\n")}},
       {},
       false},
      {"source credentials section",
       {"restore"},
       {{userConfig,
         nugetConfig(publicFeed,
                     "  <packageSourceCredentials><corp><add key=\"Username\" value=\"u\" /></corp>"
                     "</packageSourceCredentials>\n")}},
       {},
       false},
      {"feed cleared again",
       {"restore"},
       {{userConfig, nugetConfig(publicFeed + "    <clear />\n")}},
       {},
       false},
      {"proxy setting",
       {"restore"},
       {{userConfig, nugetConfig(publicFeed, "  <config><add key=\"http_proxy\" value=\"http://p\" /></config>\n")}},
       {},
       false},
      {"packages folder setting",
       {"restore"},
       {{userConfig,
         nugetConfig(publicFeed, "  <config><add key=\"globalPackagesFolder\" value=\"/p\" /></config>\n")}},
       {},
       true},
      {"any .config file in a user root", {"restore"}, {{"home/.nuget/NuGet/company.config", "<x/>"}}, {}, false},
      {"machine root", {"restore"}, {{"machine/NuGet/Config/nuget.config", "<x/>"}}, {}, false},
      {"XDG root", {"restore"}, {{"xdg/NuGet/config/a.config", "<x/>"}}, {"XDG_CONFIG_HOME=${root}/xdg"}, false},
      {"other .config file in the project", {"restore"}, {{"home/src/app/company.config", "<x/>"}}, {}, true},
      {"private nuget.config in a parent", {"restore"}, {{"home/src/NuGet.CONFIG", nugetConfig("")}}, {}, false},
      {"installed plugin", {"restore"}, {{"home/.nuget/plugins/netcore/p/p.dll", ""}}, {}, false},
      {"Directory.Build.props with restore sources in a parent",
       {"restore"},
       {{"home/Directory.Build.props", "<Project><PropertyGroup><restoreSOURCES>x</restoreSOURCES>"}},
       {},
       false},
      {"Directory.Build.props with other properties",
       {"restore"},
       {{"home/Directory.Build.props", "<Project><PropertyGroup><LangVersion>latest</LangVersion>"}},
       {},
       true},
      {"project file that imports", {"restore"}, {{"home/src/app/App.fsproj", "<Project><Import Project=\"x\"/>"}}, {},
       false},
  };
  for (const RoutingCase& c : cases) {
    // Labels any failure with the case name, since all rows run in one test.
    SCOPED_TRACE(c.name);
    AdapterSandbox sandbox(c.files, c.env);
    test::Explained got = test::explainInProcess("dotnet", c.args);
    ASSERT_FALSE(got.err) << got.err.text();
    // The note text is checked by prefix only, in both the routed and the passthrough branch.
    EXPECT_EQ(got.note().substr(0, 20), "Only public NuGet v3");
    if (c.routed) {
      EXPECT_EQ(got.text("policy"), "accelerated_network");
      EXPECT_EQ(got.strings("stages"),
                (std::vector<std::string>{"service_health", "service_capabilities", "execute"}));
      // Routed explanations list two rewrites, one for metadata and one for flat-container files,
      // each with a placeholder path.
      EXPECT_EQ(got.replacements(),
                (std::vector<std::pair<std::string, std::string>>{
                    {"Public NuGet v3 metadata", "https://nuget.tarnwick.internal:5443/<path>"},
                    {"Public NuGet flat-container files",
                     "https://nuget-files.tarnwick.internal:5443/<package>/<version>/<file>"}}));
    } else {
      // Passthrough keeps only the execute stage and has no url_replacements entry at all. The
      // field is null rather than empty.
      EXPECT_EQ(got.text("policy"), "local_passthrough");
      EXPECT_EQ(got.strings("stages"), std::vector<std::string>{"execute"});
      EXPECT_TRUE(got.doc.find("url_replacements")->isNull());
    }
    // No case, routed or not, gets extra variables. A routed restore is redirected through its
    // arguments, as the next test shows.
    EXPECT_TRUE(got.environment().empty());
  }
}

TEST(DotnetAdapter, RoutedRestoreGetsTheServiceIndex) {
  // A file is written and then removed, which leaves home/.nuget/plugins as an existing but empty
  // directory. Unlike the "installed plugin" routing case, this must not block routing.
  AdapterSandbox sandbox({{"home/.nuget/plugins/.keep", ""}}, {});
  ASSERT_FALSE(fs::removeFile(sandbox.path("home/.nuget/plugins/.keep")));  // an empty plugins directory
  // The port resolver is stubbed only around the build call and restored before any assertion. A
  // failed ASSERT therefore cannot leave the stub in place for later tests.
  auto saved = resolveToolGatewayPort;
  resolveToolGatewayPort = []() -> Expected<std::string> { return std::string("7443"); };
  auto plan = buildToolExecutionPlan("dotnet", {"restore", "--no-cache"});
  resolveToolGatewayPort = saved;
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->Policy, "accelerated_network");
  // `--source` and the gateway index, with the stubbed port 7443, are inserted right after
  // "restore" and before the user's own arguments.
  EXPECT_EQ(plan->Command.Args, (std::vector<std::string>{"restore", "--source",
                                                          "https://nuget.tarnwick.internal:7443/v3/index.json",
                                                          "--no-cache"}));
  // There are two gateway URLs: the service index, and the root of the files host with a trailing
  // slash.
  EXPECT_EQ(plan->Command.GatewayURLs, (std::vector<std::string>{"https://nuget.tarnwick.internal:7443/v3/index.json",
                                                                 "https://nuget-files.tarnwick.internal:7443/"}));
  // This is false here, in contrast with an offline conda plan, which sets it.
  EXPECT_FALSE(plan->Command.LocalConfigurationOnly);
  EXPECT_TRUE(plan->Command.Environment.empty());
}

// A configuration path that is a pipe is not read (reading would wait for a
// writer): the command stays native at once.
TEST(DotnetAdapter, PipesAreNotRead) {
  // Nothing is written at setup; the pipes are created afterwards at the exact paths the adapters
  // inspect.
  AdapterSandbox sandbox({}, {});
  ASSERT_FALSE(fs::mkdirAll(sandbox.path("home/.nuget/NuGet")));
  // A FIFO at the user NuGet configuration path. Opening it for reading would block, so the test
  // would hang if the adapter read it.
  ASSERT_EQ(::mkfifo(sandbox.path("home/.nuget/NuGet/NuGet.Config").c_str(), 0600), 0);
  // The call must return false right away, without waiting on the pipe.
  EXPECT_FALSE(dotnetNeedsConfiguration({"restore"}));
  // The same check for conda, using a FIFO at the user .condarc.
  ASSERT_EQ(::mkfifo(sandbox.path("home/.condarc").c_str(), 0600), 0);
  EXPECT_FALSE(condaNeedsConfiguration({"install", "x"}));
}

// Checks dotnetPublicConfiguration directly on document text, without any sandbox. Each case name
// states the feature being accepted or refused.
TEST(DotnetAdapter, PublicConfigurationDocuments) {
  struct Case {
    std::string name;
    std::string xml;
    bool accepted;
  };
  // The accepted cases show what tolerance there is. Namespace prefixes, an upper-case scheme and
  // host, an explicit port 443, trailing slashes, comments, processing instructions and a
  // fallbackPackageFolders section all pass. Any extra attribute or other host, port, scheme,
  // query or user information fails.
  const Case cases[] = {
      {"public feed", nugetConfig(publicFeed), true},
      {"prefixed names, trailing slash, port 443",
       "<n:configuration xmlns:n=\"urn:x\"><n:packageSources><n:add n:key=\"a\" "
       "value=\"HTTPS://API.NUGET.ORG:443/v3/index.json//\"/></n:packageSources></n:configuration>",
       true},
      {"no feed", "<configuration><packageRestore><add key=\"enabled\" value=\"True\"/></packageRestore></configuration>",
       false},
      {"protocol version 2",
       nugetConfig("<add key=\"a\" value=\"https://api.nuget.org/v3/index.json\" protocolVersion=\"2\"/>"), false},
      {"extra attribute",
       nugetConfig("<add key=\"a\" value=\"https://api.nuget.org/v3/index.json\" allowInsecureConnections=\"true\"/>"),
       false},
      {"query", nugetConfig("<add key=\"a\" value=\"https://api.nuget.org/v3/index.json?x=1\"/>"), false},
      {"user information", nugetConfig("<add key=\"a\" value=\"https://u@api.nuget.org/v3/index.json\"/>"), false},
      {"other port", nugetConfig("<add key=\"a\" value=\"https://api.nuget.org:8443/v3/index.json\"/>"), false},
      {"plain http", nugetConfig("<add key=\"a\" value=\"http://api.nuget.org/v3/index.json\"/>"), false},
      {"v2 feed", nugetConfig("<add key=\"a\" value=\"https://www.nuget.org/api/v2/\"/>"), false},
      {"fallback folders", nugetConfig(publicFeed, "<fallbackPackageFolders><clear/><add key=\"a\" value=\"/x\"/>"
                                                   "</fallbackPackageFolders>"),
       true},
      {"source mapping", nugetConfig(publicFeed, "<packageSourceMapping/>"), false},
      {"nested configuration", "<configuration><configuration/></configuration>", false},
      {"packageSources outside configuration", "<packageSources>" + publicFeed + "</packageSources>", false},
      {"malformed", "<configuration><packageSources>" + publicFeed + "</configuration>", false},
      {"comments and declarations ignored",
       "<?xml version=\"1.0\"?><!-- c --><configuration><?pi x?>" + std::string("<packageSources>") + publicFeed +
           "</packageSources></configuration>",
       true},
      {"over the size limit", nugetConfig(publicFeed, "<!--" + std::string(1048576, 'x') + "-->"), false},
  };
  // The case name is streamed with each failure, because these rows carry no SCOPED_TRACE.
  for (const Case& c : cases) {
    EXPECT_EQ(dotnetPublicConfiguration(c.xml), c.accepted) << c.name;
  }
}

TEST(CondaAdapter, PublicChannels) {
  // Accepted forms are a known name or name/label/<label>, where the label may contain letters,
  // digits, dots, underscores and hyphens.
  for (const char* channel : {"defaults", "conda-forge", "conda-forge/label/dev", "bioconda", "pytorch/label/a.b_c-1",
                              "nvidia"}) {
    EXPECT_TRUE(condaPublicChannel(channel)) << channel;
  }
  // The rejections show that matching is case sensitive and exact. An empty or trailing segment, a
  // segment other than "label", an extra segment, a '+' in a label, a label on "defaults", and an
  // unknown name all fail.
  for (const char* channel : {"", "Conda-Forge", "conda-forge/", "conda-forge/label/", "conda-forge/main/dev",
                              "conda-forge/label/dev/x", "conda-forge/label/a+b", "defaults/label/x", "private"}) {
    EXPECT_FALSE(condaPublicChannel(channel)) << channel;
  }
}

// This has the same structure as the .NET routing test. Conda, however, is redirected through the
// environment, so routed cases expect two variables.
TEST(CondaAdapter, ExplainedRouting) {
  // Placed in the project directory, which is the working directory, so `env create` with no
  // `--file` finds it.
  const std::string envFile = "home/src/app/environment.yml";
  // Uses only a public channel, including in the channel::package form, so it routes whenever the
  // command and configuration do.
  const std::string plainEnv = "name: demo\nchannels:\n  - conda-forge\ndependencies:\n  - numpy=1.26\n  - conda-forge::scipy\n";
  // The empty-variable rows differ by name. An empty HTTPS_PROXY routes, but an empty
  // CONDA_CHANNEL_ALIAS or CONDARC does not. An empty .condarc routes, while an empty .netrc does
  // not.
  const RoutingCase cases[] = {
      {"install", {"install", "numpy"}, {}, {}, true},
      {"channel arguments", {"install", "-c", "conda-forge", "-c", "conda-forge/label/dev", "--channel=bioconda", "x"},
       {}, {}, true},
      {"attached channel", {"install", "-cpytorch", "torch"}, {}, {}, true},
      {"public channel before ::", {"install", "conda-forge::numpy"}, {}, {}, true},
      {"private channel before ::", {"install", "corp::numpy"}, {}, {}, false},
      {"empty label", {"install", "-c", "conda-forge/label/", "x"}, {}, {}, false},
      {"not a label path", {"install", "-c", "conda-forge/main/dev", "x"}, {}, {}, false},
      {"letter case", {"install", "-c", "Conda-Forge", "x"}, {}, {}, false},
      {"channel without a value", {"install", "x", "-c"}, {}, {}, false},
      {"URL", {"install", "https://example.test/x.tar.bz2"}, {}, {}, false},
      {"help", {"install", "--help"}, {}, {}, false},
      {"clone", {"create", "--clone", "base"}, {}, {}, false},
      {"file outside an environment operation", {"create", "-f", "env.yml"}, {}, {}, false},
      {"list", {"list"}, {}, {}, false},
      {"env remove", {"env", "remove", "-n", "x"}, {}, {}, false},
      {"env create without environment.yml", {"env", "create"}, {}, {}, false},
      {"env create", {"env", "create"}, {{envFile, plainEnv}}, {}, true},
      {"env update with --file=", {"env", "update", "--file=other.yml"}, {{"home/src/app/other.yml", plainEnv}}, {},
       true},
      {"--file= naming no file", {"env", "create", "--file="}, {{envFile, plainEnv}}, {}, false},
      {"nested pip list",
       {"env", "create"},
       {{envFile, "name: demo\ndependencies:\n  - pip\n  - pip:\n      - requests\n"}},
       {},
       false},
      {"dependency with a URL", {"env", "create"}, {{envFile, "dependencies:\n  - https://x.test/p.tar.bz2\n"}}, {},
       false},
      {"public .condarc",
       {"install", "x"},
       {{"home/.condarc", "channels:\n  - defaults\nchannel_priority: strict\nauto_activate_base: false\n"}},
       {},
       true},
      {"ssl_verify", {"install", "x"}, {{"home/.condarc", "ssl_verify: false\n"}}, {}, false},
      {"proxy_servers", {"install", "x"}, {{"home/.condarc", "proxy_servers:\n  https: http://p\n"}}, {}, false},
      {"empty channel list", {"install", "x"}, {{"home/.condarc", "channels: []\n"}}, {}, false},
      {"private channel", {"install", "x"}, {{"home/.condarc", "channels:\n  - corp\n"}}, {}, false},
      {"machine condarc.d", {"install", "x"}, {{"machine/conda/condarc.d/any-name", "custom: 1\n"}}, {}, false},
      {"unparsable condarc", {"install", "x"}, {{"home/.config/conda/condarc", "channels: [\n"}}, {}, false},
      {"empty condarc", {"install", "x"}, {{"home/.conda/.condarc", ""}}, {}, true},
      {"token file", {"install", "x"}, {{"home/.conda/tokens/t", "secret"}}, {}, false},
      {"netrc", {"install", "x"}, {{"home/.netrc", ""}}, {}, false},
      {"empty CONDA_CHANNEL_ALIAS", {"install", "x"}, {}, {"CONDA_CHANNEL_ALIAS="}, false},
      {"empty CONDARC", {"install", "x"}, {}, {"CONDARC="}, false},
      {"empty HTTPS_PROXY", {"install", "x"}, {}, {"HTTPS_PROXY="}, true},
      {"lower-case proxy", {"install", "x"}, {}, {"https_proxy=http://127.0.0.1:9"}, false},
      {"token variable", {"install", "x"}, {}, {"CONDA_PKG_AUTH_KEY=k"}, false},
      {"machine certificate bundle", {"install", "x"}, {}, {"SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"}, false},
      {"machine requests bundle", {"install", "x"}, {}, {"REQUESTS_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt"},
       false},
      {"machine curl bundle", {"install", "x"}, {}, {"CURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt"}, false},
  };
  for (const RoutingCase& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterSandbox sandbox(c.files, c.env);
    test::Explained got = test::explainInProcess("conda", c.args);
    ASSERT_FALSE(got.err) << got.err.text();
    // Only the first 27 characters of the note are compared, in both branches.
    EXPECT_EQ(got.note().substr(0, 27), "Public defaults and allowli");
    if (c.routed) {
      EXPECT_EQ(got.text("policy"), "accelerated_network");
      EXPECT_EQ(got.strings("stages"),
                (std::vector<std::string>{"service_health", "service_capabilities", "execute"}));
      // Both variables carry the same port as the replacements. The three defaults channels are
      // joined with commas and no spaces.
      EXPECT_EQ(got.environment(),
                (std::map<std::string, std::string>{
                    {"CONDA_CHANNEL_ALIAS", "https://conda-community.tarnwick.internal:5443"},
                    {"CONDA_DEFAULT_CHANNELS",
                     "https://conda.tarnwick.internal:5443/pkgs/main,https://conda.tarnwick.internal:5443/pkgs/r,"
                     "https://conda.tarnwick.internal:5443/pkgs/msys2"}}));
      EXPECT_EQ(got.replacements(),
                (std::vector<std::pair<std::string, std::string>>{
                    {"Public defaults channels", "https://conda.tarnwick.internal:5443/pkgs/<channel>/<platform>/<file>"},
                    {"Public named channels",
                     "https://conda-community.tarnwick.internal:5443/<channel>/<platform>/<file>"}}));
    } else {
      // Passthrough gets neither variables nor replacements, unlike the offline case in the next
      // test.
      EXPECT_EQ(got.text("policy"), "local_passthrough");
      EXPECT_TRUE(got.environment().empty());
      EXPECT_TRUE(got.doc.find("url_replacements")->isNull());
    }
  }
}

TEST(CondaAdapter, OfflineKeepsTheAliasesWithoutTheService) {
  AdapterSandbox sandbox({}, {});
  // The long and short offline options must behave the same.
  for (const char* offline : {"--offline", "-o"}) {
    test::Explained got = test::explainInProcess("conda", {"install", offline, "numpy"});
    ASSERT_FALSE(got.err) << got.err.text();
    // Offline commands never need the service, yet they still carry both alias variables, so
    // channel names resolve to the same addresses as in routed runs.
    EXPECT_EQ(got.text("policy"), "local_passthrough");
    EXPECT_EQ(got.text("service_requirement"), "never");
    EXPECT_EQ(got.strings("stages"), std::vector<std::string>{"execute"});
    EXPECT_EQ(got.environment().count("CONDA_CHANNEL_ALIAS"), 1u);
    EXPECT_EQ(got.environment().count("CONDA_DEFAULT_CHANNELS"), 1u);
  }
  // The built plan agrees with the explanation. It is restricted to local configuration but still
  // lists both gateway URLs.
  auto plan = buildToolExecutionPlan("conda", {"install", "--offline", "numpy"});
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->Command.LocalConfigurationOnly);
  EXPECT_EQ(plan->Command.GatewayURLs.size(), 2u);
  // The gateway query follows the offline flag alone; the same install without it needs the
  // gateway.
  EXPECT_FALSE(toolCommandNeedsGatewayForTool("conda", {"install", "--offline", "numpy"}));
  EXPECT_TRUE(toolCommandNeedsGatewayForTool("conda", {"install", "numpy"}));
}

// The configuration root of the installation: two levels above the conda
// program that the search path finds, after following links.
TEST(CondaAdapter, InstallationRootOfTheProgramOnThePath) {
  // "links" is placed ahead of /usr/bin on PATH, and the installation's own .condarc names a
  // private channel.
  AdapterSandbox sandbox({{"inst/bin/conda", "#!/bin/sh\n"}, {"inst/.condarc", "channels:\n  - corp\n"}}, {},
                         {"links"});
  // Made executable so that the PATH lookup can find it as a program.
  ASSERT_EQ(::chmod(sandbox.path("inst/bin/conda").c_str(), 0755), 0);
  // The directory is created after the sandbox, which is fine because PATH only needs it to exist
  // when the lookup happens.
  ASSERT_FALSE(fs::mkdirAll(sandbox.path("links")));
  // The PATH entry is a link to inst/bin/conda. Following it and going up two levels gives inst,
  // whose .condarc must then be read.
  ASSERT_EQ(::symlink(sandbox.path("inst/bin/conda").c_str(), sandbox.path("links/conda").c_str()), 0);
  EXPECT_FALSE(condaNeedsConfiguration({"install", "x"}));
  // Rewriting the file in place flips the result of the next call, so the file is read again on
  // each call.
  ASSERT_FALSE(fs::writeFile(sandbox.path("inst/.condarc"), "channels:\n  - conda-forge\n"));
  EXPECT_TRUE(condaNeedsConfiguration({"install", "x"}));
}

TEST(CondaAdapter, YAMLDocuments) {
  struct Case {
    std::string yaml;
    bool environmentFile;
    bool accepted;
  };
  // Empty and comment-only documents are accepted. Booleans must be plain true/false in any letter
  // case, so "yes" and the quoted 'true' fail. Duplicate keys, a top-level sequence, unknown keys
  // and a second document after "---" are all refused.
  const Case cases[] = {
      {"", false, true},
      {"# nothing\n", false, true},
      {"solver: libmamba\nshow_channel_urls: true\nauto_activate: False\n", false, true},
      {"solver: other\n", false, false},
      {"show_channel_urls: yes\n", false, false},  // a text under YAML 1.2
      {"show_channel_urls: 'true'\n", false, false},
      {"channel_priority: \"flexible\"\n", false, true},
      {"channels: defaults\n", false, false},
      {"channels:\n  - 5\n", false, false},
      {"name: demo\n", false, false},
      {"solver: classic\n", true, false},
      {"name: demo\nprefix: /opt/env\ndependencies: []\n", true, true},
      {"name: 42\n", true, false},
      {"dependencies:\n  - 3.10\n", true, false},
      {"dependencies:\n  - corp::x\n", true, false},
      {"dependencies:\n", true, false},
      {"- a\n- b\n", false, false},
      {"channels:\n  - defaults\nchannels:\n  - defaults\n", false, false},
      {"abc: 1\n", false, false},
      {"channels:\n  - defaults\n---\nssl_verify: false\n", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(condaPublicYAML(c.yaml, c.environmentFile), c.accepted) << c.yaml << " env=" << c.environmentFile;
  }
  // A trailing comment of 1048576 characters pushes an otherwise public document past the size
  // check, so it is rejected.
  EXPECT_FALSE(condaPublicYAML("channels:\n  - defaults\n#" + std::string(1048576, 'x'), false));
}

}  // namespace
}  // namespace tw
