// The composer and bundle adapters: which commands route (explained in
// process, in a controlled environment and project tree), the version gates
// run against fake programs, and the temporary Composer home with its plugin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/tools/adapters/git_command.h"
#include "app/tools/adapters/php_ruby_command.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "app/tools/tool_adapter_test_support.h"
#include "support/read_file.h"
#include "support/real_programs.h"

namespace tw {
namespace {

// One case's world: HOME at root/home, the project at root/home/src/app (the
// working directory), the system Git configuration at root/etc/gitconfig and
// a bin directory first on PATH.
class PhpRubySandbox {
 public:
  // The initializer saves the process-wide systemGitConfigPath before the body repoints it at
  // root/etc/gitconfig, so the destructor can put it back; a case can then plant a system Git
  // configuration as a plain file under the root.
  PhpRubySandbox(const std::map<std::string, std::string>& files, const std::vector<std::string>& extraEnv)
      : savedGitConfig_(systemGitConfigPath) {
    systemGitConfigPath = root_.file("etc/gitconfig");
    EXPECT_FALSE(fs::mkdirAll(project()));
    EXPECT_FALSE(fs::mkdirAll(root_.file("bin")));
    // The directories are made first and the case files written after, so files under
    // home/src/app, home or etc land in a tree that already exists; the keys of `files` are paths
    // relative to the root.
    test::writeTree(root_.path(), files);
    // The bin directory comes first on PATH so programs written by addProgram shadow real ones,
    // and TMPDIR is the root itself, so temporary homes and probe folders made by the code under
    // test appear directly under the root where the tests look for them.
    std::vector<std::string> env = {"PATH=" + root_.file("bin") + ":/usr/bin:/bin", "HOME=" + root_.file("home"),
                                    "TMPDIR=" + root_.path()};
    // Each extra entry may name "${root}", which is replaced by the sandbox root, so
    // "XDG_CONFIG_HOME=${root}/xdg" becomes an absolute path inside this case's tree.
    for (const std::string& e : extraEnv) env.push_back(replaceAll(e, "${root}", root_.path()));
    environment_ = std::make_unique<test::ControlledEnvironment>(env);
    // The working directory is changed only after the environment is in place, and it is the
    // project directory, so the adapters find composer.json or the Gemfile there.
    cwd_ = std::make_unique<test::WorkingDirectory>(project());
    EXPECT_TRUE(cwd_->ok());
  }
  ~PhpRubySandbox() {
    // The working directory and environment are restored before systemGitConfigPath, in reverse
    // order of setup, and before root_ is destroyed, so the process never sits inside a deleted
    // directory.
    cwd_.reset();
    environment_.reset();
    systemGitConfigPath = savedGitConfig_;
  }

  std::string project() const { return root_.file("home/src/app"); }
  std::string path(const std::string& name) const { return root_.file(name); }

  // A program in bin that prints `output`, records its arguments and
  // environment in bin/NAME.args and bin/NAME.env, and exits with `status`.
  void addProgram(const std::string& name, const std::string& output, int status = 0) {
    const std::string bin = root_.file("bin/");
    // The script writes each argument on its own line (printf '%s\n' "$@"), so `--version` alone
    // is recorded as "--version\n"; the output is echoed inside single quotes. Calling this again
    // for the same name overwrites the script, and the .args and .env files hold only the most
    // recent run.
    ASSERT_FALSE(fs::writeFile(bin + name,
                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + bin + name + ".args'\nenv > '" + bin + name +
                                   ".env'\necho '" + output + "'\nexit " + std::to_string(status) + "\n",
                               0755));
  }

 private:
  tw::testing::TempDir root_;
  std::string savedGitConfig_;
  std::unique_ptr<test::ControlledEnvironment> environment_;
  std::unique_ptr<test::WorkingDirectory> cwd_;
};

// One row of a routing table: `routed` says whether the adapter is expected to choose the
// accelerated network policy or fall back to local passthrough.
struct PhpRubyRoutingCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;  // below the sandbox root
  std::vector<std::string> env;
  bool routed;
};

const std::string composerManifestPath = "home/src/app/composer.json";
const std::string lock = "home/src/app/composer.lock";
const std::string plainManifest = R"({"require": {"monolog/monolog": "^3.0"}})";
// Forty hex digits mixing lower and upper case; the "lock with public archives" case expects such
// a commit to be accepted, while a six-digit one is refused.
const std::string commit40 = "0123456789abcdef0123456789ABCDEF01234567";

// `package` is the comma-separated text of one or more package objects, placed into the packages
// array with an empty packages-dev array.
std::string lockWith(const std::string& package) { return R"({"packages": [)" + package + R"(], "packages-dev": []})"; }

TEST(ComposerAdapter, ExplainedRouting) {
  const std::map<std::string, std::string> project = {{composerManifestPath, plainManifest}};
  // Taking `extra` by value and then inserting the base project keeps any entry `extra` already
  // has, because map::insert skips keys that exist.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(project.begin(), project.end());
    return extra;
  };
  const PhpRubyRoutingCase cases[] = {
      {"install without a lock", {"install"}, project, {}, true},
      {"require", {"require", "monolog/monolog"}, project, {}, true},
      {"update with options", {"update", "--no-dev", "-o"}, project, {}, true},
      {"show", {"show"}, project, {}, false},
      {"no manifest", {"require", "vendor/package"}, {}, {}, false},
      {"manifest with repositories", {"install"}, {{composerManifestPath, R"({"repositories": []})"}}, {}, false},
      {"manifest with config", {"install"}, {{composerManifestPath, R"({"config": {}})"}}, {}, false},
      {"manifest with extra", {"install"}, {{composerManifestPath, R"({"extra": {}})"}}, {}, false},
      {"manifest not an object", {"install"}, {{composerManifestPath, "[]"}}, {}, false},
      {"no plugins", {"install", "--no-plugins"}, project, {}, false},
      {"working directory", {"install", "-d", "elsewhere"}, project, {}, false},
      {"working directory long form", {"install", "--working-dir=x"}, project, {}, false},
      {"dry run", {"install", "--dry-run"}, project, {}, false},
      {"address argument", {"require", "https://example.test/p.zip"}, project, {}, false},
      {"empty COMPOSER_AUTH", {"install"}, project, {"COMPOSER_AUTH="}, false},
      {"empty GIT_CONFIG_COUNT", {"install"}, project, {"GIT_CONFIG_COUNT="}, false},
      {"GitHub token", {"install"}, project, {"GH_TOKEN=x"}, false},
      {"tolerated memory limit", {"install"}, project, {"COMPOSER_MEMORY_LIMIT=-1"}, true},
      {"other COMPOSER_ variable", {"install"}, project, {"COMPOSER_VENDOR_DIR=lib"}, false},
      {"machine certificate file", {"install"}, project, {"SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"}, false},
      {"machine certificate directory", {"install"}, project, {"SSL_CERT_DIR=/etc/ssl/certs"}, false},
      {"machine curl bundle", {"install"}, project, {"CURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt"}, false},
      {"requests bundle alone", {"install"}, project, {"REQUESTS_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt"}, true},
      {"NETRC", {"install"}, project, {"NETRC=/x"}, false},
      {"netrc file", {"install"}, with({{"home/_netrc", ""}}), {}, false},
      {"user auth.json", {"install"}, with({{"home/.composer/auth.json", "{}"}}), {}, false},
      {"XDG config.json", {"install"}, with({{"xdg/composer/config.json", "{}"}}), {"XDG_CONFIG_HOME=${root}/xdg"},
       false},
      {"project auth.json", {"install"}, with({{"home/src/app/auth.json", "{}"}}), {}, false},
      {"global manifest", {"install"}, with({{"home/.config/composer/composer.json", "{}"}}), {}, false},
      {"global plugins installed",
       {"install"},
       with({{"appdata/Composer/vendor/composer/installed.json", "{}"}}),
       {"APPDATA=${root}/appdata"},
       false},
      {"Git rewrite in the user's configuration",
       {"install"},
       with({{"home/.gitconfig", "[url \"x\"]\n\tInsteadOf = y\n"}}),
       {},
       false},
      {"plain Git configuration", {"install"}, with({{"home/.gitconfig", "[user]\n\tname = A\n"}}), {}, true},
      {"system Git credential helper", {"install"}, with({{"etc/gitconfig", "[credential]\n\thelper = x\n"}}), {},
       false},
      {"lock with public archives",
       {"install"},
       with({{lock, lockWith(R"({"type": "library", "dist": {"url": "https://api.github.com/repos/o/r/zipball/)" +
                             commit40 + R"("}, "source": {"url": "https://github.com/o/r.git"}},
                {"dist": {"url": "https://mirrors.huaweicloud.com/repository/php/o/r/1.0.0/r-1.0.0.zip"}},
                {"dist": {"url": "https://codeload.github.com/o/r/legacy.zip/)" +
                             commit40 + R"("}})")}}),
       {},
       true},
      {"lock with a plugin", {"install"}, with({{lock, lockWith(R"({"type": "composer-plugin"})")}}), {}, false},
      {"lock with a private Git source",
       {"install"},
       with({{lock, lockWith(R"({"source": {"url": "git@git.example:o/r.git"}})")}}),
       {},
       false},
      {"lock with a short commit",
       {"install"},
       with({{lock, lockWith(R"({"dist": {"url": "https://api.github.com/repos/o/r/zipball/abc123"}})")}}),
       {},
       false},
      {"lock with a query", {"install"},
       with({{lock, lockWith(R"({"dist": {"url": "https://github.com/o/r?x=1"}})")}}), {}, false},
      {"unparsable lock", {"install"}, with({{lock, "{"}}), {}, false},
      {"lock package of the wrong shape", {"install"}, with({{lock, lockWith(R"({"dist": "x"})")}}), {}, false},
  };
  // Each case gets a fresh sandbox, so files and variables from one case cannot leak into the
  // next; SCOPED_TRACE names the failing case.
  for (const PhpRubyRoutingCase& c : cases) {
    SCOPED_TRACE(c.name);
    PhpRubySandbox sandbox(c.files, c.env);
    test::Explained got = test::explainInProcess("composer", c.args);
    ASSERT_FALSE(got.err) << got.err.text();
    // The note is checked for every case, routed or not: 28 is the length of "Anonymous Packagist
    // metadata".
    EXPECT_EQ(got.note().substr(0, 28), "Anonymous Packagist metadata");
    if (c.routed) {
      EXPECT_EQ(got.text("policy"), "accelerated_network");
      // A routed command runs the version, health and capability stages before execution, in this
      // order.
      EXPECT_EQ(got.strings("stages"),
                (std::vector<std::string>{"tool_version", "service_health", "service_capabilities", "execute"}));
      auto env = got.environment();
      // The Git rewrite is carried in environment variables; the size of 17 matches
      // GIT_CONFIG_COUNT plus eight KEY and eight VALUE entries, the count given by the value "8".
      EXPECT_EQ(env["GIT_CONFIG_COUNT"], "8");
      EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "url.https://gh.tarnwick.internal:5443/.insteadOf");
      EXPECT_EQ(env["GIT_CONFIG_VALUE_0"], "https://github.com/");
      EXPECT_EQ(env.size(), 17u);
      // The replacements are compared as an ordered list of four descriptions and gateway URL
      // patterns.
      EXPECT_EQ(got.replacements(),
                (std::vector<std::pair<std::string, std::string>>{
                    {"Public Huawei Composer ZIP archives",
                     "https://packagist-huawei.tarnwick.internal:5443/<vendor>/<package>/<version>/<archive>.zip"},
                    {"Public Packagist metadata", "https://packagist.tarnwick.internal:5443/<path>"},
                    {"Public GitHub commit archives",
                     "https://codeload.tarnwick.internal:5443/<owner>/<repo>/<archive>/<commit>"},
                    {"Public GitHub source repositories", "https://gh.tarnwick.internal:5443/<owner>/<repo>"}}));
    } else {
      EXPECT_EQ(got.text("policy"), "local_passthrough");
      EXPECT_TRUE(got.environment().empty());
      // A passthrough explanation carries no url_replacements value at all, not an empty list.
      EXPECT_TRUE(got.doc.find("url_replacements")->isNull());
    }
  }
}

TEST(ComposerAdapter, PublicURLs) {
  // Accepted: the empty string, plain GitHub repository URLs with dots, dashes and underscores, a
  // zipball with a 40-digit commit, a codeload zip whose reference is 64 digits (40 + 24), and a
  // mirror archive four path segments below php.
  for (const std::string& url : std::vector<std::string>{"", "https://github.com/o/r", "https://github.com/o.x/r-y_z.git",
                                "https://api.github.com/repos/o/r/zipball/" + commit40,
                                "https://codeload.github.com/o/r/zip/" + commit40 + commit40.substr(0, 24),
                                "https://mirrors.huaweicloud.com/repository/php/a/b/c/d.zip"}) {
    EXPECT_TRUE(publicComposerURL(url)) << url;
  }
  // Refused: plain http, extra GitHub paths, other hosts, an 80-digit zipball reference, codeload
  // tar archives, a mirror archive only three segments deep or whose file name starts with a dot,
  // user information before the host, and a trailing newline.
  for (const std::string& url : std::vector<std::string>{
           "http://github.com/o/r", "https://github.com/o/r/tree/main", "https://gitlab.com/o/r",
        "https://api.github.com/repos/o/r/zipball/" + commit40 + commit40, "https://codeload.github.com/o/r/tar/" + commit40,
        "https://mirrors.huaweicloud.com/repository/php/a/b/d.zip",
        "https://mirrors.huaweicloud.com/repository/php/a/b/c/.d.zip", "https://u@github.com/o/r",
        "https://github.com/o/r\n"}) {
    EXPECT_FALSE(publicComposerURL(url)) << url;
  }
}

TEST(BundleAdapter, ExplainedRouting) {
  const std::string gemfile = "home/src/app/Gemfile";
  const std::string lockfile = "home/src/app/Gemfile.lock";
  // The base Gemfile mixes a comment, a CRLF line end, a blank line and both quote styles with
  // version constraints; the "install" case expects all of this to still count as a simple
  // Gemfile.
  const std::string plainGemfile =
      "# frozen\nsource 'https://rubygems.org'\r\n\ngem 'rake'\ngem \"rails\", \"~> 7.1\", '>= 7.1.2'\n";
  const std::map<std::string, std::string> project = {{gemfile, plainGemfile}};
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(project.begin(), project.end());
    return extra;
  };
  // Appends one line to the simple Gemfile, so each refusal case differs from the routed base by
  // that line alone.
  auto gemfileWith = [&](const std::string& line) {
    return std::map<std::string, std::string>{{gemfile, plainGemfile + line + "\n"}};
  };
  // The lock starts with a GEM section whose remote is rubygems.org with a trailing slash; the
  // next cases check that a remote without the slash also routes while GIT and PATH sections or
  // another remote do not.
  const std::string lockHead = "GEM\n  remote: https://rubygems.org/\n    rake (13.1.0)\n";
  const PhpRubyRoutingCase cases[] = {
      {"install", {"install"}, project, {}, true},
      {"update and lock", {"lock", "--update"}, project, {}, true},
      {"double-quoted source", {"install"}, {{gemfile, "source \"https://rubygems.org\"\ngem 'rake'\n"}}, {}, true},
      {"no source line", {"install"}, {{gemfile, "gem 'rake'\n"}}, {}, false},
      {"source with a trailing slash", {"install"}, {{gemfile, "source 'https://rubygems.org/'\n"}}, {}, false},
      {"second source", {"install"}, gemfileWith("source 'https://gems.example'"), {}, false},
      {"Git source", {"install"}, gemfileWith("gem 'x', git: 'https://github.com/o/x'"), {}, false},
      {"gem options", {"install"}, gemfileWith("gem 'x', require: false"), {}, false},
      {"ruby line", {"install"}, gemfileWith("ruby '3.3.0'"), {}, false},
      {"group block", {"install"}, gemfileWith("group :test do\n  gem 'minitest'\nend"), {}, false},
      {"no Gemfile", {"install"}, {}, {}, false},
      {"public lock", {"install"}, with({{lockfile, lockHead}}), {}, true},
      {"lock remote without slash",
       {"install"},
       with({{lockfile, "GEM\n  remote: https://rubygems.org\n"}}),
       {},
       true},
      {"lock with a Git section", {"install"}, with({{lockfile, "GIT\n  remote: https://github.com/o/x\n" + lockHead}}),
       {}, false},
      {"lock with a path section", {"install"}, with({{lockfile, lockHead + "PATH\n  remote: .\n"}}), {}, false},
      {"lock with another remote", {"install"}, with({{lockfile, "GEM\n  remote: https://gems.example/\n"}}), {},
       false},
      {"local", {"install", "--local"}, project, {}, false},
      {"exec", {"exec", "rake"}, project, {}, false},
      {"other Gemfile", {"install", "--gemfile=other"}, project, {}, false},
      {"tolerated BUNDLE_PATH", {"install"}, project, {"BUNDLE_PATH=vendor/bundle"}, true},
      {"BUNDLE_GEMFILE", {"install"}, project, {"BUNDLE_GEMFILE=Gemfile"}, false},
      {"other BUNDLE_ variable, even empty", {"install"}, project, {"BUNDLE_MIRROR__ALL="}, false},
      {"user configuration", {"install"}, with({{"home/.bundle/config", "---\n"}}), {}, false},
      {"project configuration", {"install"}, with({{"home/src/app/.bundle/config", "---\n"}}), {}, false},
      {"gem credentials", {"install"}, with({{"home/.gem/credentials", ""}}), {}, false},
      {"machine certificate file", {"install"}, project, {"SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"}, false},
      {"proxy", {"install"}, project, {"ALL_PROXY=socks5://127.0.0.1:9"}, false},
      {"empty NETRC", {"install"}, project, {"NETRC="}, true},
  };
  for (const PhpRubyRoutingCase& c : cases) {
    SCOPED_TRACE(c.name);
    PhpRubySandbox sandbox(c.files, c.env);
    // The gateway port here is "6443", which must appear in both the mirror variable and the
    // replacement URL.
    test::Explained got = test::explainInProcess("bundle", c.args, "6443");
    ASSERT_FALSE(got.err) << got.err.text();
    // 30 characters cover "Simple anonymous RubyGems Gemf", checked in every case.
    EXPECT_EQ(got.note().substr(0, 30), "Simple anonymous RubyGems Gemf");
    if (c.routed) {
      EXPECT_EQ(got.text("policy"), "accelerated_network");
      EXPECT_EQ(got.strings("stages"),
                (std::vector<std::string>{"tool_version", "service_health", "service_capabilities", "execute"}));
      // Routing is done only through Bundler's mirror setting for rubygems.org, where the dot in
      // the host is written as a double underscore, plus a fallback timeout of 0.
      EXPECT_EQ(got.environment(), (std::map<std::string, std::string>{
                                       {"BUNDLE_MIRROR__HTTPS://RUBYGEMS__ORG/", "https://rubygems.tarnwick.internal:6443"},
                                       {"BUNDLE_MIRROR__HTTPS://RUBYGEMS__ORG/__FALLBACK_TIMEOUT", "0"}}));
      EXPECT_EQ(got.replacements(), (std::vector<std::pair<std::string, std::string>>{
                                        {"Anonymous RubyGems index and gem archives",
                                         "https://rubygems.tarnwick.internal:6443/<path>"}}));
    } else {
      EXPECT_EQ(got.text("policy"), "local_passthrough");
      EXPECT_TRUE(got.environment().empty());
    }
  }
}

TEST(PhpRubyVersionGates, BundlerVersions) {
  PhpRubySandbox sandbox({}, {});
  const Context ctx = Context::background();
  struct Case {
    std::string output;
    bool supported;
  };
  // 2.10.0 is accepted while 2.5.23 is not, so the minor numbers are compared as numbers rather
  // than text; 3.0.0 is refused, and output not in the "Bundler version" form is refused even
  // though it names 2.6.2.
  for (const Case& c : {Case{"Bundler version 2.5.23", false}, Case{"Bundler version 2.6.2", true},
                        Case{"Bundler version 2.10.0", true}, Case{"Bundler version 3.0.0", false},
                        Case{"bundler 2.6.2", false}}) {
    // The fake is rewritten for every case, and its .args and .env files afterwards hold only the
    // last probe.
    sandbox.addProgram("bundle", c.output);
    Error err = checkBundleVersion(ctx);
    if (c.supported) {
      EXPECT_FALSE(err) << c.output << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), "Bundler >=2.6 is required") << c.output;
    }
  }
  // The probe reads no project file.
  auto args = test::readFile(sandbox.path("bin/bundle.args"));
  // The probe passes nothing but --version, so no project Gemfile is named on the command line.
  EXPECT_EQ(args ? *args : "", "--version\n");
  auto env = test::readFile(sandbox.path("bin/bundle.env"));
  ASSERT_TRUE(env.ok());
  // BUNDLE_VERSION=system is expected in the environment the probe was run with.
  EXPECT_TRUE(contains(*env, "BUNDLE_VERSION=system\n")) << *env;
  // Its Gemfile is named in a private folder of its own, gone afterwards.
  const std::string prefix = "BUNDLE_GEMFILE=" + sandbox.path("tw-cli-bundle-probe-");
  const size_t at = env->find(prefix);
  ASSERT_NE(at, std::string::npos) << *env;
  // 15 is the length of "BUNDLE_GEMFILE=", so the substring is the Gemfile path up to the end of
  // that line.
  const std::string gemfile = env->substr(at + 15, env->find('\n', at) - at - 15);
  EXPECT_EQ(fs::baseName(gemfile), "Gemfile");
  // The probe's private folder under TMPDIR must already be removed once checkBundleVersion
  // returns.
  EXPECT_FALSE(fs::exists(fs::dirName(gemfile)));

  sandbox.addProgram("bundle", "boom", 3);
  // A failing probe reports its exit status, not the version message.
  EXPECT_EQ(checkBundleVersion(ctx).text(), "exit status 3");
  ASSERT_FALSE(fs::removeFile(sandbox.path("bin/bundle")));
  // With the fake removed, the error still matches proc::execNotFound(), so callers can tell a
  // missing Bundler from an old one.
  EXPECT_TRUE(isError(checkBundleVersion(ctx), proc::execNotFound()));
}

TEST(PhpRubyVersionGates, ComposerAndGitVersions) {
  PhpRubySandbox sandbox({}, {});
  const Context ctx = Context::background();
  // checkComposerVersion also runs git, so a fake git at an accepted version is installed before
  // Composer's outputs are tried.
  sandbox.addProgram("git", "git version 2.45.1");
  // 2.1.14, 3.0.0 and "Composer 1.10.0" are all refused with the same message; the accepted cases
  // below show that the word "version" and the trailing date are optional.
  for (const char* output : {"Composer version 2.1.14 2021-11-30 10:51:43", "Composer version 3.0.0", "Composer 1.10.0"}) {
    sandbox.addProgram("composer", output);
    EXPECT_EQ(checkComposerVersion(ctx).text(), "Composer >=2.2 is required") << output;
  }
  for (const char* output : {"Composer version 2.8.1 2024-10-04 11:31:01", "Composer 2.2.0"}) {
    sandbox.addProgram("composer", output);
    Error err = checkComposerVersion(ctx);
    EXPECT_FALSE(err) << output << ": " << err.text();
  }
  auto args = test::readFile(sandbox.path("bin/composer.args"));
  // Composer is probed with plugins disabled, so no project or global plugin runs during the
  // version check.
  EXPECT_EQ(args ? *args : "", "--no-plugins\n--version\n");

  // With Composer accepted, a Git older than 2.37.0 makes the Composer check fail with the Git
  // gate's own message.
  sandbox.addProgram("git", "git version 2.36.9");
  EXPECT_EQ(checkComposerVersion(ctx).text(),
            "git version 2.36.9 is unsupported; tw-cli git requires >= 2.37.0 for process-local routing; upgrade git "
            "before retrying");
}

// A routed composer command with one inherited variable and four gateway URLs in a fixed order;
// the runtime tests check that the variable survives and that losing the last URL is refused.
toolCommand composerGatewayCommand() {
  toolCommand c;
  c.Name = "composer";
  c.Args = {"install"};
  c.Environment = {{"HTTPS_PROXY", "http://127.0.0.1:1"}};
  c.GatewayURLs = {"https://packagist.tarnwick.internal:7443", "https://codeload.tarnwick.internal:7443",
                   "https://gh.tarnwick.internal:7443", "https://packagist-huawei.tarnwick.internal:7443"};
  return c;
}

unsigned fileModeOf(const std::string& path) {
  struct stat st {};
  // Masking with 07777 keeps the permission and special bits; a path that cannot be stat'ed gives
  // 0, which fails every mode comparison.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The base64 route map written into the plugin, decoded.
std::string pluginRoutes(const std::string& plugin) {
  // The route map is embedded as base64_decode('...'); the text between the marker and the next
  // single quote is decoded.
  const std::string marker = "base64_decode('";
  size_t start = plugin.find(marker);
  if (start == std::string::npos) return "";
  start += marker.size();
  proc::Command cmd;
  cmd.name = "base64";
  cmd.args = {"-d"};
  cmd.input = proc::Command::Input::Data;
  cmd.inputData = plugin.substr(start, plugin.find('\'', start) - start);
  cmd.out.mode = proc::Output::Mode::Capture;
  proc::Result result;
  // Both a missing marker and a failed decode give "", which cannot equal the expected JSON.
  if (proc::run(Context::background(), cmd, &result)) return "";
  return result.out;
}

TEST(ComposerRuntime, TemporaryHomeHoldsThePluginAndGoesAway) {
  // XDG_CACHE_HOME is set so the expected cache directory is root/cache/composer.
  PhpRubySandbox sandbox({}, {"XDG_CACHE_HOME=${root}/cache"});
  auto prepared = prepareComposerRuntime(composerGatewayCommand());
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  const toolCommand& c = prepared->Command;
  EXPECT_EQ(c.Name, "composer");
  EXPECT_EQ(c.Args, std::vector<std::string>{"install"});
  EXPECT_EQ(c.GatewayURLs, composerGatewayCommand().GatewayURLs);
  EXPECT_FALSE(c.LocalConfigurationOnly);
  // Exactly three variables: the original HTTPS_PROXY is kept and only COMPOSER_CACHE_DIR and
  // COMPOSER_HOME are added.
  ASSERT_EQ(c.Environment.size(), 3u);
  EXPECT_EQ(c.Environment.at("HTTPS_PROXY"), "http://127.0.0.1:1");
  EXPECT_EQ(c.Environment.at("COMPOSER_CACHE_DIR"), sandbox.path("cache/composer"));
  const std::string home = c.Environment.at("COMPOSER_HOME");
  // The temporary home sits directly under TMPDIR, which the sandbox points at its root.
  EXPECT_EQ(fs::dirName(home) + "/", sandbox.path(""));
  EXPECT_TRUE(hasPrefix(fs::baseName(home), "tw-cli-composer-")) << home;

  // The home and every directory below it are expected to be private to the user (0700), and the
  // written files 0600.
  EXPECT_EQ(fileModeOf(home), 0700u);
  for (const char* dir : {"vendor", "vendor/tarnwick", "vendor/tarnwick/accel", "vendor/composer"}) {
    EXPECT_EQ(fileModeOf(fs::joinPath(home, dir)), 0700u) << dir;
  }
  auto manifest = test::readFile(fs::joinPath(home, "composer.json"));
  EXPECT_EQ(manifest ? *manifest : "",
            R"({"require":{"tarnwick/accel":"1.0.0"},"config":{"allow-plugins":{"tarnwick/accel":true}}})");
  auto installed = test::readFile(fs::joinPath(home, "vendor/composer/installed.json"));
  EXPECT_EQ(installed ? *installed : "",
            R"({"dev":false,"dev-package-names":[],"packages":[{"autoload":{"psr-4":{"Tarnwick\\":""}},)"
            R"("extra":{"class":"Tarnwick\\Plugin"},"install-path":"../tarnwick/accel","name":"tarnwick/accel",)"
            R"("require":{"composer-plugin-api":"^2.0"},"type":"composer-plugin","version":"1.0.0",)"
            R"("version_normalized":"1.0.0.0"}]})");
  auto plugin = test::readFile(fs::joinPath(home, "vendor/tarnwick/accel/Plugin.php"));
  ASSERT_TRUE(plugin.ok());
  // The __TW_ROUTES__ placeholder must have been replaced in the plugin text.
  EXPECT_FALSE(contains(*plugin, "__TW_ROUTES__"));
  EXPECT_TRUE(contains(*plugin, "namespace Tarnwick;"));
  // The decoded routes name only the packagist, codeload and mirror gateways; the fourth URL is
  // not among them.
  EXPECT_EQ(pluginRoutes(*plugin),
            R"({"codeload":"https://codeload.tarnwick.internal:7443","packagist":"https://packagist.tarnwick.internal:7443",)"
            R"("packagist_huawei":"https://packagist-huawei.tarnwick.internal:7443"})");
  for (const char* file : {"composer.json", "vendor/composer/installed.json", "vendor/tarnwick/accel/Plugin.php"}) {
    EXPECT_EQ(fileModeOf(fs::joinPath(home, file)), 0600u) << file;
  }

  // Cleanup removes the whole temporary home, so nothing under TMPDIR outlives the command.
  prepared->Cleanup();
  EXPECT_FALSE(fs::exists(home));
}

TEST(ComposerRuntime, CacheDirectoryAndRefusals) {
  {
    // The user's own cache setting, even empty, is left alone.
    PhpRubySandbox sandbox({}, {"COMPOSER_CACHE_DIR="});
    auto prepared = prepareComposerRuntime(composerGatewayCommand());
    ASSERT_TRUE(prepared.ok());
    // A set COMPOSER_CACHE_DIR, even an empty one, means the runtime adds no value of its own.
    EXPECT_EQ(prepared->Command.Environment.count("COMPOSER_CACHE_DIR"), 0u);
    prepared->Cleanup();
  }
  {
    PhpRubySandbox sandbox({}, {});
    auto prepared = prepareComposerRuntime(composerGatewayCommand());
    ASSERT_TRUE(prepared.ok());
    // Without XDG_CACHE_HOME the cache falls back to HOME/.cache/composer.
    EXPECT_EQ(prepared->Command.Environment.at("COMPOSER_CACHE_DIR"), sandbox.path("home/.cache/composer"));
    prepared->Cleanup();

    toolCommand short_ = composerGatewayCommand();
    short_.GatewayURLs.pop_back();
    // With one gateway URL fewer, preparation fails, and the loop below checks that it left no
    // tw-cli-composer- directory behind in TMPDIR.
    EXPECT_FALSE(prepareComposerRuntime(short_).ok());
    auto entries = fs::readDir(sandbox.path(""));
    ASSERT_TRUE(entries.ok());
    for (const fs::DirEntry& e : *entries) EXPECT_FALSE(hasPrefix(e.name, "tw-cli-composer-")) << e.name;
  }
}

// The plugin itself, run by PHP against stand-ins for Composer's interfaces.
TEST(ComposerRuntime, PluginRewritesOnlyPublicDownloads) {
  // PHP is needed to load the generated plugin, so the case is skipped where no php is on PATH.
  if (!proc::lookPath("php")) GTEST_SKIP() << test::installedProgramMissing("php");
  PhpRubySandbox sandbox({}, {});
  auto prepared = prepareComposerRuntime(composerGatewayCommand());
  ASSERT_TRUE(prepared.ok());
  const std::string plugin = fs::joinPath(prepared->Command.Environment.at("COMPOSER_HOME"),
                                          "vendor/tarnwick/accel/Plugin.php");
  const std::string hex = commit40;
  // Each pair is an input URL and the URL the plugin should return: public packagist paths,
  // full-depth mirror archives and commit-pinned GitHub archives are moved to the gateways, while
  // queries, user information, branch names, shallower mirror paths and other hosts are left
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://repo.packagist.org/p2/monolog/monolog.json",
       "https://packagist.tarnwick.internal:7443/p2/monolog/monolog.json"},
      {"https://repo.packagist.org/packages.json?x=1", "https://repo.packagist.org/packages.json?x=1"},
      {"https://repo.packagist.org@evil.test/x", "https://repo.packagist.org@evil.test/x"},
      {"https://mirrors.huaweicloud.com/repository/php/monolog/monolog/3.5.0/monolog-3.5.0.zip",
       "https://packagist-huawei.tarnwick.internal:7443/monolog/monolog/3.5.0/monolog-3.5.0.zip"},
      {"https://mirrors.huaweicloud.com/repository/php/a/b/c.zip", "https://mirrors.huaweicloud.com/repository/php/a/b/c.zip"},
      {"https://api.github.com/repos/o/r/zipball/" + hex, "https://codeload.tarnwick.internal:7443/o/r/legacy.zip/" + hex},
      {"https://codeload.github.com/o/r/zip/" + hex, "https://codeload.tarnwick.internal:7443/o/r/zip/" + hex},
      {"https://codeload.github.com/o/r/zip/main", "https://codeload.github.com/o/r/zip/main"},
      {"https://api.github.com/repos/o/r/zipball/" + hex + "?token=x",
       "https://api.github.com/repos/o/r/zipball/" + hex + "?token=x"},
      {"https://example.test/p.zip", "https://example.test/p.zip"},
  };
  proc::Command cmd;
  cmd.name = "php";
  // The harness is given the plugin path and receives the URLs on standard input, one per line;
  // standard output is compared with the expected lines in the same order.
  cmd.args = {std::string(TW_FIXTURES_DIR) + "/composer_plugin_harness.php", plugin};
  cmd.input = proc::Command::Input::Data;
  std::string expected;
  // Input and expected output are built in step, one line per case, so a line's position ties it
  // back to its case.
  for (const auto& [in, out] : cases) {
    cmd.inputData += in + "\n";
    expected += out + "\n";
  }
  cmd.out.mode = proc::Output::Mode::Capture;
  cmd.err.mode = proc::Output::Mode::Capture;
  proc::Result result;
  // The run is bounded at 30 seconds so a stuck PHP process cannot hang the suite.
  Error err = proc::run(Context::background().withTimeout(std::chrono::seconds(30)), cmd, &result);
  ASSERT_FALSE(err) << err.text() << result.err << result.out;
  EXPECT_EQ(result.out, expected);
  prepared->Cleanup();
}

}  // namespace
}  // namespace tw
