// `tw-cli --explain --json mvn ...`: which Maven commands are routed, which
// keep only the offline mirror and which stay native, for arguments, the
// environment and the files the routing test reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/strings.h"
#include "support/jvm_project.h"
#include "support/read_file.h"

namespace tw {
namespace {

// A POM with no repositories, parent, modules or plugin extensions, written to project/pom.xml so
// that a bare `mvn package` is routed; the ProjectFiles cases add or replace one file next to it
// to show what turns the command native.
constexpr const char* plainPOM =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<project xmlns=\"http://maven.apache.org/POM/4.0.0\">\n"
    "  <modelVersion>4.0.0</modelVersion>\n"
    "  <groupId>t</groupId><artifactId>t</artifactId><version>1</version>\n"
    "  <build><plugins><plugin><artifactId>maven-compiler-plugin</artifactId></plugin></plugins></build>\n"
    "</project>\n";

class MavenExplain : public ::testing::Test {
 protected:
  void SetUp() override { ws_.write("project/pom.xml", plainPOM); }

  // Prepends "mvn" to `args`, asks the workspace for the route with `extraEnv` passed through
  // ws_.env, and fails the test without stopping it when the answer is "error", printing the
  // failure text; the tests compare the result against "routed", "offline" or "native".
  std::string route(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> command = {"mvn"};
    command.insert(command.end(), args.begin(), args.end());
    std::string failure;
    std::string r = ws_.explainRoute(command, ws_.env(extraEnv), &failure);
    EXPECT_NE(r, "error") << failure;
    return r;
  }

  test::JvmWorkspace ws_;
};

TEST_F(MavenExplain, Arguments) {
  // Routed only for goals and flags shown here as accepted; "-o" or "--offline" gives "offline".
  // Anything that names another file (including joined forms such as "-gsg.xml"), an unknown -D
  // property, a deploy, release or site goal, no goal at all, help or version, or a trailing "--"
  // stays native. The last row shows that a native cause outweighs "-o".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-B", "-q", "clean", "install"}, "routed"},
      {{"validate"}, "routed"},
      {{"-DskipTests", "package"}, "routed"},
      {{"-DskipTests=true", "package"}, "routed"},
      {{"-Dmaven.repo.local=repo", "package"}, "routed"},
      {{"-Dstyle.color=always", "package"}, "routed"},
      {{"dependency:go-offline"}, "routed"},
      {{"dependency:tree"}, "routed"},
      {{"org.apache.maven.plugins:maven-dependency-plugin:3.6.1:tree"}, "routed"},
      {{"-fail-fast", "package"}, "routed"},
      {{"-strict-checksums", "package"}, "routed"},
      {{"-U", "-o", "package"}, "offline"},
      {{"--offline", "verify"}, "offline"},
      {{}, "native"},
      {{"-v"}, "native"},
      {{"-h"}, "native"},
      {{"--version"}, "native"},
      {{"-B"}, "native"},  // no goal
      {{"clean", "deploy"}, "native"},
      {{"release:prepare"}, "native"},
      {{"-Dfoo=bar", "package"}, "native"},
      {{"-pl", "core", "package"}, "native"},  // "core" is taken for a goal
      {{"-fae", "package"}, "native"},
      {{"-f", "other.xml", "package"}, "native"},
      {{"--file=other.xml", "package"}, "native"},
      {{"-s", "x.xml", "package"}, "native"},
      {{"--settings=x.xml", "package"}, "native"},
      {{"-gs", "g.xml", "package"}, "native"},
      {{"-gsg.xml", "package"}, "native"},
      {{"package", "--"}, "native"},
      {{"site"}, "native"},
      {{"-o", "-Dfoo=bar", "package"}, "native"},
  };
  // The joined arguments label a failing row.
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(route(args), want) << join(args, " ");
  }
}

// Each variable is set alone, with a non-empty value, and makes a plain `package` native.
TEST_F(MavenExplain, Environment) {
  for (const char* variable : {"MAVEN_OPTS=-Xmx1g", "MAVEN_ARGS=-X", "JAVA_TOOL_OPTIONS=-Dx=y",
                               "JDK_JAVA_OPTIONS=-Dx=y", "MAVEN_PROJECTBASEDIR=/x", "MAVEN_USER_HOME=/x",
                               "HTTPS_PROXY=http://proxy.invalid:3128", "all_proxy=socks5://proxy.invalid:1080"}) {
    EXPECT_EQ(route({"package"}, {variable}), "native") << variable;
  }
  // An empty value is no setting; machine-wide certificate variables are not
  // Maven's concern.
  EXPECT_EQ(route({"package"}, {"MAVEN_OPTS=", "SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"}), "routed");
}

TEST_F(MavenExplain, UserFiles) {
  // A .mavenrc holding only comments and blank lines, including indented and CRLF-ended ones,
  // still routes; the single assignment written next turns it native.
  ws_.write("home/.mavenrc", "# comment only\n\n   # indented comment\r\n");
  EXPECT_EQ(route({"package"}), "routed");
  ws_.write("home/.mavenrc", "# comment\nMAVEN_OPTS=-Xmx2g\n");
  EXPECT_EQ(route({"package"}), "native");
  // Each user file is removed before the next case so that only one file decides each result;
  // removeFile returns a false value on success.
  ASSERT_FALSE(fs::removeFile(ws_.path("home/.mavenrc")));

  ws_.write("home/mavenrc_pre.bat", "@REM\n");
  EXPECT_EQ(route({"package"}), "native");
  ASSERT_FALSE(fs::removeFile(ws_.path("home/mavenrc_pre.bat")));

  // User settings, whatever they hold, and even when empty.
  ws_.write("home/.m2/settings.xml", "");
  EXPECT_EQ(route({"package"}), "native");
  // The user settings file keeps even an offline command native, so "-o" does not get past it.
  EXPECT_EQ(route({"-o", "package"}), "native");
}

TEST_F(MavenExplain, ProjectFiles) {
  struct Case {
    std::string file, content;
  };
  const Case cases[] = {
      {"project/.mvn/maven.config", "-B\n"},
      {"project/.mvn/jvm.config", ""},
      {".mvn/extensions.xml", "<extensions/>"},  // in a parent directory
      {"project/pom.xml", "<project><repositories><repository><id>x</id></repository></repositories></project>"},
      {"project/pom.xml",
       "<project><profiles><profile><pluginRepositories/></profile></profiles></project>"},
      {"project/pom.xml", "<project><parent><artifactId>p</artifactId></parent></project>"},
      {"project/pom.xml",
       "<project><build><plugins><plugin><extensions>true</extensions></plugin></plugins></build></project>"},
      {"project/pom.xml", "<project><modelVersion>4.0.0</modelVersion>"},  // malformed
      {"pom.xml", "<project><modules><module>project</module></modules></project>"},  // the parent's POM
  };
  // Every case gets a fresh workspace, so a file written for one case cannot change the next; the
  // fixture's ws_ is left untouched until the checks after the loop.
  for (const Case& c : cases) {
    test::JvmWorkspace ws;
    ws.write("project/pom.xml", plainPOM);
    ws.write(c.file, c.content);
    EXPECT_EQ(ws.explainRoute({"mvn", "package"}, ws.env()), "native") << c.file << ": " << c.content;
  }
  // A POM whose modules element stands in a comment is still public.
  ws_.write("project/pom.xml", "<project><!-- <modules/> --><modelVersion>4.0.0</modelVersion></project>");
  EXPECT_EQ(route({"package"}), "routed");
  // A directory without a POM is routed too: Maven itself reports it.
  ASSERT_FALSE(fs::removeFile(ws_.path("project/pom.xml")));
  EXPECT_EQ(route({"package"}), "routed");
}

// A POM that cannot be read, or that is larger than 1048576 bytes, is not
// scanned: the command stays native. One of exactly 1048576 bytes is read.
TEST_F(MavenExplain, UnreadableOrLargePOM) {
  const std::string head = "<project><modelVersion>4.0.0</modelVersion><!-- ";
  const std::string tail = " --></project>";
  // Pads a comment between head (48 bytes) and tail (14 bytes) so that the POM is exactly n bytes:
  // for n = 1048576 that is 1048576 - 62 = 1048514 spaces.
  auto sized = [&](size_t n) { return head + std::string(n - head.size() - tail.size(), ' ') + tail; };
  // Directory, Fifo and StdinLink each leave a path named pom.xml that is not a regular file; each
  // of them is expected to give "native".
  enum Kind { Content, Directory, Fifo, StdinLink };
  struct Case {
    std::string name;
    Kind kind;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"1048577 bytes", Content, sized(1048577), "native"},
      {"1048576 bytes", Content, sized(1048576), "routed"},
      {"a directory", Directory, "", "native"},
      {"a FIFO", Fifo, "", "native"},
      {"a link to /dev/stdin", StdinLink, "", "native"},
  };
  for (const Case& c : cases) {
    // A fresh workspace per case, since a directory, FIFO or link already standing at pom.xml
    // could not simply be overwritten by the next case.
    test::JvmWorkspace ws;
    const std::string pom = ws.path("project/pom.xml");
    switch (c.kind) {
      case Content: ws.write("project/pom.xml", c.content); break;
      case Directory: ASSERT_FALSE(fs::mkdirAll(pom)); break;
      case Fifo: ASSERT_EQ(::mkfifo(pom.c_str(), 0600), 0); break;
      case StdinLink: ASSERT_EQ(::symlink("/dev/stdin", pom.c_str()), 0); break;
    }
    std::string failure;
    // The failure text is appended so that an "error" answer shows its cause.
    EXPECT_EQ(ws.explainRoute({"mvn", "package"}, ws.env(), &failure), c.want) << c.name << failure;
  }
}

TEST_F(MavenExplain, GlobalSettings) {
  // Debian's stock file is accepted: its only mirror is Maven's HTTP blocker.
  ASSERT_TRUE(fs::isRegularFile("/usr/share/maven/conf/settings.xml"));
  EXPECT_EQ(route({"package"}), "routed");

  auto stock = test::readFile("/usr/share/maven/conf/settings.xml");
  ASSERT_TRUE(stock.ok());
  // The same stock contents under MAVEN_HOME or M2_HOME still route, while a mirror of "*" in that
  // place makes both variables native.
  ws_.write("maven/conf/settings.xml", *stock);
  EXPECT_EQ(route({"package"}, {"MAVEN_HOME=" + ws_.path("maven")}), "routed");
  EXPECT_EQ(route({"package"}, {"M2_HOME=" + ws_.path("maven")}), "routed");

  ws_.write("maven/conf/settings.xml",
            "<settings><mirrors><mirror><id>corp</id><mirrorOf>*</mirrorOf><url>https://repo.invalid/</url>"
            "</mirror></mirrors></settings>");
  EXPECT_EQ(route({"package"}, {"MAVEN_HOME=" + ws_.path("maven")}), "native");
  EXPECT_EQ(route({"package"}, {"M2_HOME=" + ws_.path("maven")}), "native");

  // The installation found on PATH is read through its links.
  ws_.write("mvnhome/bin/mvn", "#!/bin/sh\n", 0755);
  ws_.write("mvnhome/conf/settings.xml", "<settings><offline>true</offline></settings>");
  ASSERT_FALSE(fs::mkdirAll(ws_.path("bin")));
  ASSERT_EQ(::symlink(ws_.path("mvnhome/bin/mvn").c_str(), ws_.path("bin/mvn").c_str()), 0);
  EXPECT_EQ(ws_.explainRoute({"mvn", "package"}, ws_.env({}, ws_.path("bin") + ":/usr/bin:/bin")), "native");
}

// The plan of a routed and of an offline command, as the explanation shows it.
TEST_F(MavenExplain, JsonDocument) {
  // TARNWICK_PORT=6443 appears in the replacement target. The offline plan never needs the
  // service, sets no environment and has only the execute stage.
  auto r = ws_.run({"--explain", "--json", "mvn", "-o", "package"}, ws_.env({"TARNWICK_PORT=6443"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "schema_version": 1,
  "command": [
    "mvn",
    "-o",
    "package"
  ],
  "service_requirement": "never",
  "environment": {},
  "url_replacements": [
    {
      "source": "Public Maven Central dependencies and plugins",
      "target": "https://maven.tarnwick.internal:6443/maven2/<path>"
    }
  ],
  "integrity_verification": "tool_default",
  "next_action": "tw-cli mvn -o package",
  "next_command": [
    "tw-cli",
    "mvn",
    "-o",
    "package"
  ],
  "notes": [
    "Public Maven Central dependencies and plugins use temporary command-scoped settings; native checksum policy remains enabled. Offline operations retain only the same mirror identity for cached artifacts without starting a service or proxy. Existing custom configuration and deployment operations retain native Maven control."
  ],
  "policy": "local_passthrough",
  "stages": [
    "execute"
  ]
}
)");
  // Without -o the plan needs the service for network operations and runs the health and
  // capability stages before execute.
  r = ws_.run({"--explain", "--json", "mvn", "package"}, ws_.env());
  EXPECT_NE(r.out.find("\"service_requirement\": \"network_operations\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"stages\": [\n    \"service_health\",\n    \"service_capabilities\",\n    \"execute\"\n  ]"),
            std::string::npos)
      << r.out;
  // A native command still carries the note, and no URL replacement.
  r = ws_.run({"--explain", "mvn", "deploy"}, ws_.env());
  // The human-readable explanation of a deploy lists no "URL:" line but still prints the Maven
  // Central note.
  EXPECT_EQ(r.out.find("URL:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note: Public Maven Central"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tw
