/*
 * Tests the Maven adapter. mavenPublicPOM decides whether a project file is plain enough to route,
 * and mavenDefaultGlobalSettings decides whether global settings are unmodified.
 * mavenSettingsDocument renders the mirror and proxy text, and prepareMavenSettings writes that
 * text to a private temporary file, prepends --settings and hands back a Cleanup that deletes it.
 * The fixture points TMPDIR into a workspace so leftover files can be counted. One test runs a
 * real mvn when one is on PATH, and the last checks the tool profile row and its ConfigureCommand.
 */
#include "app/tools/adapters/maven_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/tools/tool_profiles.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/jvm_project.h"
#include "support/read_file.h"
#include "support/real_programs.h"

namespace tw {
namespace {

// mavenPublicPOM is true only for a well-formed UTF-8 document with no parent, modules, build
// extensions, repositories or pluginRepositories at any depth, including inside profiles. Text
// inside comments and CDATA is not treated as elements. Elements are matched by local name with
// case, so a prefix does not hide them but "Repositories" is not a match. Any DOCTYPE with
// entities is rejected without resolving them.
TEST(MavenPublicPOM, Elements) {
  const std::pair<std::string, bool> cases[] = {
      {"<project><modelVersion>4.0.0</modelVersion></project>", true},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><project/>", true},
      {"<project><!-- <parent/> --><![CDATA[<repositories>]]></project>", true},
      {"<project><parent/></project>", false},
      {"<project><modules><module>a</module></modules></project>", false},
      {"<project><build><plugins><plugin><extensions>true</extensions></plugin></plugins></build></project>", false},
      {"<project><profiles><profile><repositories/></profile></profiles></project>", false},
      {"<project><pluginRepositories/></project>", false},
      // Local names: a namespace prefix does not hide an element.
      {"<p:project xmlns:p=\"urn:x\"><p:repositories/></p:project>", false},
      {"<project><Repositories/></project>", true},
      // Malformed, or not UTF-8.
      {"<project><modelVersion></project>", false},
      {"<project>&undeclared;</project>", false},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><project/>", false},
      // No entity is ever declared or loaded.
      {"<!DOCTYPE project [<!ENTITY a \"b\">]><project>&a;</project>", false},
      {"<!DOCTYPE project SYSTEM \"http://127.0.0.1:1/x.dtd\"><project>&ext;</project>", false},
      {"<!DOCTYPE project [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><project>&e;</project>", false},
  };
  for (const auto& [pom, want] : cases) EXPECT_EQ(mavenPublicPOM(pom), want) << pom;

  // The limit is 1048576 bytes, inclusive. "big" is 9 + 1048576 + 10 bytes and is rejected.
  // "limit" uses 1048576 − 19 spaces, so with the 19 bytes of tags it is exactly 1048576 bytes and
  // is accepted; the ASSERT confirms that arithmetic.
  std::string big = "<project>" + std::string(1048576, ' ') + "</project>";
  EXPECT_FALSE(mavenPublicPOM(big));
  std::string limit = "<project>" + std::string(1048576 - 19, ' ') + "</project>";
  ASSERT_EQ(limit.size(), 1048576u);
  EXPECT_TRUE(mavenPublicPOM(limit));
}

// A blocking mirror entry that mavenDefaultGlobalSettings tolerates only when copied unchanged.
constexpr const char* blocker =
    "<mirror><id>maven-default-http-blocker</id><mirrorOf>external:http:*</mirrorOf>"
    "<name>Pseudo repository</name><url>http://0.0.0.0/</url><blocked>true</blocked></mirror>";

// Settings count as default when the root's own children are empty sections (whitespace allowed),
// offline is false, localRepository is empty, and mirrors holds only unchanged blocker copies,
// repeats included. A changed blocked flag, an extra mirror, any proxy, server or profile, a set
// localRepository, an offline that is true or not boolean, or an unclosed element gives false.
// Elements nested below other children are not examined.
TEST(MavenDefaultGlobalSettings, StockAndChanged) {
  auto wrap = [](const std::string& body) {
    return "<settings xmlns=\"http://maven.apache.org/SETTINGS/1.2.0\">" + body + "</settings>";
  };
  const std::pair<std::string, bool> cases[] = {
      {wrap(""), true},
      {wrap("<pluginGroups/><proxies>\n</proxies><servers/><profiles/>"), true},
      {wrap("<mirrors>" + std::string(blocker) + "</mirrors>"), true},
      {wrap("<offline>false</offline><localRepository></localRepository>"), true},
      {wrap("<mirrors>" + std::string(blocker) + std::string(blocker) + "</mirrors>"), true},
      {wrap("<mirrors>" + replaceAll(blocker, "<blocked>true", "<blocked>false") + "</mirrors>"), false},
      {wrap("<mirrors>" + replaceAll(blocker, "<blocked>true</blocked>", "") + "</mirrors>"), false},
      {wrap("<mirrors>" + std::string(blocker) +
            "<mirror><id>m</id><mirrorOf>central</mirrorOf><url>https://m.invalid/</url></mirror></mirrors>"),
       false},
      {wrap("<proxies><proxy><id>p</id></proxy></proxies>"), false},
      {wrap("<servers><server><id>s</id></server></servers>"), false},
      {wrap("<profiles><profile><id>p</id></profile></profiles>"), false},
      {wrap("<localRepository>/srv/m2</localRepository>"), false},
      {wrap("<offline>true</offline>"), false},
      {wrap("<offline>maybe</offline>"), false},
      {wrap("<mirrors>"), false},
      // Only the root's own children count.
      {wrap("<pluginGroups><proxies><proxy/></proxies></pluginGroups>"), true},
  };
  for (const auto& [settings, want] : cases) EXPECT_EQ(mavenDefaultGlobalSettings(settings), want) << settings;

  // When the distribution's packaged global settings file exists, it must count as default;
  // otherwise the check is skipped.
  auto debian = test::readFile("/usr/share/maven/conf/settings.xml");
  if (debian) {
    EXPECT_TRUE(mavenDefaultGlobalSettings(*debian));
  }
}

TEST(MavenSettingsDocument, ExactText) {
  EXPECT_EQ(mavenSettingsDocument("https://maven.tarnwick.internal:5443/maven2", 40123),
            "<settings><mirrors><mirror><id>tarnwick-public</id>"
            "<url>https://maven.tarnwick.internal:5443/maven2</url><mirrorOf>central</mirrorOf></mirror></mirrors>"
            "<proxies><proxy><id>tarnwick-command</id><active>true</active><protocol>http</protocol>"
            "<host>127.0.0.1</host><port>40123</port><nonProxyHosts>localhost|127.*|[::1]</nonProxyHosts></proxy>"
            "</proxies></settings>");
  EXPECT_EQ(mavenSettingsDocument("https://h:1/a?b=<&>", std::nullopt),
            "<settings><mirrors><mirror><id>tarnwick-public</id><url>https://h:1/a?b=&lt;&amp;&gt;</url>"
            "<mirrorOf>central</mirrorOf></mirror></mirrors><proxies></proxies></settings>");
}

// A mvn command with one gateway, plus a workspace whose tmp directory stands in for TMPDIR.
class MavenSettingsTest : public ::testing::Test {
 protected:
  // The env argument becomes the command's own Environment, where prepareMavenSettings looks for
  // HTTPS_PROXY; the gateway URL is built from port "5443".
  toolCommand command(std::map<std::string, std::string> env = {}) {
    toolCommand c;
    c.Name = "mvn";
    c.Args = {"-B", "package"};
    c.Environment = std::move(env);
    c.GatewayURLs = {mavenGatewayURL("5443")};
    return c;
  }
  // Lists the workspace's tmp directory so tests can prove no settings file survives.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(ws_.tmp())) names.push_back(e.path().string());
    return names;
  }

  // ws_ is declared before tmpdir_, and members are built in declaration order, so the workspace
  // exists before TMPDIR is pointed at it.
  test::JvmWorkspace ws_;
  test::ScopedEnv tmpdir_{"TMPDIR", ws_.tmp()};
};

TEST_F(MavenSettingsTest, WritesThePrivateFileAndRemovesIt) {
  auto prepared = prepareMavenSettings(command({{"HTTPS_PROXY", "http://127.0.0.1:40123"}}));
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  ASSERT_EQ(prepared->Args.size(), 4u);
  EXPECT_EQ(prepared->Args[0], "--settings");
  const std::string path = prepared->Args[1];
  EXPECT_EQ(fs::dirName(path), ws_.tmp());
  EXPECT_TRUE(hasPrefix(fs::baseName(path), "tw-maven-")) << path;
  EXPECT_TRUE(hasSuffix(path, ".xml")) << path;
  EXPECT_EQ(std::vector<std::string>(prepared->Args.begin() + 2, prepared->Args.end()),
            (std::vector<std::string>{"-B", "package"}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*test::readFile(path), mavenSettingsDocument(mavenGatewayURL("5443"), 40123));
  prepared->Cleanup();
  EXPECT_FALSE(fs::exists(path));

  // Offline: no relay, an empty proxies element.
  prepared = prepareMavenSettings(command());
  // Without HTTPS_PROXY the document is written with no proxy entry.
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(*test::readFile(prepared->Args[1]), mavenSettingsDocument(mavenGatewayURL("5443"), std::nullopt));
  prepared->Cleanup();
  // After both Cleanup calls nothing is left behind.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MavenSettingsTest, Failures) {
  toolCommand two = command();
  two.GatewayURLs.push_back("https://other:1/");
  EXPECT_EQ(prepareMavenSettings(two).error().text(), "Maven requires one public gateway");
  toolCommand none = command();
  none.GatewayURLs.clear();
  EXPECT_EQ(prepareMavenSettings(none).error().text(), "Maven requires one public gateway");

  const std::pair<std::string, std::string> relays[] = {
      {"https://127.0.0.1:1", "Maven relay must be a local HTTP endpoint"},
      {"http://user@127.0.0.1:1", "Maven relay must be a local HTTP endpoint"},
      {"http://localhost:1", "Maven relay must be a local HTTP endpoint"},
      {"http://127.0.0.1:x", "Maven relay must be a local HTTP endpoint"},
      {"http://127.0.0.1", "strconv.Atoi: parsing \"\": invalid syntax"},
      // A port no TCP port can have does not parse as an address.
      {"http://127.0.0.1:99999999999999999999", "Maven relay must be a local HTTP endpoint"},
  };
  for (const auto& [relay, message] : relays) {
    auto prepared = prepareMavenSettings(command({{"HTTPS_PROXY", relay}}));
    ASSERT_FALSE(prepared.ok()) << relay;
    EXPECT_EQ(prepared.error().text(), message) << relay;
  }
  EXPECT_TRUE(leftovers().empty());

  // This guard replaces the fixture's TMPDIR with a path that was never created, for the rest of
  // the test.
  test::ScopedEnv missing{"TMPDIR", ws_.path("missing")};
  EXPECT_FALSE(prepareMavenSettings(command()).ok());
}

// Real Maven reads the document: an offline validate of a trivial project
// with the mirror and the relay's proxy entry succeeds without any network.
TEST_F(MavenSettingsTest, RealMavenAcceptsTheDocument) {
  // Skipped when no mvn is on PATH.
  auto mvn = proc::lookPath("mvn");
  if (!mvn) GTEST_SKIP() << test::installedProgramMissing("mvn");
  ws_.write("project/pom.xml",
            "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><modelVersion>4.0.0</modelVersion>"
            "<groupId>t</groupId><artifactId>t</artifactId><version>1</version></project>");
  // -o keeps Maven offline, so the relay entry at port 9 is only parsed; -X makes Maven log which
  // settings file it read.
  toolCommand planned = command({{"HTTPS_PROXY", "http://127.0.0.1:9"}});
  planned.Args = {"-o", "-X", "-B", "validate"};
  auto prepared = prepareMavenSettings(planned);
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  proc::Command cmd;
  cmd.name = *mvn;
  cmd.args = prepared->Args;
  // Only PATH and a workspace HOME are passed, so the user's own Maven configuration is not read.
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + ws_.home()};
  cmd.dir = ws_.project();
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Capture;
  cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  Error err = proc::run(Context::background().withTimeout(std::chrono::seconds(60)), cmd, &result);
  // Cleanup runs before the assertions so a failure still removes the file; the path string stays
  // in Args for the log check.
  prepared->Cleanup();
  ASSERT_FALSE(err) << err.text() << "\n" << result.out << result.err;
  EXPECT_NE(result.out.find("BUILD SUCCESS"), std::string::npos) << result.out;
  // The debug log naming this path shows Maven really loaded the --settings file.
  EXPECT_NE(result.out.find("Reading user settings from " + prepared->Args[1]), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("tarnwick-public"), std::string::npos) << result.out;
}

// The mvn row requires two capabilities and sets no minimum version, no version check and no
// environment. ConfigureCommand with port "7443" returns no error and sets the single gateway URL.
// --offline sets LocalConfigurationOnly and leaves Args unchanged; calling it again on the reused
// command without --offline clears the flag.
TEST(MavenProfile, Row) {
  const toolProfile* row = findToolProfile("mvn");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Executable, "mvn");
  EXPECT_EQ(row->RequiredCapabilities, (std::vector<std::string>{"download-gateway.v1", "route.maven.v1"}));
  EXPECT_FALSE(row->SkipLocalConfiguration);
  EXPECT_TRUE(row->MinimumVersion.empty());
  EXPECT_FALSE(row->CheckVersion);
  EXPECT_FALSE(row->Environment);

  toolCommand c;
  c.Args = {"--offline", "package"};
  EXPECT_FALSE(row->ConfigureCommand("7443", c));
  EXPECT_EQ(c.GatewayURLs, std::vector<std::string>{"https://maven.tarnwick.internal:7443/maven2"});
  EXPECT_TRUE(c.LocalConfigurationOnly);
  EXPECT_TRUE(c.Args == (std::vector<std::string>{"--offline", "package"}));
  c.Args = {"package"};
  EXPECT_FALSE(row->ConfigureCommand("7443", c));
  EXPECT_FALSE(c.LocalConfigurationOnly);
}

}  // namespace
}  // namespace tw
