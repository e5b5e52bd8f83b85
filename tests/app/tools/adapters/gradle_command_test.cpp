/*
 * Tests the Gradle adapter: a Java-style properties reader, the version floor, finding an
 * installed Gradle through its launcher jar, checking a project's wrapper files against a table of
 * SHA-256 digests, and preparing a run. Preparing creates a private tw-gradle- directory under
 * TMPDIR. It holds an init script that points repositories at gateway URLs and, for wrapper
 * commands, a verified copy of the wrapper with its distribution address rewritten. It also puts
 * proxy properties, --init-script and --no-daemon in front of the user's arguments, and Cleanup
 * removes the directory. The fixtures replace the global knownGradleWrappers table in SetUp and
 * put it back in TearDown.
 */
#include "app/tools/adapters/gradle_command.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/tools/tool_command.h"
#include "app/tools/tool_profiles.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/jvm_project.h"
#include "support/read_file.h"

namespace tw {
namespace {

// Hex-encodes the SHA-256 digest of data using OpenSSL's one-shot EVP_Digest. size receives 32 for
// SHA-256, giving 64 lowercase hex characters. The tests use it to fill the wrapper table with
// digests that match the files they write.
std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += format("%02x", static_cast<unsigned>(digest[i]));
  return out;
}

// Lines starting with # or ! are comments. A key ends at =, : or whitespace, and blanks around the
// separator and at the end of the value are trimmed, along with a CRLF ending. A line with no
// separator is dropped. A later duplicate replaces an earlier one, and an empty value is kept.
TEST(GradleProperties, Reader) {
  auto p = parseGradleProperties(
      "# comment\n"
      "! also a comment\n"
      "distributionUrl=https\\://services.gradle.org/distributions/gradle-9.2.1-bin.zip\r\n"
      "  spaced  =  value with blanks  \n"
      "colon:x\\=y\n"
      "tab\tz\\\\:w\n"
      "lonely\n"
      "repeat=1\n"
      "repeat=2\n"
      "empty=\n"
      "k\\:ey=v\n");
  EXPECT_EQ(p["distributionUrl"], "https://services.gradle.org/distributions/gradle-9.2.1-bin.zip");
  EXPECT_EQ(p["spaced"], "value with blanks");
  EXPECT_EQ(p["colon"], "x=y");
  EXPECT_EQ(p["tab"], "z\\:w");  // one pass, left to right
  EXPECT_EQ(p.count("lonely"), 0u);
  EXPECT_EQ(p["repeat"], "2");
  EXPECT_EQ(p.count("empty"), 1u);
  EXPECT_EQ(p["empty"], "");
  // The key text k\:ey ends at the colon despite the backslash before it, which stays in the key.
  EXPECT_EQ(p["k\\"], "ey=v");  // keys are not unescaped
  EXPECT_EQ(p.count("# comment"), 0u);
}

// The major version must be 8 or higher, written as dot-separated digits. "10" alone passes, but
// "7" is below the floor, and a leading v or a letter inside a part fails.
TEST(GradleVersions, Supported) {
  const std::pair<const char*, bool> cases[] = {
      {"8.0", true}, {"8.10.2", true}, {"9.2.1", true}, {"10", true}, {"7.6.4", false},
      {"7", false},  {"", false},      {"v8.1", false}, {"8a.1", false},
  };
  for (const auto& [version, want] : cases) EXPECT_EQ(supportedGradle(version), want) << version;
}

// The gradle on PATH is a symlink. It is resolved to gradle-x/bin, and the installation root is
// its parent. The version must come from a gradle-launcher-<version>.jar in lib, and a gradle-api
// jar alone does not identify an installation.
TEST(GradleInstallation, LauncherVersion) {
  test::JvmWorkspace ws;
  ws.write("gradle-x/bin/gradle", "#!/bin/sh\n", 0755);
  ASSERT_FALSE(fs::mkdirAll(ws.path("bin")));
  ASSERT_EQ(::symlink(ws.path("gradle-x/bin/gradle").c_str(), ws.path("bin/gradle").c_str()), 0);
  test::ScopedEnv path{"PATH", ws.path("bin")};

  // With no lib directory yet, the error is the failed open of that directory.
  auto found = installedGradle();
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(hasPrefix(found.error().text(), "open " + ws.path("gradle-x/lib") + ":")) << found.error().text();

  ws.write("gradle-x/lib/gradle-api-8.10.jar", "");
  found = installedGradle();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text(), "cannot identify a standard Gradle installation");

  ws.write("gradle-x/lib/gradle-launcher-8.10.jar", "");
  found = installedGradle();
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->Root, ws.path("gradle-x"));
  EXPECT_EQ(found->Version, "8.10");

  // The first matching name in name order decides.
  ws.write("gradle-x/lib/gradle-launcher-8.10.2.jar", "");
  // "gradle-launcher-8.10.2.jar" sorts before "gradle-launcher-8.10.jar" because '2' comes before
  // 'j', so 8.10.2 wins.
  EXPECT_EQ(installedGradle()->Version, "8.10.2");

  // A PATH directory holding no gradle gives the exec lookup error unchanged.
  test::ScopedEnv nothing{"PATH", ws.path("home")};
  found = installedGradle();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text(), "exec: \"gradle\": executable file not found in $PATH");
}

// A project with a wrapper in the current directory, and a wrapper table
// that knows its files.
class GradleWrapperTest : public ::testing::Test {
 protected:
  // Installs a one-entry table whose jar and Unix script digests match the files written below.
  // cwd_ has already moved into the project, so readGradleWrapper finds the files by relative
  // path.
  void SetUp() override {
    saved_ = knownGradleWrappers;
    knownGradleWrappers = {{"9.2.1", {sha256(jar_), sha256(script_), sha256("windows script")}}};
    ws_.write("project/gradle/wrapper/gradle-wrapper.jar", jar_);
    ws_.write("project/gradlew", script_, 0755);
    writeProperties("distributionUrl=https\\://services.gradle.org/distributions/gradle-9.2.1-bin.zip\n");
  }
  // Restores the table so later tests see the built-in entries again.
  void TearDown() override { knownGradleWrappers = saved_; }

  void writeProperties(const std::string& content) {
    ws_.write("project/gradle/wrapper/gradle-wrapper.properties", content);
  }
  // Reduces the result to "ok" or its error text for the table-driven checks.
  std::string message() {
    auto wrapper = readGradleWrapper();
    return wrapper ? "ok" : wrapper.error().text();
  }

  test::JvmWorkspace ws_;
  // Declared after ws_ so the workspace exists when the working directory moves into its project.
  // Reordering these members would break that.
  test::ScopedCwd cwd_{ws_.project()};
  std::string jar_ = "PK\x03\x04 wrapper jar bytes";
  std::string script_ = "#!/bin/sh\necho gradlew \"$@\"\n";
  std::map<std::string, gradleWrapperHashes> saved_;
};

// The version comes from the distribution file name, DistributionPath keeps only the path of the
// address, and the raw properties and both file contents are returned for copying later. CRLF
// endings and an empty zipStoreBase are accepted.
TEST_F(GradleWrapperTest, Accepted) {
  ASSERT_TRUE(cwd_.ok());
  const std::string properties =
      "#Gradle\r\ndistributionBase=GRADLE_USER_HOME\r\ndistributionPath=wrapper/dists\r\n"
      "distributionUrl=https\\://services.gradle.org/distributions/gradle-9.2.1-bin.zip\r\nzipStoreBase=\r\n";
  writeProperties(properties);
  auto wrapper = readGradleWrapper();
  ASSERT_TRUE(wrapper.ok()) << wrapper.error().text();
  EXPECT_EQ(wrapper->Version, "9.2.1");
  EXPECT_EQ(wrapper->Script, "./gradlew");
  EXPECT_EQ(wrapper->Properties, properties);
  EXPECT_EQ(wrapper->DistributionPath, "/distributions/gradle-9.2.1-bin.zip");
  EXPECT_EQ(wrapper->JarContent, jar_);
  EXPECT_EQ(wrapper->ScriptContent, script_);

  // A second standard host and an explicit default port 443 are accepted too.
  for (const char* url : {"https://downloads.gradle.org/distributions/gradle-9.2.1-all.zip",
                          "https://services.gradle.org:443/distributions/gradle-9.2.1-bin.zip"}) {
    writeProperties(std::string("distributionUrl=") + url + "\n");
    EXPECT_EQ(message(), "ok") << url;
  }
}

// Anything other than https to a standard host on the default port with a plain path is a custom
// distribution and runs natively. That covers http, a query, a fragment, user info, another port
// or host, a differently cased host, or no address at all. On a standard address, a version below
// the floor, a src archive or a path outside /distributions is unsupported. A changed zipStoreBase
// or distributionBase keeps the native cache. A supported version missing from the table is
// unrecognized.
TEST_F(GradleWrapperTest, Messages) {
  const std::string custom = "custom Wrapper distribution remains native";
  const std::pair<std::string, std::string> cases[] = {
      {"distributionUrl=http\\://services.gradle.org/distributions/gradle-9.2.1-bin.zip", custom},
      {"distributionUrl=https://services.gradle.org/distributions/gradle-9.2.1-bin.zip?x=1", custom},
      {"distributionUrl=https://services.gradle.org/distributions/gradle-9.2.1-bin.zip#f", custom},
      {"distributionUrl=https://user@services.gradle.org/distributions/gradle-9.2.1-bin.zip", custom},
      {"distributionUrl=https://services.gradle.org:8443/distributions/gradle-9.2.1-bin.zip", custom},
      {"distributionUrl=https://mirror.invalid/distributions/gradle-9.2.1-bin.zip", custom},
      {"distributionUrl=https://Services.gradle.org/distributions/gradle-9.2.1-bin.zip", custom},
      {"distributionBase=GRADLE_USER_HOME", custom},  // no address at all
      {"distributionUrl=https://services.gradle.org/distributions/gradle-7.6.4-bin.zip",
       "unsupported Wrapper distribution"},
      {"distributionUrl=https://services.gradle.org/distributions/gradle-9.2.1-src.zip",
       "unsupported Wrapper distribution"},
      {"distributionUrl=https://services.gradle.org/other/gradle-9.2.1-bin.zip", "unsupported Wrapper distribution"},
      {"distributionUrl=https://services.gradle.org/distributions/gradle-9.2.1-bin.zip\nzipStoreBase=PROJECT",
       "custom Wrapper cache base remains native"},
      {"distributionUrl=https://services.gradle.org/distributions/gradle-9.2.1-bin.zip\ndistributionBase=PROJECT",
       "custom Wrapper cache base remains native"},
      {"distributionUrl=https://services.gradle.org/distributions/gradle-8.14.3-bin.zip",
       "unrecognized Wrapper version remains native"},
  };
  for (const auto& [properties, want] : cases) {
    writeProperties(properties + "\n");
    EXPECT_EQ(message(), want) << properties;
  }

  // The limit is 131072 bytes. This file is the address line plus "#" plus 131072 x's, so it is
  // over the limit, while atLimit is padded to exactly 131072 bytes and passes.
  writeProperties("distributionUrl=https://services.gradle.org/distributions/gradle-9.2.1-bin.zip\n#" +
                  std::string(131072, 'x'));
  EXPECT_EQ(message(), "Wrapper properties too large");
  std::string atLimit = "distributionUrl=https://services.gradle.org/distributions/gradle-9.2.1-bin.zip\n#";
  atLimit += std::string(131072 - atLimit.size(), 'x');
  writeProperties(atLimit);
  EXPECT_EQ(message(), "ok");
}

// Any change to gradlew or the jar changes its digest, so the wrapper no longer verifies.
// Restoring both makes it pass again.
TEST_F(GradleWrapperTest, ExecutableFiles) {
  ws_.write("project/gradlew", script_ + "# changed\n", 0755);
  EXPECT_EQ(message(), "custom Wrapper executable remains native");
  ws_.write("project/gradlew", script_, 0755);
  ws_.write("project/gradle/wrapper/gradle-wrapper.jar", jar_ + "x");
  EXPECT_EQ(message(), "custom Wrapper executable remains native");
  ws_.write("project/gradle/wrapper/gradle-wrapper.jar", jar_);
  EXPECT_EQ(message(), "ok");

  // The Windows script's digest does not verify the Unix script.
  knownGradleWrappers["9.2.1"].Unix = sha256("windows script");
  // Each file is checked only against its own slot, so a digest that is valid elsewhere in the
  // entry does not help.
  EXPECT_EQ(message(), "custom Wrapper executable remains native");
  knownGradleWrappers["9.2.1"].Unix = sha256(script_);

  // Pipes in place of the wrapper files are not waited on.
  ASSERT_FALSE(fs::removeFile(ws_.path("project/gradlew")));
  // The expectation returning at all shows the FIFO at the script path is turned away without
  // being read.
  ASSERT_EQ(::mkfifo(ws_.path("project/gradlew").c_str(), 0600), 0);
  EXPECT_EQ(message(), "custom Wrapper executable remains native");
  // Removing files one by one shows the checking order through the errors. The properties file
  // comes first, then the jar, then the script, and paths are reported relative to the project
  // directory.
  ASSERT_FALSE(fs::removeFile(ws_.path("project/gradlew")));
  EXPECT_EQ(message(), "open ./gradlew: no such file or directory");
  ASSERT_FALSE(fs::removeFile(ws_.path("project/gradle/wrapper/gradle-wrapper.jar")));
  EXPECT_EQ(message(), "open gradle/wrapper/gradle-wrapper.jar: no such file or directory");
  ASSERT_FALSE(fs::removeFile(ws_.path("project/gradle/wrapper/gradle-wrapper.properties")));
  EXPECT_EQ(message(), "open gradle/wrapper/gradle-wrapper.properties: no such file or directory");
  ASSERT_EQ(::mkfifo(ws_.path("project/gradle/wrapper/gradle-wrapper.properties").c_str(), 0600), 0);
  // A FIFO in place of the properties file is reported as a custom distribution rather than waited
  // on.
  EXPECT_EQ(message(), "custom Wrapper distribution remains native");
}

// The built-in table names 9.2.1, but without its published digests no
// wrapper file verifies: every wrapper project runs natively.
TEST_F(GradleWrapperTest, BuiltInTableVerifiesNothingWithoutDigests) {
  // Restores the built-in table. The body runs only when a digest in the entry is empty. In that
  // case no file verifies, not even an empty one, because a computed digest is always 64 hex
  // characters and never equals an empty entry.
  knownGradleWrappers = saved_;
  ASSERT_EQ(knownGradleWrappers.count("9.2.1"), 1u);
  EXPECT_EQ(knownGradleWrappers.size(), 1u);
  const gradleWrapperHashes& builtIn = knownGradleWrappers.at("9.2.1");
  if (builtIn.Jar.empty() || builtIn.Unix.empty()) {
    EXPECT_EQ(message(), "custom Wrapper executable remains native");
    ws_.write("project/gradlew", "", 0755);
    ws_.write("project/gradle/wrapper/gradle-wrapper.jar", "");
    EXPECT_EQ(message(), "custom Wrapper executable remains native");
  }
}

// Adds a command builder and inspection helpers. TMPDIR points at the workspace's tmp directory,
// so every directory that preparing creates shows up in leftovers().
class GradleRuntimeTest : public GradleWrapperTest {
 protected:
  // Sets HTTPS_PROXY to the relay unless proxy is empty. The extra KEEP variable checks that the
  // environment passes through unchanged. The three gateway URLs for port 5443 are listed in
  // maven, plugins, distributions order, the order that preparing indexes.
  toolCommand command(std::string name, std::vector<std::string> args, std::string proxy = "http://127.0.0.1:40111") {
    toolCommand c;
    c.Name = std::move(name);
    c.Args = std::move(args);
    if (!proxy.empty()) c.Environment["HTTPS_PROXY"] = proxy;
    c.Environment["KEEP"] = "1";
    c.GatewayURLs = {gradleMavenURL("5443"), gradlePluginsURL("5443"), gradleDistributionsURL("5443")};
    return c;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(ws_.tmp())) names.push_back(e.path().string());
    return names;
  }
  // Returns only the permission bits, or 0 when stat fails, so a missing path fails any mode
  // check.
  unsigned modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  // Set after the base fixture is built, so ws_.tmp() already exists.
  test::ScopedEnv tmpdir_{"TMPDIR", ws_.tmp()};
};

// A plain command gets one 0700 tw-gradle- directory with a 0600 init script built from the first
// two gateway URLs. The relay's host and port are set for both https and http, with loopback
// addresses excluded through nonProxyHosts. Then come --init-script, its path, and --no-daemon
// before the user's arguments.
TEST_F(GradleRuntimeTest, PlainGradle) {
  toolCommand planned = command("gradle", {"build", "-x", "test"});
  auto prepared = prepareGradleRuntime(planned);
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  const toolCommand& c = prepared->Command;
  ASSERT_EQ(leftovers().size(), 1u);
  const std::string dir = leftovers().front();
  EXPECT_TRUE(hasPrefix(fs::baseName(dir), "tw-gradle-")) << dir;
  EXPECT_EQ(modeOf(dir), 0700u);
  const std::string init = fs::joinPath(dir, "tw-init.gradle");
  EXPECT_EQ(modeOf(init), 0600u);
  EXPECT_EQ(*test::readFile(init), gradleInitScript(planned.GatewayURLs[0], planned.GatewayURLs[1]));
  EXPECT_EQ(c.Name, "gradle");
  EXPECT_EQ(c.Args, (std::vector<std::string>{"-Dhttps.proxyHost=127.0.0.1", "-Dhttps.proxyPort=40111",
                                              "-Dhttp.proxyHost=127.0.0.1", "-Dhttp.proxyPort=40111",
                                              "-Dhttp.nonProxyHosts=localhost|127.*|[::1]", "--init-script", init,
                                              "--no-daemon", "build", "-x", "test"}));
  EXPECT_EQ(c.Environment, planned.Environment);
  EXPECT_EQ(c.GatewayURLs, planned.GatewayURLs);
  EXPECT_FALSE(c.LocalConfigurationOnly);
  // No wrapper files for the plain row.
  EXPECT_FALSE(fs::exists(fs::joinPath(dir, "gradle")));
  // Cleanup removes the whole directory, leaving TMPDIR empty.
  prepared->Cleanup();
  EXPECT_TRUE(leftovers().empty());

  // A single "--no-daemon", where the user put it.
  prepared = prepareGradleRuntime(command("gradle", {"--no-daemon", "build"}));
  ASSERT_TRUE(prepared.ok());
  std::vector<std::string> args = prepared->Command.Args;
  // The user's own --no-daemon is not duplicated and stays just before build.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--no-daemon"), 1);
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--no-daemon", "build"}));
  prepared->Cleanup();

  // Offline: no proxy arguments, no relay needed.
  toolCommand offline = command("gradle", {"build", "--offline"}, "");
  offline.LocalConfigurationOnly = true;
  prepared = prepareGradleRuntime(offline);
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  // The five arguments are --init-script, its path, --no-daemon, build and --offline, with no
  // proxy properties in front.
  EXPECT_EQ(prepared->Command.Args.size(), 5u);
  EXPECT_EQ(prepared->Command.Args[0], "--init-script");
  EXPECT_EQ(prepared->Command.Args[2], "--no-daemon");
  prepared->Cleanup();
  EXPECT_TRUE(leftovers().empty());
}

// The wrapper reads its own options only up to the first one it does not
// know: the relay's system properties and the user's leading wrapper
// options (system properties, quiet) stand in front of "--init-script", the
// rest of the user's arguments after it, in their order.
TEST_F(GradleRuntimeTest, WrapperOptionsComeBeforeTheInitScript) {
  const std::vector<std::string> relay = {"-Dhttps.proxyHost=127.0.0.1", "-Dhttps.proxyPort=40111",
                                          "-Dhttp.proxyHost=127.0.0.1", "-Dhttp.proxyPort=40111",
                                          "-Dhttp.nonProxyHosts=localhost|127.*|[::1]"};
  struct Row {
    std::vector<std::string> args;
    size_t leading;  // how many of them the wrapper reads
    bool offline;
  };
  // In the second row, "-D a=1" and "--system-prop b=2" each use two arguments, so 2 + 2 + 1 + 1 +
  // 1 + 1 = 8 leading arguments before build. In the third, --no-daemon ends the scan after one,
  // and because it is present none is added. In the fourth, --info comes first, so nothing leads.
  const std::vector<Row> rows = {
      {{"-Djavax.net.ssl.trustStore=/t.p12", "build", "-Dx=1"}, 1, false},
      {{"-D", "a=1", "--system-prop", "b=2", "--system-prop=c=3", "-q", "--quiet", "-Dd=4", "build"}, 8, false},
      {{"-Dx=1", "--no-daemon", "-Dy=2", "build"}, 1, false},
      {{"--info", "-Dx=1", "build"}, 0, false},
      {{"-Dx=1", "-D"}, 1, false},  // a last "-D" without its value is not the wrapper's
      {{"-Dx=1", "build", "--offline"}, 1, true},
  };
  for (const Row& row : rows) {
    toolCommand planned = command("gradle", row.args, row.offline ? "" : "http://127.0.0.1:40111");
    planned.LocalConfigurationOnly = row.offline;
    auto prepared = prepareGradleRuntime(planned);
    ASSERT_TRUE(prepared.ok()) << prepared.error().text();
    const std::string init = fs::joinPath(leftovers().front(), "tw-init.gradle");
    std::vector<std::string> want = row.offline ? std::vector<std::string>{} : relay;
    want.insert(want.end(), row.args.begin(), row.args.begin() + static_cast<std::ptrdiff_t>(row.leading));
    want.push_back("--init-script");
    want.push_back(init);
    // --no-daemon is inserted only when the user did not give it; otherwise it stays among their
    // arguments.
    if (std::find(row.args.begin(), row.args.end(), "--no-daemon") == row.args.end()) want.push_back("--no-daemon");
    want.insert(want.end(), row.args.begin() + static_cast<std::ptrdiff_t>(row.leading), row.args.end());
    EXPECT_EQ(prepared->Command.Args, want) << join(row.args, " ");
    prepared->Cleanup();
  }
}

// Both Maven Central addresses map to the maven gateway. The plugin portal maps to the plugins
// gateway, which is also added to the settings plugin repositories. The rewrite is applied to
// settings, project and buildscript repositories, and the script contains the credentials and
// authentication checks and the trailing-slash strip listed below.
TEST_F(GradleRuntimeTest, InitScript) {
  std::string script = gradleInitScript("https://maven.tarnwick.internal:5443/maven2",
                                        "https://gradle-plugins.tarnwick.internal:5443/m2/");
  EXPECT_NE(script.find("import org.gradle.api.artifacts.repositories.MavenArtifactRepository\n"), std::string::npos);
  EXPECT_NE(script.find("\"https://repo.maven.apache.org/maven2\": \"https://maven.tarnwick.internal:5443/maven2\""),
            std::string::npos);
  EXPECT_NE(script.find("\"https://repo1.maven.org/maven2\": \"https://maven.tarnwick.internal:5443/maven2\""),
            std::string::npos);
  EXPECT_NE(script.find("\"https://plugins.gradle.org/m2\": \"https://gradle-plugins.tarnwick.internal:5443/m2/\""),
            std::string::npos);
  EXPECT_NE(script.find("settings.pluginManagement.repositories.maven { url = "
                        "\"https://gradle-plugins.tarnwick.internal:5443/m2/\" }"),
            std::string::npos);
  for (const char* part : {"getConfiguredCredentials().isPresent()", "authentication.isEmpty()",
                           "settings.dependencyResolutionManagement.repositories.all(twRewrite)",
                           "project.repositories.all(twRewrite)", "project.buildscript.repositories.all(twRewrite)",
                           "replaceAll('/+$', '')"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  // Values are literals: quotes, backslashes and "$" cannot break out.
  std::string odd = gradleInitScript("https://x/\"$y\\", "p");
  EXPECT_NE(odd.find("\"https://x/\\\"\\$y\\\\\""), std::string::npos) << odd;
}

// The copy holds gradlew at 0700, the gradle and gradle/wrapper directories at 0700, and the jar
// and properties at 0600. Every distributionUrl line is rewritten to the gateway host and port,
// with the colon escaped, and written as key=value. That includes the second one, which has
// leading blanks and spaces around the equals sign. Other lines and each line's own ending are
// kept, and the command name becomes the copied script.
TEST_F(GradleRuntimeTest, WrapperCopy) {
  const std::string properties =
      "#Gradle\r\n"
      "distributionBase=GRADLE_USER_HOME\r\n"
      "distributionUrl=https\\://services.gradle.org/distributions/gradle-9.2.1-bin.zip\r\n"
      "distributionSha256Sum=abc\r\n"
      "  distributionUrl = https\\://services.gradle.org/distributions/gradle-9.2.1-bin.zip\n"
      "zipStorePath=wrapper/dists";
  writeProperties(properties);
  auto prepared = prepareGradleRuntime(command("./gradlew", {"build"}));
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  const std::string dir = leftovers().front();
  const std::string script = fs::joinPath(dir, "gradlew");
  EXPECT_EQ(prepared->Command.Name, script);
  EXPECT_EQ(modeOf(script), 0700u);
  EXPECT_EQ(*test::readFile(script), script_);
  EXPECT_EQ(modeOf(fs::joinPath(dir, "gradle")), 0700u);
  EXPECT_EQ(modeOf(fs::joinPath(dir, "gradle/wrapper")), 0700u);
  EXPECT_EQ(modeOf(fs::joinPath(dir, "gradle/wrapper/gradle-wrapper.jar")), 0600u);
  EXPECT_EQ(*test::readFile(fs::joinPath(dir, "gradle/wrapper/gradle-wrapper.jar")), jar_);
  EXPECT_EQ(modeOf(fs::joinPath(dir, "gradle/wrapper/gradle-wrapper.properties")), 0600u);
  EXPECT_EQ(*test::readFile(fs::joinPath(dir, "gradle/wrapper/gradle-wrapper.properties")),
            "#Gradle\r\n"
            "distributionBase=GRADLE_USER_HOME\r\n"
            "distributionUrl=https\\://gradle-dist.tarnwick.internal\\:5443/distributions/gradle-9.2.1-bin.zip\r\n"
            "distributionSha256Sum=abc\r\n"
            "distributionUrl=https\\://gradle-dist.tarnwick.internal\\:5443/distributions/gradle-9.2.1-bin.zip\n"
            "zipStorePath=wrapper/dists");
  // The project's own files are untouched.
  EXPECT_EQ(*test::readFile(ws_.path("project/gradle/wrapper/gradle-wrapper.properties")), properties);
  prepared->Cleanup();
  EXPECT_TRUE(leftovers().empty());

  // The Windows spelling of the name is a wrapper command too.
  prepared = prepareGradleRuntime(command(".\\gradlew.bat", {"build"}));
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  // The copy is still named gradlew.
  EXPECT_EQ(prepared->Command.Name, fs::joinPath(leftovers().front(), "gradlew"));
  prepared->Cleanup();

  // Offline wrapper runs still get the copy with the gateway address.
  toolCommand offline = command("./gradlew", {"build", "--offline"}, "");
  offline.LocalConfigurationOnly = true;
  prepared = prepareGradleRuntime(offline);
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  // The copy is made even without a relay.
  EXPECT_TRUE(fs::exists(fs::joinPath(leftovers().front(), "gradle/wrapper/gradle-wrapper.jar")));
  prepared->Cleanup();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(GradleRuntimeTest, FailuresLeaveNothing) {
  toolCommand two = command("gradle", {"build"});
  two.GatewayURLs.pop_back();
  EXPECT_EQ(prepareGradleRuntime(two).error().text(), "Gradle requires three gateway entries");

  for (const char* relay : {"", "http://user@127.0.0.1:1", "http://localhost:1", "https://127.0.0.1:1",
                            "http://127.0.0.1", "socks5://127.0.0.1:1"}) {
    auto prepared = prepareGradleRuntime(command("gradle", {"build"}, relay));
    ASSERT_FALSE(prepared.ok()) << relay;
    EXPECT_EQ(prepared.error().text(), "Gradle requires the command-scoped local proxy") << relay;
  }
  EXPECT_TRUE(leftovers().empty());

  // An unverified wrapper fails preparation with the reader's message and creates nothing.
  writeProperties("distributionUrl=https://services.gradle.org/distributions/gradle-8.14.3-bin.zip\n");
  auto prepared = prepareGradleRuntime(command("./gradlew", {"build"}));
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().text(), "unrecognized Wrapper version remains native");
  EXPECT_TRUE(leftovers().empty());

  // A TMPDIR that does not exist makes creating the directory fail.
  test::ScopedEnv missing{"TMPDIR", ws_.path("missing")};
  EXPECT_FALSE(prepareGradleRuntime(command("gradle", {"build"})).ok());
}

// Through the tool runner: the copy that runs is the verified script, next to
// the rewritten properties, in the user's current directory.
TEST_F(GradleRuntimeTest, TheRunnerRunsTheVerifiedCopy) {
  const std::string record = ws_.path("record");
  script_ = "#!/bin/sh\n"
            "echo \"$0\" > '" + record + ".script'\n"
            "pwd > '" + record + ".cwd'\n"
            "cat \"${0%/*}/gradle/wrapper/gradle-wrapper.properties\" > '" + record + ".properties'\n"
            "printf '%s\\n' \"$@\" > '" + record + ".args'\n";
  ws_.write("project/gradlew", script_, 0755);
  knownGradleWrappers["9.2.1"].Unix = sha256(script_);

  toolCommand planned = command("./gradlew", {"build", "--offline"}, "");
  planned.LocalConfigurationOnly = true;
  realToolCommandRunner runner;
  // A falsy result means the run succeeded. With LocalConfigurationOnly and no proxy, no relay is
  // involved.
  ASSERT_FALSE(runner.Run(Context::background(), planned));
  std::string ran = *test::readFile(record + ".script");
  EXPECT_TRUE(hasPrefix(ran, ws_.tmp() + "/tw-gradle-")) << ran;
  EXPECT_TRUE(hasSuffix(ran, "/gradlew\n")) << ran;
  // The copy lives under TMPDIR but runs with the project as its working directory.
  EXPECT_EQ(*test::readFile(record + ".cwd"), ws_.project() + "\n");
  EXPECT_EQ(*test::readFile(record + ".properties"),
            "distributionUrl=https\\://gradle-dist.tarnwick.internal\\:5443/distributions/gradle-9.2.1-bin.zip\n");
  // The user's arguments come last, after the init-script pair and --no-daemon.
  EXPECT_TRUE(hasSuffix(*test::readFile(record + ".args"), "--no-daemon\nbuild\n--offline\n"));
  // The runner cleans up the directory after the run.
  EXPECT_TRUE(leftovers().empty());
}

// Both rows share the same capabilities, the 8.0.0 floor and the version check. ConfigureCommand
// for port 7443 fills the three gateway URLs in order and marks this --offline run as local
// configuration only. URLReplacements describes the same three routes in the same order.
TEST(GradleProfile, Rows) {
  const toolProfile* plain = findToolProfile("gradle");
  const toolProfile* wrapper = findToolProfile("gradlew");
  ASSERT_TRUE(plain && wrapper);
  EXPECT_EQ(plain->Executable, "gradle");
  EXPECT_EQ(wrapper->Executable, "./gradlew");
  for (const toolProfile* row : {plain, wrapper}) {
    EXPECT_EQ(row->RequiredCapabilities,
              (std::vector<std::string>{"download-gateway.v1", "route.maven.v1", "route.gradle-plugins.v1",
                                        "route.gradle-distributions.v1"}));
    EXPECT_EQ(row->MinimumVersion, "8.0.0");
    EXPECT_TRUE(row->CheckVersion);
    toolCommand c;
    c.Args = {"build", "--offline"};
    EXPECT_FALSE(row->ConfigureCommand("7443", c));
    EXPECT_EQ(c.GatewayURLs, (std::vector<std::string>{"https://maven.tarnwick.internal:7443/maven2",
                                                       "https://gradle-plugins.tarnwick.internal:7443/m2/",
                                                       "https://gradle-dist.tarnwick.internal:7443/"}));
    EXPECT_TRUE(c.LocalConfigurationOnly);
    auto rows = row->URLReplacements("7443");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Source, "Anonymous Maven Central repositories");
    EXPECT_EQ(rows[0].Target, "https://maven.tarnwick.internal:7443/maven2/<path>");
    EXPECT_EQ(rows[1].Source, "Public Gradle Plugin Portal");
    EXPECT_EQ(rows[1].Target, "https://gradle-plugins.tarnwick.internal:7443/m2/<path>");
    EXPECT_EQ(rows[2].Source, "Standard public Gradle Wrapper distribution");
    EXPECT_EQ(rows[2].Target, "https://gradle-dist.tarnwick.internal:7443/distributions/gradle-<version>-<type>.zip");
  }
}

}  // namespace
}  // namespace tw
