// dotnet, conda, bundle and composer commands run against the fake service
// with fake programs that record what they receive.
//
// dotnet, conda and bundle run as the built tw-cli with a controlled
// environment (its own PATH, HOME, PROGRAMDATA with a service.json pointing at
// the fake service, TMPDIR, and none of the machine's certificate or proxy
// variables). composer runs in process instead: its routing test reads the
// system Git configuration, which on this machine names a credential helper
// and would keep composer native, so the test points that path at a fixture.
#include <gtest/gtest.h>

#include <map>

#include "app/tools/adapters/git_command.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/controlled_environment.h"
#include "support/other_user.h"
#include "support/read_file.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

// A fake program: answers a version request (last argument "--version") with
// `versionLine`, recording that environment in RECORD/NAME.version.env
// (after running `versionExtra`); otherwise records its arguments (one a line) in RECORD/NAME.args and its
// environment, as received (also names a shell would drop), in
// RECORD/NAME.env, then runs `extra`.
std::string fakeProgram(const std::string& name, const std::string& record, const std::string& versionLine,
                        const std::string& extra = "", const std::string& versionExtra = "") {
  const std::string base = record + "/" + name;
  return "#!/bin/sh\n"
         "for last in \"$@\"; do :; done\n"
         "if [ \"$last\" = --version ]; then\n"
         "  printf '%s\\n' \"$@\" > '" + base + ".version.args'\n"
         "  tr '\\000' '\\n' < /proc/$$/environ > '" + base + ".version.env'\n" +
         versionExtra + "  echo '" + versionLine + "'\n"
         "  exit 0\n"
         "fi\n"
         "printf '%s\\n' \"$@\" > '" + base + ".args'\n"
         "tr '\\000' '\\n' < /proc/$$/environ > '" + base + ".env'\n" +
         extra + "echo '" + name + " done'\n";
}

class MiscAdapterWorld {
 public:
  explicit MiscAdapterWorld(const std::string& script = "{}") : svc(script) {
    if (!svc.ok()) return;
    for (const char* d : {"Tarnwick", "bin", "home/src/app", "record"}) EXPECT_FALSE(fs::mkdirAll(dir.file(d)));
    EXPECT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"),
                               format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                      svc.gatewayPort(), svc.adminPort())));
  }

  void addTool(const std::string& name, const std::string& versionLine, const std::string& extra = "",
               const std::string& versionExtra = "") {
    ASSERT_FALSE(fs::writeFile(dir.file("bin/" + name),
                               fakeProgram(name, dir.file("record"), versionLine, extra, versionExtra), 0755));
  }
  void addFile(const std::string& name, const std::string& text) {
    ASSERT_FALSE(fs::mkdirAll(fs::dirName(dir.file(name))));
    ASSERT_FALSE(fs::writeFile(dir.file(name), text));
  }

  std::string project() const { return dir.file("home/src/app"); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                                  "PROGRAMDATA=" + dir.path(), "TMPDIR=" + dir.path()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // The built tw-cli, run in the project directory.
  test::ProcessRun run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) const {
    return test::runProgramIn(project(), TW_CLI_BINARY, args, env(extraEnv));
  }

  bool ran(const std::string& name) const { return fs::exists(dir.file("record/" + name + ".args")); }

  std::string recorded(const std::string& file) const {
    auto text = test::readFile(dir.file("record/" + file));
    return text ? *text : "";
  }

  std::map<std::string, std::string> childEnv(const std::string& file) const {
    std::map<std::string, std::string> out;
    for (const std::string& line : split(recorded(file), "\n")) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  std::string gateway(std::string_view host) const { return "https://" + std::string(host) + ":" + port(); }
  std::string port() const { return std::to_string(svc.gatewayPort()); }

  TempDir dir;
  FakeService svc;
};

bool relayed(const std::map<std::string, std::string>& env) {
  auto it = env.find("HTTPS_PROXY");
  return it != env.end() && hasPrefix(it->second, "http://127.0.0.1:");
}

TEST(PackageManagerRun, DotnetRestoreReachesTheServiceIndexThroughTheRelay) {
  MiscAdapterWorld w(R"({"gateway": {"/v3/index.json": {"json": {"version": "3.0.0"}}}})");
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  // The fake dotnet fetches the --source URL it was given, as restore would.
  w.addTool("dotnet", "8.0.100",
            "curl -sS --cacert \"$FAKE_CA\" --max-time 20 \"$3\" > '" + w.dir.file("record/curl.out") + "' 2>&1\n");

  auto run = w.run({"dotnet", "restore", "--no-cache"}, {"FAKE_CA=" + w.svc.caFile()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "dotnet done\n");
  const std::string index = w.gateway("nuget.tarnwick.internal") + "/v3/index.json";
  EXPECT_EQ(w.recorded("dotnet.args"), "restore\n--source\n" + index + "\n--no-cache\n");
  EXPECT_TRUE(relayed(w.childEnv("dotnet.env")));
  EXPECT_EQ(w.recorded("curl.out"), R"({"version": "3.0.0"})");
  bool seen = false;
  for (const auto& r : w.svc.requests()) {
    if (r.server == "gateway" && r.path == "/v3/index.json") {
      seen = true;
      EXPECT_EQ(r.sni, "nuget.tarnwick.internal");
    }
  }
  EXPECT_TRUE(seen);

  // Any other dotnet command runs as typed and needs no service.
  w.svc.stop();
  run = w.run({"dotnet", "build"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(w.recorded("dotnet.args"), "build\n");
  EXPECT_FALSE(relayed(w.childEnv("dotnet.env")));
}

TEST(PackageManagerRun, CondaGetsTheChannelAliasesAndOfflineNeedsNoService) {
  MiscAdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("conda", "conda 24.1.0");
  const std::string defaults = w.gateway("conda.tarnwick.internal");

  auto run = w.run({"conda", "install", "-c", "conda-forge", "numpy"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(w.recorded("conda.args"), "install\n-c\nconda-forge\nnumpy\n");
  auto env = w.childEnv("conda.env");
  EXPECT_EQ(env["CONDA_CHANNEL_ALIAS"], w.gateway("conda-community.tarnwick.internal"));
  EXPECT_EQ(env["CONDA_DEFAULT_CHANNELS"],
            defaults + "/pkgs/main," + defaults + "/pkgs/r," + defaults + "/pkgs/msys2");
  EXPECT_TRUE(relayed(env));

  w.svc.stop();
  run = w.run({"conda", "install", "--offline", "numpy"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  env = w.childEnv("conda.env");
  EXPECT_EQ(env["CONDA_CHANNEL_ALIAS"], w.gateway("conda-community.tarnwick.internal"));
  EXPECT_FALSE(relayed(env));

  // The machine's certificate variable keeps conda native (and serviceless).
  run = w.run({"conda", "install", "numpy"}, {"REQUESTS_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(w.childEnv("conda.env").count("CONDA_CHANNEL_ALIAS"), 0u);
}

TEST(PackageManagerRun, BundleInstallUsesTheMirrorAfterTheVersionGate) {
  MiscAdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  // The version probe shows what it finds where its Gemfile is named: the
  // folder's mode and every file there. Another user has planted a Gemfile,
  // its lock and a Bundler configuration at the fixed name in the shared
  // temporary folder that the probe once used.
  const std::string probeView = w.dir.file("record/probe-view");
  w.addTool("bundle", "Bundler version 2.6.2", "",
            "  d=$(dirname \"$BUNDLE_GEMFILE\"); stat -c %a \"$d\" > '" + probeView +
                "'; cat \"$BUNDLE_GEMFILE\" \"$BUNDLE_GEMFILE.lock\" \"$d/.bundle/config\" >> '" + probeView +
                "' 2>/dev/null\n");
  w.addFile("home/src/app/Gemfile", "source 'https://rubygems.org'\ngem 'rake', '~> 13.0'\n");
  const std::string planted = w.dir.file("tw-cli-readonly-bundle-no-gemfile");
  w.addFile("tw-cli-readonly-bundle-no-gemfile", "planted gemfile\n");
  w.addFile("tw-cli-readonly-bundle-no-gemfile.lock", "planted lock\n");
  w.addFile(".bundle/config", "planted config\n");

  auto run = w.run({"bundle", "install"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(w.recorded("bundle.args"), "install\n");
  auto env = w.childEnv("bundle.env");
  EXPECT_EQ(env["BUNDLE_MIRROR__HTTPS://RUBYGEMS__ORG/"], w.gateway("rubygems.tarnwick.internal"));
  EXPECT_EQ(env["BUNDLE_MIRROR__HTTPS://RUBYGEMS__ORG/__FALLBACK_TIMEOUT"], "0");
  EXPECT_TRUE(relayed(env));
  // The version probe reads no project.
  EXPECT_EQ(w.recorded("bundle.version.args"), "--version\n");
  auto probe = w.childEnv("bundle.version.env");
  EXPECT_EQ(probe["BUNDLE_VERSION"], "system");
  // Its Gemfile is named in a private folder made for it, which holds
  // nothing and is gone afterwards.
  const std::string gemfile = probe["BUNDLE_GEMFILE"];
  EXPECT_TRUE(hasPrefix(gemfile, w.dir.file("tw-cli-bundle-probe-"))) << gemfile;
  EXPECT_EQ(fs::baseName(gemfile), "Gemfile");
  EXPECT_FALSE(fs::exists(fs::dirName(gemfile)));
  EXPECT_EQ(w.recorded("probe-view"), "700\n");
  EXPECT_TRUE(fs::exists(planted));

  // An old Bundler stops the command before it runs.
  ASSERT_FALSE(fs::removeFile(w.dir.file("record/bundle.args")));
  w.addTool("bundle", "Bundler version 2.5.23");
  run = w.run({"--json", "bundle", "install"});
  EXPECT_EQ(run.exitCode, 1);
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "TOOL_VERSION_UNSUPPORTED");
  EXPECT_EQ(doc->find("message")->asString(), "Bundler >=2.6 is required");
  EXPECT_FALSE(w.ran("bundle"));

  // bundle exec runs natively, without the gate.
  run = w.run({"bundle", "exec", "rake"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(w.childEnv("bundle.env").count("BUNDLE_MIRROR__HTTPS://RUBYGEMS__ORG/"), 0u);
}

// composer in process: RunTWCLI with the environment and the working
// directory of the world, and the system Git configuration at a fixture.
class InProcessComposer {
 public:
  explicit InProcessComposer(const MiscAdapterWorld& w)
      : environment_(w.env()), cwd_(w.project()), savedGitConfig_(systemGitConfigPath) {
    systemGitConfigPath = w.dir.file("etc-gitconfig");
  }
  ~InProcessComposer() { systemGitConfigPath = savedGitConfig_; }
  bool ok() const { return cwd_.ok(); }

 private:
  test::ControlledEnvironment environment_;
  test::WorkingDirectory cwd_;
  std::string savedGitConfig_;
};

TEST(PackageManagerRun, ComposerRunsWithATemporaryHomeThatGoesAway) {
  MiscAdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  // The fake composer keeps a copy of the Composer home it was given.
  w.addTool("composer", "Composer version 2.8.1 2024-10-04 11:31:01",
            "cp -R \"$COMPOSER_HOME\" '" + w.dir.file("record/home-copy") + "'\n");
  w.addFile("home/src/app/composer.json", R"({"require": {"monolog/monolog": "^3.0"}})");

  InProcessComposer scope(w);
  ASSERT_TRUE(scope.ok());
  auto result = test::runInProcess({"composer", "install"});
  ASSERT_FALSE(result.result) << result.result.text() << result.err;

  EXPECT_EQ(w.recorded("composer.version.args"), "--no-plugins\n--version\n");
  EXPECT_EQ(w.recorded("composer.args"), "install\n");
  auto env = w.childEnv("composer.env");
  EXPECT_TRUE(relayed(env));
  EXPECT_EQ(env["COMPOSER_CACHE_DIR"], w.dir.file("home/.cache/composer"));
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "8");
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "url." + w.gateway("gh.tarnwick.internal") + "/.insteadOf");
  const std::string home = env["COMPOSER_HOME"];
  EXPECT_TRUE(hasPrefix(home, w.dir.file("tw-cli-composer-"))) << home;
  EXPECT_FALSE(fs::exists(home)) << "the Composer home outlived the command";

  auto manifest = test::readFile(w.dir.file("record/home-copy/composer.json"));
  EXPECT_EQ(manifest ? *manifest : "",
            R"({"require":{"tarnwick/accel":"1.0.0"},"config":{"allow-plugins":{"tarnwick/accel":true}}})");
  EXPECT_TRUE(fs::isRegularFile(w.dir.file("record/home-copy/vendor/composer/installed.json")));
  auto plugin = test::readFile(w.dir.file("record/home-copy/vendor/tarnwick/accel/Plugin.php"));
  ASSERT_TRUE(plugin.ok());
  const std::string marker = "base64_decode('";
  size_t start = plugin->find(marker) + marker.size();
  proc::Command decode;
  decode.name = "base64";
  decode.args = {"-d"};
  decode.input = proc::Command::Input::Data;
  decode.inputData = plugin->substr(start, plugin->find('\'', start) - start);
  decode.out.mode = proc::Output::Mode::Capture;
  proc::Result decoded;
  ASSERT_FALSE(proc::run(Context::background(), decode, &decoded));
  EXPECT_EQ(decoded.out, "{\"codeload\":\"" + w.gateway("codeload.tarnwick.internal") + "\",\"packagist\":\"" +
                             w.gateway("packagist.tarnwick.internal") + "\",\"packagist_huawei\":\"" +
                             w.gateway("packagist-huawei.tarnwick.internal") + "\"}");

  // A failing child leaves no home behind either.
  w.addTool("composer", "Composer version 2.8.1", "exit 4\n");
  result = test::runInProcess({"composer", "update"});
  EXPECT_EQ(findExitCode(result.result).value_or(0), 4);
  const std::string failedHome = w.childEnv("composer.env")["COMPOSER_HOME"];
  EXPECT_FALSE(failedHome.empty());
  EXPECT_FALSE(fs::exists(failedHome));
}

// Another user waits in the shared temporary folder for the Composer
// home's name to be freed, renames a tree of their own to it and stands
// ready to swap a folder in it for a link to the victim's folder: the
// home is removed once, by the guard that made it, and what takes its
// name afterwards is left alone.
TEST(PackageManagerRun, ComposerHomeIsRemovedOnceByItsGuard) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  MiscAdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("composer", "Composer version 2.8.1 2024-10-04 11:31:01");
  w.addFile("home/src/app/composer.json", R"({"require": {"monolog/monolog": "^3.0"}})");
  ASSERT_EQ(::chmod(w.dir.path().c_str(), 01777), 0);  // the world's TMPDIR, shared as /tmp is
  const std::string victim = w.dir.file("victim");
  test::makeVictim(victim);

  InProcessComposer scope(w);
  ASSERT_TRUE(scope.ok());
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    test::otherUserSwap other(w.dir.path(), "tw-cli-composer-", victim, run);
    auto result = test::runInProcess({"composer", "install"});
    ASSERT_FALSE(result.result) << result.result.text() << result.err;
    EXPECT_TRUE(hasPrefix(w.childEnv("composer.env")["COMPOSER_HOME"], w.dir.file("tw-cli-composer-")));
    test::expectTakenNameLeftAlone(other, w.dir.path(), victim);
  }
}

TEST(PackageManagerRun, ComposerVersionGate) {
  MiscAdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("composer", "Composer version 2.1.14 2021-11-30 10:51:43");
  w.addFile("home/src/app/composer.json", "{}");

  InProcessComposer scope(w);
  ASSERT_TRUE(scope.ok());
  auto result = test::runInProcess({"composer", "install"});
  ASSERT_TRUE(result.result);
  EXPECT_EQ(findErrorCode(result.result).value_or(""), "TOOL_VERSION_UNSUPPORTED");
  EXPECT_EQ(result.result.text(), "TOOL_VERSION_UNSUPPORTED: Composer >=2.2 is required");
  EXPECT_FALSE(w.ran("composer"));

  // Without the program the gate reports it missing.
  ASSERT_FALSE(fs::removeFile(w.dir.file("bin/composer")));
  result = test::runInProcess({"composer", "install"});
  EXPECT_EQ(findErrorCode(result.result).value_or(""), "TOOL_NOT_FOUND") << result.result.text();
}

}  // namespace
}  // namespace tw
