// The git adapter (which commands route, the eight command-scoped settings,
// the version gate, custom configuration files) and the shared adapter checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/tools/adapters/git_command.h"
#include "app/tools/adapters/php_ruby_command.h"
#include "platform/strings.h"
#include "app/tools/tool_adapter_test_support.h"

namespace tw {
namespace {

// Each case runs the explain path in process and checks the chosen policy. Routed cases are https
// GitHub addresses, or named remotes reached through fetch, pull, ls-remote or the update and add
// forms of submodule, with global options such as -C, -c, --git-dir and --no-pager skipped before
// the subcommand. SSH addresses, other hosts, local paths, a bare -C, help or version requests,
// and submodule status or a bare submodule stay local.
TEST(GitAdapter, ExplainedRouting) {
  struct Case {
    std::vector<std::string> args;
    bool routed;
  };
  const Case cases[] = {
      {{"clone", "--depth", "1", "https://github.com/o/r"}, true},
      {{"clone", "https://github.com/o/r.git", "dir"}, true},
      {{"clone", "git@github.com:o/r.git"}, false},
      {{"clone", "ssh://git@github.com/o/r.git"}, false},
      {{"clone", "https://gitlab.com/o/r"}, false},
      {{"clone", "origin"}, false},
      {{"clone", "-b", "main", "-o", "up", "https://github.com/o/r"}, true},
      {{"fetch", "upstream"}, true},
      {{"fetch", "./other"}, false},
      {{"fetch", "../other"}, false},
      {{"fetch", "--depth", "5", "origin", "main"}, true},
      {{"pull"}, true},
      {{"pull", "-s", "ours", "origin"}, true},
      {{"ls-remote", "https://github.com/o/r"}, true},
      {{"-C", "repo", "fetch"}, true},
      {{"-c", "core.x=y", "pull"}, true},
      {{"-Crepo", "--git-dir=.git", "--no-pager", "fetch", "origin"}, true},
      {{"-C"}, false},
      {{"--version"}, false},
      {{"-h"}, false},
      {{"fetch", "--help"}, false},
      {{"clone", "-h", "https://github.com/o/r"}, false},
      {{"fetch", "--", "--help"}, true},  // after "--" it is the remote's name
      {{"submodule", "update", "--init", "--recursive"}, true},
      {{"submodule", "--quiet", "update"}, true},
      {{"submodule", "add", "-b", "main", "https://github.com/o/r", "lib/r"}, true},
      {{"submodule", "add", "git@github.com:o/r.git"}, false},
      {{"submodule", "status"}, false},
      {{"submodule"}, false},
      {{"status"}, false},
  };
  // HOME points at an empty temporary directory and PATH is fixed, so no user configuration from
  // the real home or environment takes part in the verdict.
  tw::testing::TempDir root;
  test::ControlledEnvironment controlled({"PATH=/usr/bin:/bin", "HOME=" + root.path()});
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    test::Explained got = test::explainInProcess("git", c.args);
    ASSERT_FALSE(got.err) << got.err.text();
    // A routed command gets these four stages in this order, eight config pairs counted in
    // GIT_CONFIG_COUNT, and exactly one GitHub address replacement.
    if (c.routed) {
      EXPECT_EQ(got.text("policy"), "accelerated_network");
      EXPECT_EQ(got.strings("stages"),
                (std::vector<std::string>{"tool_version", "service_health", "service_capabilities", "execute"}));
      EXPECT_EQ(got.environment().at("GIT_CONFIG_COUNT"), "8");
      EXPECT_EQ(got.replacements(), (std::vector<std::pair<std::string, std::string>>{
                                        {"https://github.com/<owner>/<repo>",
                                         "https://gh.tarnwick.internal:5443/<owner>/<repo>"}}));
    } else {
      // The url_replacements key must be present with a null value, because the result of find is
      // dereferenced here without a check.
      EXPECT_EQ(got.text("policy"), "local_passthrough");
      EXPECT_TRUE(got.environment().empty());
      EXPECT_EQ(got.doc.find("url_replacements")->isNull(), true);
    }
    // Neither policy emits notes.
    EXPECT_EQ(got.doc.find("notes"), nullptr);
  }
}

// With two pairs already in the user's environment, the adapter appends its eight after them, at
// indices 2 through 9, and sets the count to 2 + 8 = 10.
TEST(GitAdapter, SettingsFollowTheUsersOwnPairs) {
  tw::testing::TempDir root;
  test::ControlledEnvironment controlled({"PATH=/usr/bin:/bin", "HOME=" + root.path(), "GIT_CONFIG_COUNT=2"});
  // The third argument sets the gateway port, which appears in every key built from base below.
  test::Explained got = test::explainInProcess("git", {"fetch"}, "6443");
  ASSERT_FALSE(got.err) << got.err.text();
  const std::string base = "https://gh.tarnwick.internal:6443";
  std::map<std::string, std::string> want = {{"GIT_CONFIG_COUNT", "10"}};
  const std::pair<std::string, std::string> settings[] = {
      {"url." + base + "/.insteadOf", "https://github.com/"},
      {"http." + base + "/.curloptResolve", "gh.tarnwick.internal:6443:127.0.0.1"},
      {"http." + base + "/.extraHeader", ""},
      {"http." + base + "/.cookieFile", ""},
      {"http." + base + "/.saveCookies", "false"},
      {"credential." + base + ".helper", ""},
      {"credential." + base + ".helper", "!f() { echo quit=true; }; f"},
      {"credential." + base + ".interactive", "false"},
  };
  // Settings go to index n + 2, so the user's pairs at 0 and 1 keep their places. The whole map is
  // compared, so no other variable may be added.
  for (int n = 0; n < 8; ++n) {
    want["GIT_CONFIG_KEY_" + std::to_string(n + 2)] = settings[n].first;
    want["GIT_CONFIG_VALUE_" + std::to_string(n + 2)] = settings[n].second;
  }
  EXPECT_EQ(got.environment(), want);
}

// The count must be plain decimal digits, so letters, a sign, a leading space or a value past the
// 64-bit range are rejected with the raw text quoted. Adding eight must also fit:
// 9223372036854775799 + 8 = 9223372036854775807, the signed 64-bit maximum, so that value passes,
// while 9223372036854775800 + 8 would exceed it and reports too large.
TEST(GitAdapter, BadConfigCount) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "invalid GIT_CONFIG_COUNT \"abc\""},
      {"-1", "invalid GIT_CONFIG_COUNT \"-1\""},
      {" 2", "invalid GIT_CONFIG_COUNT \" 2\""},
      {"99999999999999999999", "invalid GIT_CONFIG_COUNT \"99999999999999999999\""},
      {"9223372036854775800", "invalid GIT_CONFIG_COUNT: too large"},
      {"9223372036854775799", ""},
  };
  for (const auto& [count, want] : cases) {
    test::ControlledEnvironment controlled({"PATH=/usr/bin:/bin", "GIT_CONFIG_COUNT=" + count});
    test::Explained got = test::explainInProcess("git", {"pull"});
    EXPECT_EQ(got.err.text(), want) << count;
    // An empty expected text means no error, and the exported count is the user's count plus
    // eight.
    if (want.empty()) {
      EXPECT_EQ(got.environment().at("GIT_CONFIG_COUNT"), "9223372036854775807");
    }
  }
}

// A fake git on PATH that prints `line` for --version (or fails).
class FakeGit {
 public:
  // Writes a shell script named git into its own temporary directory that prints the line and
  // exits with the given status. It is made executable so the PATH lookup accepts it. The script
  // lives in dir_, so the FakeGit must stay alive while its PATH is in use.
  FakeGit(const std::string& line, int status = 0) {
    test::writeTree(dir_.path(), {{"git", "#!/bin/sh\nprintf '%s\\n' '" + line + "'\nexit " +
                                              std::to_string(status) + "\n"}});
    ::chmod(dir_.file("git").c_str(), 0755);
  }
  // PATH holds only this directory, so no real git can be found.
  std::string path() const { return "PATH=" + dir_.path(); }

 private:
  tw::testing::TempDir dir_;
};

// Versions from 2.37.0 up pass. A missing patch number counts as zero, and extra parts after the
// numbers, such as .windows.1 or -rc1, are allowed. Older versions get the upgrade message. A
// number with trailing letters, or a line that does not start with "git version", cannot be read.
TEST(GitAdapter, VersionGate) {
  const std::pair<std::string, std::string> cases[] = {
      {"git version 2.45.1.windows.1", ""},
      {"git version 3.0.0", ""},
      {"git version 2.37", ""},
      {"git version 2.37.0-rc1", ""},
      {"git version 2.36.9",
       "git version 2.36.9 is unsupported; tw-cli git requires >= 2.37.0 for process-local routing; upgrade git "
       "before retrying"},
      {"git version 1.99.0",
       "git version 1.99.0 is unsupported; tw-cli git requires >= 2.37.0 for process-local routing; upgrade git "
       "before retrying"},
      {"git version 2.37x", "cannot determine git version from \"git version 2.37x\""},
      {"hub version 2.40.0", "cannot determine git version from \"hub version 2.40.0\""},
  };
  for (const auto& [line, want] : cases) {
    FakeGit git(line);
    test::ControlledEnvironment controlled({git.path()});
    EXPECT_EQ(ensureSupportedGitVersion(Context::background()).text(), want) << line;
  }
  {
    // A git that prints a good version but exits with status 3 still fails, and the exit status is
    // reported instead of the version.
    FakeGit git("git version 2.45.0", 3);
    test::ControlledEnvironment controlled({git.path()});
    EXPECT_EQ(ensureSupportedGitVersion(Context::background()).text(), "cannot determine git version: exit status 3");
  }
  // With PATH pointing at an empty directory the lookup fails, and the error keeps
  // proc::execNotFound as its cause so isError can match it.
  tw::testing::TempDir empty;
  test::ControlledEnvironment controlled({"PATH=" + empty.path()});
  Error err = ensureSupportedGitVersion(Context::background());
  EXPECT_EQ(err.text(), "cannot determine git version: exec: \"git\": executable file not found in $PATH");
  EXPECT_TRUE(isError(err, proc::execNotFound()));
}

// A file with an include, a url rewrite, an http proxy or an http cookie file counts as custom,
// with names matched regardless of case (InsteadOf, PROXY). A directory given as a path counts as
// custom too. Missing files, plain user or core settings, and an empty list do not.
TEST(GitAdapter, CustomConfigFiles) {
  tw::testing::TempDir root;
  test::writeTree(root.path(), {
                                   {"plain", "[user]\n\tname = A\n[core]\n\tautocrlf = input\n"},
                                   {"include", "[include]\n\tpath = other\n"},
                                   {"rewrite", "[url \"git@github.com:\"]\n\tInsteadOf = https://github.com/\n"},
                                   {"proxy", "[http]\n\tPROXY = http://p\n"},
                                   {"cookie", "[http]\n\tcookieFile = c\n"},
                                   {"dir/x", ""},
                               });
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},
      {{root.file("missing")}, false},
      {{root.file("plain"), root.file("missing")}, false},
      {{root.file("plain"), root.file("include")}, true},
      {{root.file("rewrite")}, true},
      {{root.file("proxy")}, true},
      {{root.file("cookie")}, true},
      {{root.file("dir")}, true},
  };
  for (const auto& [paths, want] : cases) EXPECT_EQ(hasCustomGitConfigFiles(paths), want) << join(paths, " ");
}

// A regular file of exactly smallToolFileLimit bytes is read, and a symlink to it is followed. One
// byte more, a directory, a missing path or a FIFO gives no value.
TEST(SharedAdapterChecks, SmallFiles) {
  tw::testing::TempDir root;
  test::writeTree(root.path(), {{"exact", std::string(smallToolFileLimit, 'a')},
                                {"larger", std::string(smallToolFileLimit + 1, 'a')},
                                {"dir/x", ""}});
  ASSERT_EQ(::symlink(root.file("exact").c_str(), root.file("link").c_str()), 0);
  auto exact = readSmallToolFile(root.file("exact"));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), smallToolFileLimit);
  EXPECT_TRUE(readSmallToolFile(root.file("link")).has_value());
  EXPECT_FALSE(readSmallToolFile(root.file("larger")).has_value());
  EXPECT_FALSE(readSmallToolFile(root.file("dir")).has_value());
  EXPECT_FALSE(readSmallToolFile(root.file("missing")).has_value());
  // Opening a FIFO with no writer would block a read, so this expectation returning at all shows
  // the FIFO is turned away without waiting.
  ASSERT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readSmallToolFile(root.file("fifo")).has_value());
}

// The check reports true when any proxy, netrc or CA bundle setting is present. NO_PROXY in either
// case and an empty SSL_CERT_FILE do not count.
TEST(SharedAdapterChecks, ProxyOrCredentials) {
  tw::testing::TempDir home;
  const std::vector<std::string> base = {"PATH=/usr/bin:/bin", "HOME=" + home.path()};
  // with() puts the extra entries first and the base PATH and HOME after them.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), base.begin(), base.end());
    return extra;
  };
  {
    test::ControlledEnvironment controlled(with({"NO_PROXY=localhost", "no_proxy=x", "SSL_CERT_FILE="}));
    EXPECT_FALSE(phpRubyProxyOrCredentials());
  }
  // Lowercase all_proxy counts as well as uppercase HTTPS_PROXY, and NETRC counts whatever its
  // value.
  for (const char* entry : {"NETRC=anything", "all_proxy=socks5://127.0.0.1:1", "SSL_CERT_DIR=/etc/ssl/certs",
                            "CURL_CA_BUNDLE=/x", "HTTPS_PROXY=http://127.0.0.1:3"}) {
    test::ControlledEnvironment controlled(with({entry}));
    EXPECT_TRUE(phpRubyProxyOrCredentials()) << entry;
  }
  // A _netrc file in HOME is enough on its own, with no variable set.
  test::writeTree(home.path(), {{"_netrc", ""}});
  test::ControlledEnvironment controlled(base);
  EXPECT_TRUE(phpRubyProxyOrCredentials());
}

}  // namespace
}  // namespace tw
