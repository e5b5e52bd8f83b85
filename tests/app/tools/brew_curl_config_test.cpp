// The process-local curl configuration of routed brew commands.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "app/tools/brew_local_routing.h"
#include "platform/strings.h"
#include "app/tools/tool_adapter_test_support.h"

namespace tw {
namespace {

using overridesTable = std::map<std::string, std::string>;

// Runs each test with its own TMPDIR, so leftovers are seen.
class BrewCurlConfigTest : public ::testing::Test {
 protected:
  // A fresh temporary directory per test serves as TMPDIR, so any file the code leaves behind
  // shows up in tmpFiles().
  tw::testing::TempDir tmp_;

  std::vector<std::string> baseEnv() const { return {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp_.path()}; }

  // Lists what is in the temporary directory except "." and ".."; a directory that cannot be
  // opened gives an empty list.
  std::vector<std::string> tmpFiles() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(tmp_.path().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
      }
      ::closedir(d);
    }
    return out;
  }

  // API and artifact domains on gateway hosts at `port`; the bottle domain stays on ghcr.io and is
  // expected to get no resolve line.
  static overridesTable routed(const std::string& port = "5443") {
    return {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal:" + port},
            {"HOMEBREW_ARTIFACT_DOMAIN", "https://brew-bottles.tarnwick.internal:" + port},
            {"HOMEBREW_BOTTLE_DOMAIN", "https://ghcr.io/v2/homebrew/core"}};
  }
};

TEST_F(BrewCurlConfigTest, WritesPinsAndRemovesThem) {
  test::ControlledEnvironment controlled(baseEnv());
  auto prepared = prepareBrewCurlConfig(routed());
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  const std::string path = prepared->environment.at("HOMEBREW_CURLRC");
  EXPECT_EQ(prepared->cleanup.path(), path);
  EXPECT_EQ(fs::dirName(path), tmp_.path());
  EXPECT_TRUE(hasPrefix(fs::baseName(path), "tw-cli-brew-curl-"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is expected to be readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tw::testing::detail::readFile(path),
            "resolve = \"brew-api.tarnwick.internal:5443:127.0.0.1\"\n"
            "resolve = \"brew-bottles.tarnwick.internal:5443:127.0.0.1\"\n");
  overridesTable want = routed();
  want["HOMEBREW_CURLRC"] = path;
  // The returned environment is the overrides unchanged plus HOMEBREW_CURLRC pointing at the new
  // file.
  EXPECT_EQ(prepared->environment, want);

  prepared->cleanup.remove();
  EXPECT_FALSE(fs::exists(path));
  prepared->cleanup.remove();  // a second run does nothing
  EXPECT_TRUE(tmpFiles().empty());

  // The guard alone removes the file too.
  { auto again = prepareBrewCurlConfig(routed()); ASSERT_TRUE(again.ok()); EXPECT_EQ(tmpFiles().size(), 1u); }
  // The guard's destructor removes the file when the result goes out of scope without remove()
  // being called.
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(BrewCurlConfigTest, ChainsTheUsersFile) {
  std::vector<std::string> e = baseEnv();
  // A path with a space, double quotes and a backslash, to check the quoting of the chained file.
  e.push_back("HOMEBREW_CURLRC=/home/u/my \"curl\"\\rc");
  test::ControlledEnvironment controlled(e);
  auto prepared = prepareBrewCurlConfig(routed());
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  // The user's file is chained first with a config line, each double quote and backslash escaped
  // with a backslash, and then the pins follow.
  EXPECT_EQ(tw::testing::detail::readFile(prepared->environment.at("HOMEBREW_CURLRC")),
            "config = \"/home/u/my \\\"curl\\\"\\\\rc\"\n"
            "resolve = \"brew-api.tarnwick.internal:5443:127.0.0.1\"\n"
            "resolve = \"brew-bottles.tarnwick.internal:5443:127.0.0.1\"\n");

  // An override wins over the process environment.
  overridesTable overrides = routed();
  overrides["HOMEBREW_CURLRC"] = "/etc/curlrc";
  auto fromOverride = prepareBrewCurlConfig(overrides);
  ASSERT_TRUE(fromOverride.ok());
  // A HOMEBREW_CURLRC override is chained instead of the process environment's value.
  EXPECT_TRUE(hasPrefix(tw::testing::detail::readFile(fromOverride->environment.at("HOMEBREW_CURLRC")),
                        "config = \"/etc/curlrc\"\n"));
}

TEST_F(BrewCurlConfigTest, Decisions) {
  struct Case {
    std::string name;
    overridesTable overrides;
    std::vector<std::string> env;
    std::string error;     // empty: success
    std::string content;   // empty: unchanged, no file
  };
  const std::string apiPin = "resolve = \"brew-api.tarnwick.internal:5443:127.0.0.1\"\n";
  // No file is written when the API domain is public, is only in the environment, differs from the
  // gateway host in letter case, or uses plain http; a relative user path also leaves everything
  // unchanged.
  const Case cases[] = {
      {"public API", {{"HOMEBREW_API_DOMAIN", "https://formulae.brew.sh/api"}}, {}, "", ""},
      {"no API override", {}, {"HOMEBREW_API_DOMAIN=https://brew-api.tarnwick.internal:5443"}, "", ""},
      {"API host in other letter case", {{"HOMEBREW_API_DOMAIN", "https://Brew-API.tarnwick.internal:5443"}}, {}, "",
       ""},
      {"plain http API", {{"HOMEBREW_API_DOMAIN", "http://brew-api.tarnwick.internal:5443"}}, {}, "", ""},
      {"relative HOMEBREW_CURLRC", routed(), {"HOMEBREW_CURLRC=1"}, "", ""},
      {"control characters", routed(), {"HOMEBREW_CURLRC=/x\ny"}, "Homebrew curl configuration path contains control characters", ""},
      {"port 05443", {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal:05443"}}, {}, "invalid Homebrew gateway port", ""},
      {"port 0", {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal:0"}}, {}, "invalid Homebrew gateway port", ""},
      {"no port", {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal/"}}, {}, "",
       "resolve = \"brew-api.tarnwick.internal:443:127.0.0.1\"\n"},
      {"artifact on another port",
       {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal:5443"},
        {"HOMEBREW_ARTIFACT_DOMAIN", "https://brew-bottles.tarnwick.internal:6443"}},
       {}, "", apiPin},
      {"artifact without a port",
       {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal"},
        {"HOMEBREW_ARTIFACT_DOMAIN", "https://brew-bottles.tarnwick.internal"}},
       {}, "", "resolve = \"brew-api.tarnwick.internal:443:127.0.0.1\"\n"},
      {"artifact host in other letter case, from the environment",
       {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal:5443"}},
       {"HOMEBREW_ARTIFACT_DOMAIN=https://Brew-Bottles.tarnwick.internal:5443/x"}, "",
       apiPin + "resolve = \"Brew-Bottles.tarnwick.internal:5443:127.0.0.1\"\n"},
      {"artifact on the GHCR mirror",
       {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal:5443"},
        {"HOMEBREW_ARTIFACT_DOMAIN", "https://ghcr.tarnwick.internal:5443"}},
       {}, "", apiPin + "resolve = \"ghcr.tarnwick.internal:5443:127.0.0.1\"\n"},
      {"artifact elsewhere",
       {{"HOMEBREW_API_DOMAIN", "https://brew-api.tarnwick.internal:5443"},
        {"HOMEBREW_ARTIFACT_DOMAIN", "https://ghcr.io:5443"}},
       {}, "", apiPin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> e = baseEnv();
    e.insert(e.end(), c.env.begin(), c.env.end());
    test::ControlledEnvironment controlled(e);
    auto prepared = prepareBrewCurlConfig(c.overrides);
    if (!c.error.empty()) {
      ASSERT_FALSE(prepared.ok());
      EXPECT_EQ(prepared.error().text(), c.error);
    } else if (c.content.empty()) {
      ASSERT_TRUE(prepared.ok()) << prepared.error().text();
      EXPECT_EQ(prepared->environment, c.overrides);
      EXPECT_TRUE(prepared->cleanup.path().empty());
    } else {
      ASSERT_TRUE(prepared.ok()) << prepared.error().text();
      EXPECT_EQ(tw::testing::detail::readFile(prepared->environment.at("HOMEBREW_CURLRC")), c.content);
    }
    // Exactly one temporary file exists while a result with a cleanup path is alive, and none
    // otherwise.
    EXPECT_EQ(tmpFiles().size(), prepared.ok() && !prepared->cleanup.path().empty() ? 1u : 0u);
  }
  // Each case's guard has been destroyed at the end of its iteration, so the directory must be
  // empty again.
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(BrewCurlConfigTest, UncreatableFileIsAnError) {
  // TMPDIR names a directory that does not exist, so the file cannot be created.
  std::vector<std::string> e = {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp_.file("missing")};
  test::ControlledEnvironment controlled(e);
  auto prepared = prepareBrewCurlConfig(routed());
  ASSERT_FALSE(prepared.ok());
  // The error names the open call and the attempted path, whose random suffix follows the
  // tw-cli-brew-curl- prefix.
  EXPECT_TRUE(hasPrefix(prepared.error().text(), "open " + tmp_.file("missing") + "/tw-cli-brew-curl-"))
      << prepared.error().text();
}

}  // namespace
}  // namespace tw
