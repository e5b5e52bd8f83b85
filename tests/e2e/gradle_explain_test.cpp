// `tw-cli --explain --json gradle|gradlew ...` over a fake Gradle
// installation: which commands are routed, which only get the offline
// configuration and which stay native.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/strings.h"
#include "support/jvm_project.h"

namespace tw {
namespace {

// Each test gets its own JvmWorkspace holding a fake Gradle 8.10.2 installation, reached through a
// PATH symlink, and a small Java project. The route is therefore decided only against files the
// test writes.
class GradleExplain : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher script does nothing but exit 0. What the route depends on is where the script
    // lives and the jars next to it, as InstalledVersion shows by changing the lib jars.
    ws_.write("gradle-8.10.2/bin/gradle", "#!/bin/sh\nexit 0\n", 0755);
    // The file is empty; its name carries the version. Renaming or adding lib jars changes the
    // route.
    ws_.write("gradle-8.10.2/lib/gradle-launcher-8.10.2.jar", "");
    // A false result from the fs calls means success, so every setup step here and below is
    // asserted false.
    ASSERT_FALSE(fs::mkdirAll(ws_.path("bin")));
    // bin/gradle links to the installation's script. The installation's lib and init.d must be
    // found through this link, since a file in gradle-8.10.2/init.d changes the route in
    // GradleHomes.
    ASSERT_EQ(::symlink(ws_.path("gradle-8.10.2/bin/gradle").c_str(), ws_.path("bin/gradle").c_str()), 0);
    // The baseline project holds nothing that ProjectFiles treats as native: one project and
    // anonymous Maven Central only.
    ws_.write("project/settings.gradle", "rootProject.name = 'demo'\n");
    ws_.write("project/build.gradle", "plugins { id 'java' }\nrepositories { mavenCentral() }\n");
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
    // bin comes first on PATH, so "gradle" resolves to the symlink. extra adds variables such as
    // GRADLE_OPTS to the environment.
    return ws_.env(extra, ws_.path("bin") + ":/usr/bin:/bin");
  }
  // The route is "routed", "offline" or "native". "error" means the explain run itself failed:
  // that is recorded as a failure with its text, and the value is still returned for the caller's
  // own check.
  std::string route(const std::vector<std::string>& command, const std::vector<std::string>& extra = {}) {
    std::string failure;
    std::string r = ws_.explainRoute(command, env(extra), &failure);
    EXPECT_NE(r, "error") << failure;
    return r;
  }

  test::JvmWorkspace ws_;
};

// Only plain tasks and harmless -P, -D and --no-daemon options are routed, and --offline gets
// offline configuration. Options that pick other project, settings or init files, a user home or
// daemon mode, read arguments from a file, or set proxy or daemon properties (in any letter case)
// keep Gradle native. A bare -P is native too.
TEST_F(GradleExplain, Arguments) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"build"}, "routed"},
      {{"-Pfoo=bar", "build"}, "routed"},
      {{"--no-daemon", "build"}, "routed"},
      {{"-Dorg.gradle.jvmargs=-Xmx1g", "build"}, "routed"},
      {{"build", "--offline"}, "offline"},
      {{}, "native"},
      {{"-P"}, "native"},
      {{"-p", "sub", "build"}, "native"},
      {{"-b", "other.gradle"}, "native"},
      {{"-C", "rebuild", "build"}, "native"},  // upper-case short options match too
      {{"-v"}, "native"},
      {{"--version"}, "native"},
      {{"--Status"}, "native"},
      {{"--stop"}, "native"},
      {{"--daemon", "build"}, "native"},
      {{"--foreground"}, "native"},
      {{"-I", "init.gradle", "build"}, "native"},
      {{"-Iinit.gradle", "build"}, "native"},
      {{"--init-script=init.gradle", "build"}, "native"},
      {{"--project-dir=sub", "build"}, "native"},
      {{"--settings-file=s.gradle", "build"}, "native"},
      {{"--gradle-user-home=/x", "build"}, "native"},
      {{"--include-build", "../lib", "build"}, "native"},
      {{"@args.txt"}, "native"},
      {{"build", "-Dhttps.proxyHost=h"}, "native"},
      {{"build", "-DHTTP.proxyPort=1"}, "native"},
      {{"build", "-Dorg.gradle.daemon=false"}, "native"},
      {{"build", "-Porg.gradle.daemon=true"}, "native"},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> command = {"gradle"};
    command.insert(command.end(), args.begin(), args.end());
    // The joined arguments name the failing case.
    EXPECT_EQ(route(command), want) << join(args, " ");
  }
}

// Any one JVM-options or proxy variable sends the build native. An empty GRADLE_OPTS does not, and
// neither does a CA bundle named in SSL_CERT_FILE.
TEST_F(GradleExplain, Environment) {
  for (const char* variable : {"GRADLE_OPTS=-Xmx1g", "JAVA_OPTS=-Dx=y", "JAVA_TOOL_OPTIONS=-Dx=y",
                               "JDK_JAVA_OPTIONS=-Dx=y", "https_proxy=http://proxy.invalid:3128",
                               "ALL_PROXY=socks5://proxy.invalid:1080"}) {
    EXPECT_EQ(route({"gradle", "build"}, {variable}), "native") << variable;
  }
  EXPECT_EQ(route({"gradle", "build"}, {"GRADLE_OPTS=", "SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"}),
            "routed");
}

TEST_F(GradleExplain, GradleHomes) {
  struct Case {
    std::string file;
    bool directory;
    std::string want;
  };
  const Case cases[] = {
      // A regular file where a directory belongs fails the listing or lookup
      // for a reason other than absence.
      {"home/.gradle", false, "native"},
      {"home/.gradle/init.d", false, "native"},
      {"gradle-8.10.2/init.d", false, "native"},
      {"home/.gradle/gradle.properties", false, "native"},  // whatever it holds
      {"home/.gradle/init.gradle", false, "native"},
      {"home/.gradle/init.gradle.kts", false, "native"},
      {"home/.gradle/init.d/mirror.gradle", false, "native"},
      {"home/.gradle/init.d/mirror.gradle.kts", false, "native"},
      {"home/.gradle/init.d/README.txt", false, "routed"},
      {"home/.gradle/caches", true, "routed"},
      {"gradle-8.10.2/gradle.properties", false, "native"},  // the installation's own
      {"gradle-8.10.2/init.d/x.gradle", false, "native"},
  };
  // Each case creates one file or directory, checks the route and removes it again, so no case
  // sees another's files.
  for (const Case& c : cases) {
    std::string path = ws_.path(c.file);
    if (c.directory) {
      // A directory case: a caches directory in the user home leaves the route routed.
      ASSERT_FALSE(fs::mkdirAll(path));
    } else {
      ws_.write(c.file, "");
    }
    EXPECT_EQ(route({"gradle", "build"}), c.want) << c.file;
    // removeAll runs before the next case, even after a mismatch, because only the ASSERTs stop
    // the loop.
    ASSERT_FALSE(fs::removeAll(path));
  }

  // GRADLE_USER_HOME replaces ~/.gradle.
  ws_.write("home/.gradle/gradle.properties", "");
  // With GRADLE_USER_HOME set, the gradle.properties in home/.gradle, which alone made the build
  // native above, is ignored. The guh directory does not exist yet, and its absence still routes.
  EXPECT_EQ(route({"gradle", "build"}, {"GRADLE_USER_HOME=" + ws_.path("guh")}), "routed");
  ws_.write("guh/init.d/a.gradle", "");
  // An init script under GRADLE_USER_HOME/init.d counts as it would under ~/.gradle.
  EXPECT_EQ(route({"gradle", "build"}, {"GRADLE_USER_HOME=" + ws_.path("guh")}), "native");
}

TEST_F(GradleExplain, ProjectFiles) {
  struct Case {
    std::string file, content;
    std::string want;
  };
  // The size cases bracket a limit of 1048576 bytes (1 MiB): a build file of exactly that size
  // routes, and one byte more goes native.
  const Case cases[] = {
      {"project/gradle.properties", "org.gradle.jvmargs=-Xmx2g\norg.gradle.caching=true\n", "routed"},
      {"project/gradle.properties", "systemProp.https.proxyHost=proxy\n", "native"},
      {"project/gradle.properties", "org.gradle.daemon=false\n", "native"},
      {"project/build.gradle", "repositories { maven { credentials { username 'u' } } }\n", "native"},
      {"project/build.gradle.kts", "authentication { create<BasicAuthentication>(\"basic\") }\n", "native"},
      {"settings.gradle", "PluginManagement { }\n", "native"},  // a parent's, in any letter case
      {"project/settings.gradle.kts", "includeBuild(\"../lib\")\n", "native"},
      {"project/build.gradle", std::string(1048577, ' '), "native"},
      {"project/build.gradle", std::string(1048576, ' '), "routed"},
  };
  for (const Case& c : cases) {
    // This is a fresh workspace per case, set up like SetUp but without the project's settings and
    // build files, so c.file is the only project content. The workspace's destruction removes
    // c.file before the next case.
    test::JvmWorkspace ws;
    ws.write("gradle-8.10.2/bin/gradle", "#!/bin/sh\n", 0755);
    ws.write("gradle-8.10.2/lib/gradle-launcher-8.10.2.jar", "");
    ASSERT_FALSE(fs::mkdirAll(ws.path("bin")));
    ASSERT_EQ(::symlink(ws.path("gradle-8.10.2/bin/gradle").c_str(), ws.path("bin/gradle").c_str()), 0);
    // "settings.gradle" is written at the workspace root, a parent of project. Its
    // PluginManagement block counts despite the upper-case P.
    ws.write(c.file, c.content);
    // explainRoute is called directly here instead of route(), so an "error" result shows only as
    // a mismatch with c.want.
    EXPECT_EQ(ws.explainRoute({"gradle", "build"}, ws.env({}, ws.path("bin") + ":/usr/bin:/bin")), c.want)
        << c.file << ": " << c.content.substr(0, 60);
  }
  // buildSrc is inside the project, while build-logic sits at the workspace root above it. Either
  // one sends the build native.
  for (const char* dir : {"project/buildSrc", "build-logic"}) {
    ASSERT_FALSE(fs::mkdirAll(ws_.path(dir)));
    EXPECT_EQ(route({"gradle", "build"}), "native") << dir;
    ASSERT_FALSE(fs::removeAll(ws_.path(dir)));
  }
  // With both removed the baseline routes again, so the native results came from the directories
  // alone.
  EXPECT_EQ(route({"gradle", "build"}), "routed");
}

TEST_F(GradleExplain, InstalledVersion) {
  EXPECT_EQ(route({"gradle", "build"}), "routed");
  // With only gradle-launcher-7.6.jar, the installation counts as 7.6 and goes native.
  ASSERT_FALSE(fs::removeFile(ws_.path("gradle-8.10.2/lib/gradle-launcher-8.10.2.jar")));
  ws_.write("gradle-8.10.2/lib/gradle-launcher-7.6.jar", "");
  EXPECT_EQ(route({"gradle", "build"}), "native");
  ASSERT_FALSE(fs::removeFile(ws_.path("gradle-8.10.2/lib/gradle-launcher-7.6.jar")));
  // gradle-core-8.10.2.jar without any launcher jar is not accepted either.
  ws_.write("gradle-8.10.2/lib/gradle-core-8.10.2.jar", "");
  EXPECT_EQ(route({"gradle", "build"}), "native");  // not a standard installation
  // A launcher jar of 8.10 routes again, even with the core jar still present.
  ws_.write("gradle-8.10.2/lib/gradle-launcher-8.10.jar", "");
  EXPECT_EQ(route({"gradle", "build"}), "routed");
  // No Gradle on PATH at all.
  EXPECT_EQ(ws_.explainRoute({"gradle", "build"}, ws_.env()), "native");
}

TEST_F(GradleExplain, Wrapper) {
  // No wrapper in the project.
  EXPECT_EQ(route({"gradlew", "build"}), "native");
  // A wrapper of the known version whose files the built-in table cannot
  // verify stays native too, and so does every custom wrapper.
  ws_.write("project/gradlew", "#!/bin/sh\n", 0755);
  // "PK" is two bytes only, so these wrapper files cannot match a known checksum.
  ws_.write("project/gradle/wrapper/gradle-wrapper.jar", "PK");
  ws_.write("project/gradle/wrapper/gradle-wrapper.properties",
            "distributionUrl=https\\://services.gradle.org/distributions/gradle-9.2.1-bin.zip\n");
  EXPECT_EQ(route({"gradlew", "build"}), "native");
  // A custom distribution URL stays native regardless of the jar.
  ws_.write("project/gradle/wrapper/gradle-wrapper.properties",
            "distributionUrl=https\\://mirror.invalid/distributions/gradle-9.2.1-bin.zip\n");
  EXPECT_EQ(route({"gradlew", "build"}), "native");
}

TEST_F(GradleExplain, JsonDocument) {
  // TARNWICK_PORT=6443 shows up in every replacement target. The document is compared byte for
  // byte, so any change to field order, note text or indentation fails here.
  auto r = ws_.run({"--explain", "--json", "gradle", "build"}, env({"TARNWICK_PORT=6443"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({
  "schema_version": 1,
  "command": [
    "gradle",
    "build"
  ],
  "service_requirement": "network_operations",
  "environment": {},
  "url_replacements": [
    {
      "source": "Anonymous Maven Central repositories",
      "target": "https://maven.tarnwick.internal:6443/maven2/<path>"
    },
    {
      "source": "Public Gradle Plugin Portal",
      "target": "https://gradle-plugins.tarnwick.internal:6443/m2/<path>"
    },
    {
      "source": "Standard public Gradle Wrapper distribution",
      "target": "https://gradle-dist.tarnwick.internal:6443/distributions/gradle-<version>-<type>.zip"
    }
  ],
  "integrity_verification": "tool_default",
  "next_action": "tw-cli gradle build",
  "next_command": [
    "tw-cli",
    "gradle",
    "build"
  ],
  "notes": [
    "Anonymous Maven Central, Plugin Portal and recognized standard public Wrapper downloads use command-scoped configuration. Original project files, Wrapper SHA256, dependency locks and verification stay native. A single-use daemon keeps the temporary proxy scoped to this command. Explicit daemon/init/proxy, authentication, composite builds and unrecognized installations/wrappers retain native control; offline builds reuse the same accelerated cache identities."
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

}  // namespace
}  // namespace tw
