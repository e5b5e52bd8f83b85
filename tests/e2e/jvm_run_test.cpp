// Maven and Gradle commands run by the built tw-cli: the command-scoped
// settings file and Gradle runtime that the child gets, the relay they name,
// and that nothing is left behind. Fake tools record what they were given;
// one test runs the real Maven offline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/tools/tool_gateway.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/strings.h"
#include "support/jvm_project.h"
#include "support/read_file.h"
#include "support/real_programs.h"

namespace tw {
namespace {

using testing::FakeService;

// Records its arguments (one per line), its environment, and for each
// argument naming a tw-maven or tw-gradle file or directory, a copy of what
// it held while the child ran. Runs curl through HTTPS_PROXY when FAKE_CURL
// names "CA URL".
std::string recordingTool(const std::string& name, const std::string& record) {
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > '" + record + "/" + name + ".args'\n"
         "env > '" + record + "/" + name + ".env'\n"
         "for a in \"$@\"; do\n"
         "  case \"$a\" in\n"
         "    */tw-maven-*.xml) cp \"$a\" '" + record + "/settings.xml'; stat -c %a \"$a\" > '" + record +
         "/settings.mode' ;;\n"
         "    */tw-gradle-*/tw-init.gradle) cp \"$a\" '" + record + "/init.gradle'; stat -c %a \"$a\" \"${a%/*}\" > '" +
         record + "/init.mode' ;;\n"
         "  esac\n"
         "done\n"
         "if [ -n \"$FAKE_CURL\" ]; then\n"
         "  set -- $FAKE_CURL\n"
         "  curl -sS --cacert \"$1\" --max-time 20 -o /dev/null -w '%{http_code}' \"$2\" > '" + record +
         "/curl.out' 2> '" + record + "/curl.err'\n"
         "fi\n"
         "echo '" + name + " done'\n";
}

class JvmRun : public ::testing::Test {
 protected:
  // record receives the fake tools' files. bin is put first on PATH by env(), so fake tools there
  // are found before any installed ones.
  void SetUp() override {
    ASSERT_FALSE(fs::mkdirAll(ws_.path("bin")));
    ASSERT_FALSE(fs::mkdirAll(ws_.path("record")));
  }

  // Points the installed service configuration at the fake service.
  void useService(const FakeService& svc) {
    // The ports are written as ":port" with no host, so a gateway on 40001 gives "listen":
    // ":40001".
    ws_.write("Tarnwick/service.json", format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": "
                                              "\":%d\"\n}\n",
                                              svc.gatewayPort(), svc.adminPort()));
  }
  // Only bin, /usr/bin and /bin are on PATH; the workspace supplies the rest of the environment.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    return ws_.env(extra, ws_.path("bin") + ":/usr/bin:/bin");
  }
  // A missing file reads as "", so output from a tool that never ran compares as empty.
  std::string recorded(const std::string& file) const {
    auto text = test::readFile(ws_.path("record/" + file));
    return text ? *text : "";
  }
  // printf ends every argument with a newline, so split leaves one trailing empty element, which
  // is dropped. For example, "-o\npackage\n" becomes {"-o", "package"}.
  std::vector<std::string> recordedArgs(const std::string& name) const {
    std::vector<std::string> args = split(recorded(name + ".args"), "\n");
    if (!args.empty() && args.back().empty()) args.pop_back();
    return args;
  }
  // Returns the value from the first line that starts with "KEY=". A variable that is absent and
  // one that is empty both give "".
  std::string childEnv(const std::string& name, const std::string& key) const {
    for (const std::string& line : split(recorded(name + ".env"), "\n")) {
      if (hasPrefix(line, key + "=")) return line.substr(key.size() + 1);
    }
    return "";
  }
  // Lists the workspace tmp directory. The tests expect it to be empty once a command has ended,
  // meaning no settings file or Gradle runtime directory is left.
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(ws_.tmp())) names.push_back(e.path().filename());
    return names;
  }

  test::JvmWorkspace ws_;
};

// Only the fake mvn is installed, and no service.json is written.
TEST_F(JvmRun, OfflineMavenGetsThePrivateSettingsFile) {
  ws_.write("bin/mvn", recordingTool("mvn", ws_.path("record")), 0755);
  ws_.write("project/pom.xml", "<project><modelVersion>4.0.0</modelVersion></project>");

  // No service is installed or running: an offline command needs none.
  auto run = ws_.run({"mvn", "-o", "package"}, env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "mvn done\n");
  std::vector<std::string> args = recordedArgs("mvn");
  // --settings and its path come first, followed by the user's two arguments, unchanged.
  ASSERT_EQ(args.size(), 4u) << recorded("mvn.args");
  EXPECT_EQ(args[0], "--settings");
  // The settings file sits directly in the workspace tmp directory.
  EXPECT_EQ(fs::dirName(args[1]), ws_.tmp());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()), (std::vector<std::string>{"-o", "package"}));
  // stat ran while the child held the file, so this is the mode tw-cli gave it.
  EXPECT_EQ(recorded("settings.mode"), "600\n");
  // With no service configured, the mirror names the Maven host on port 5443, and the proxies
  // element is empty.
  EXPECT_EQ(recorded("settings.xml"),
            "<settings><mirrors><mirror><id>tarnwick-public</id><url>https://maven.tarnwick.internal:5443/maven2</url>"
            "<mirrorOf>central</mirrorOf></mirror></mirrors><proxies></proxies></settings>");
  // An offline command is given no relay.
  EXPECT_EQ(childEnv("mvn", "HTTPS_PROXY"), "");
  EXPECT_TRUE(tmpEntries().empty()) << join(tmpEntries(), ", ");

  // A native command gets nothing added.
  run = ws_.run({"mvn", "clean", "deploy"}, env());
  // This run overwrites mvn.args, so the comparison checks only this command's arguments.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(recordedArgs("mvn"), (std::vector<std::string>{"clean", "deploy"}));
}

// This time a service is configured, so the command is routed through a loopback relay.
TEST_F(JvmRun, RoutedMavenNamesTheRelayAsItsProxy) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  useService(svc);
  ws_.write("bin/mvn", recordingTool("mvn", ws_.path("record")), 0755);
  // The Maven host's name is joined with the fake gateway's port, which is how the gateway must
  // see the request's Host.
  const std::string authority = std::string(mavenGatewayHost) + ":" + std::to_string(svc.gatewayPort());

  // The fake mvn uses curl to fetch one path through HTTPS_PROXY, trusting the fake service's CA.
  auto run = ws_.run({"mvn", "-B", "package"},
                     env({"FAKE_CURL=" + svc.caFile() + " https://" + authority + "/maven2/org/x/maven-metadata.xml"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> args = recordedArgs("mvn");
  ASSERT_EQ(args.size(), 4u) << recorded("mvn.args");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()), (std::vector<std::string>{"-B", "package"}));

  const std::string proxy = childEnv("mvn", "HTTPS_PROXY");
  ASSERT_TRUE(hasPrefix(proxy, "http://127.0.0.1:")) << proxy;
  const std::string port = proxy.substr(std::string("http://127.0.0.1:").size());
  EXPECT_EQ(recorded("settings.xml"),
            "<settings><mirrors><mirror><id>tarnwick-public</id><url>https://" + authority +
                "/maven2</url><mirrorOf>central</mirrorOf></mirror></mirrors><proxies><proxy><id>tarnwick-command</id>"
                "<active>true</active><protocol>http</protocol><host>127.0.0.1</host><port>" +
                port + "</port><nonProxyHosts>localhost|127.*|[::1]</nonProxyHosts></proxy></proxies></settings>");
  EXPECT_EQ(recorded("settings.mode"), "600\n");

  // The relay took the child to the gateway under the Maven host's name.
  EXPECT_EQ(recorded("curl.out"), "404") << recorded("curl.err");
  bool seen = false;
  for (const auto& r : svc.requests()) {
    // The gateway's request is matched by Host. Its TLS server name must be the host without the
    // port.
    if (r.server == "gateway" && r.header("Host") == authority) {
      seen = true;
      EXPECT_EQ(r.sni, std::string(mavenGatewayHost));
      EXPECT_EQ(r.path, "/maven2/org/x/maven-metadata.xml");
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(tmpEntries().empty()) << join(tmpEntries(), ", ");
}

// This test is skipped when no mvn is on PATH. Otherwise it checks that real Maven accepts the
// settings tw-cli adds.
TEST_F(JvmRun, RealMavenValidatesOffline) {
  auto mvn = proc::lookPath("mvn");
  if (!mvn) GTEST_SKIP() << test::installedProgramMissing("mvn");
  ws_.write("project/pom.xml",
            "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><modelVersion>4.0.0</modelVersion>"
            "<groupId>t</groupId><artifactId>t</artifactId><version>1</version></project>");
  auto run = ws_.run({"mvn", "-o", "-B", "validate"}, ws_.env());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // BUILD SUCCESS comes from real Maven's own output.
  EXPECT_NE(run.out.find("BUILD SUCCESS"), std::string::npos) << run.out;
  EXPECT_TRUE(tmpEntries().empty()) << join(tmpEntries(), ", ");
}

// A fake Gradle 8.10.2 installation whose "gradle" records its arguments.
class GradleRun : public JvmRun {
 protected:
  // bin/gradle is a symlink into a versioned install, and that install's lib directory holds a
  // launcher jar with the same version.
  void SetUp() override {
    JvmRun::SetUp();
    ws_.write("gradle-8.10.2/bin/gradle", recordingTool("gradle", ws_.path("record")), 0755);
    ws_.write("gradle-8.10.2/lib/gradle-launcher-8.10.2.jar", "");
    ASSERT_EQ(::symlink(ws_.path("gradle-8.10.2/bin/gradle").c_str(), ws_.path("bin/gradle").c_str()), 0);
    ws_.write("project/settings.gradle", "rootProject.name = 'demo'\n");
  }
};

TEST_F(GradleRun, RoutedBuildGetsTheInitScriptProxyAndNoDaemon) {
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  useService(svc);
  const std::string gateway = std::to_string(svc.gatewayPort());

  auto run = ws_.run({"gradle", "build", "-x", "test"}, env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "gradle done\n");
  std::vector<std::string> args = recordedArgs("gradle");
  // The 11 arguments are five -D properties, --init-script and its path, --no-daemon, and the
  // user's three.
  ASSERT_EQ(args.size(), 11u) << recorded("gradle.args");
  EXPECT_EQ(args[5], "--init-script");
  // The init script lives in a tw-gradle- directory inside the workspace tmp directory.
  EXPECT_TRUE(hasPrefix(args[6], ws_.tmp() + "/tw-gradle-")) << args[6];
  EXPECT_TRUE(hasSuffix(args[6], "/tw-init.gradle")) << args[6];
  const std::string proxy = childEnv("gradle", "HTTPS_PROXY");
  ASSERT_TRUE(hasPrefix(proxy, "http://127.0.0.1:")) << proxy;
  const std::string port = proxy.substr(std::string("http://127.0.0.1:").size());
  EXPECT_EQ(args, (std::vector<std::string>{"-Dhttps.proxyHost=127.0.0.1", "-Dhttps.proxyPort=" + port,
                                            "-Dhttp.proxyHost=127.0.0.1", "-Dhttp.proxyPort=" + port,
                                            "-Dhttp.nonProxyHosts=localhost|127.*|[::1]", "--init-script", args[6],
                                            "--no-daemon", "build", "-x", "test"}));
  // The first line is the script's mode and the second its directory's, in the order stat was
  // given them.
  EXPECT_EQ(recorded("init.mode"), "600\n700\n");
  const std::string init = recorded("init.gradle");
  // The init script names both the Maven and the plugin host, each on the fake gateway's port.
  EXPECT_NE(init.find("\"https://maven.tarnwick.internal:" + gateway + "/maven2\""), std::string::npos) << init;
  EXPECT_NE(init.find("\"https://gradle-plugins.tarnwick.internal:" + gateway + "/m2/\""), std::string::npos) << init;
  // The runtime directory went with the command.
  EXPECT_TRUE(tmpEntries().empty()) << join(tmpEntries(), ", ");
}

// No service is configured, and the user already passes --no-daemon.
TEST_F(GradleRun, OfflineBuildNeedsNoServiceOrProxy) {
  auto run = ws_.run({"gradle", "--no-daemon", "build", "--offline"}, env());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> args = recordedArgs("gradle");
  // The five arguments are --init-script, its path, and the user's three; --no-daemon appears only
  // once and no proxy properties are added.
  ASSERT_EQ(args.size(), 5u) << recorded("gradle.args");
  EXPECT_EQ(args[0], "--init-script");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"--no-daemon", "build", "--offline"}));
  EXPECT_EQ(childEnv("gradle", "HTTPS_PROXY"), "");
  EXPECT_TRUE(tmpEntries().empty()) << join(tmpEntries(), ", ");

  // A native command runs as typed.
  run = ws_.run({"gradle", "--stop"}, env());
  // A native command such as --stop is passed through with nothing added.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(recordedArgs("gradle"), std::vector<std::string>{"--stop"});
}

// The real Gradle 9.2.1 wrapper (tests/fixtures/gradle-wrapper-9.2.1) run by
// a real Java runtime: its own option parser stops at the first option it
// does not know, so it must find the relay's system properties, and the
// user's own leading ones (here the trust store holding the test CA), in
// front of "--init-script". Then it fetches the distribution through the
// relay, and the gateway receives the request under the distributions
// host's name. The gateway answers 404; no network is needed.
TEST_F(JvmRun, RealWrapperFetchesTheDistributionThroughTheRelay) {
  // Both java and keytool are needed: keytool builds the trust store and java runs the wrapper.
  auto java = proc::lookPath("java");
  auto keytool = proc::lookPath("keytool");
  if (!java || !keytool) GTEST_SKIP() << "no Java runtime (openjdk-17-jre-headless) is installed";
  FakeService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  useService(svc);

  const std::string fixture = std::string(TW_FIXTURES_DIR) + "/gradle-wrapper-9.2.1";
  // The wrapper files are copied into the project. Only gradlew is made executable.
  for (const char* file : {"gradlew", "gradlew.bat", "gradle/wrapper/gradle-wrapper.jar",
                           "gradle/wrapper/gradle-wrapper.properties"}) {
    auto bytes = test::readFile(fixture + "/" + file);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    ws_.write(std::string("project/") + file, *bytes, std::string(file) == "gradlew" ? 0755 : 0644);
  }
  ws_.write("project/settings.gradle", "rootProject.name = 'demo'\n");

  const std::string trustStore = ws_.path("trust.p12");
  proc::Command importCA;
  importCA.name = *keytool;
  // keytool imports the fake service's CA into a PKCS12 store, so the wrapper's Java runtime
  // accepts the gateway's certificate.
  importCA.args = {"-importcert", "-noprompt",         "-alias",    "tw-test-ca", "-file",    svc.caFile(),
                   "-keystore",   trustStore,          "-storetype", "PKCS12",    "-storepass", "changeit"};
  // keytool's stdin is null, so it cannot sit waiting for input.
  importCA.input = proc::Command::Input::Null;
  test::ProcessRun imported = test::runCaptured(importCA, std::chrono::seconds(120));
  ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;

  // The user's -D options come before the task name, and the relay's properties and --init-script
  // must still be added in front of them.
  auto run = ws_.run({"gradlew", "-Djavax.net.ssl.trustStore=" + trustStore,
                      "-Djavax.net.ssl.trustStorePassword=changeit", "help"},
                     env());
  // The distribution cannot be had, so the wrapper fails.
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;
  // This exception would mean the wrapper tried to resolve the distributions host itself instead
  // of going through the relay.
  EXPECT_EQ(run.err.find("UnknownHostException"), std::string::npos) << run.err;

  const std::string authority = std::string(gradleDistributionsGatewayHost) + ":" + std::to_string(svc.gatewayPort());
  bool seen = false;
  for (const auto& r : svc.requests()) {
    // The request is matched by the distribution's path. Its Host must include the gateway's port,
    // while its TLS server name is the bare host.
    if (r.server == "gateway" && r.path == "/distributions/gradle-9.2.1-bin.zip") {
      seen = true;
      EXPECT_EQ(r.header("Host"), authority);
      EXPECT_EQ(r.sni, std::string(gradleDistributionsGatewayHost));
    }
  }
  EXPECT_TRUE(seen) << "the gateway saw no distribution request\n" << run.out << run.err;
  // Even a failed run removes the command's files from tmp.
  EXPECT_TRUE(tmpEntries().empty()) << join(tmpEntries(), ", ");
}

}  // namespace
}  // namespace tw
