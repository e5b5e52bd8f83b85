// The git, pnpm, npx and brew adapters end to end: the built tw-cli (or, for
// npx, RunTWCLI in process with the system Git configuration replaced) runs
// fake tools against the fake service, and a real git reaches the fake
// gateway under the GitHub gateway host name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "app/tools/adapters/git_command.h"
#include "app/tools/tool_gateway.h"
#include "fixtures/fake_service.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/controlled_environment.h"
#include "support/read_file.h"
#include "support/real_programs.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;

// A fake tool: answers --version with `version`, otherwise records its
// arguments and environment in RECORD/<name>.args and .env, runs `extra`,
// exits with FAKE_EXIT when set, and prints "<name> done".
std::string fakeTool(const std::string& name, const std::string& recordDir, const std::string& version,
                     const std::string& extra = "") {
  // The script checks only the first argument for --version, so any other call is recorded as a
  // normal run. name, recordDir and version are pasted inside single quotes and must hold none.
  // `env` writes one variable a line, which childEnv later splits.
  return "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo '" + version + "'; exit 0; fi\n"
         "printf '%s\\n' \"$@\" > '" + recordDir + "/" + name + ".args'\n"
         "env > '" + recordDir + "/" + name + ".env'\n" + extra +
         "if [ -n \"$FAKE_EXIT\" ]; then exit \"$FAKE_EXIT\"; fi\n"
         "echo '" + name + " done'\n";
}

// One test's world: the fake service, service.json pointing at it, a bin
// directory for fake tools, a record directory and a private TMPDIR.
class AdapterWorld {
 public:
  // When the fake service fails to start, nothing is made; every test checks svc.ok() with ASSERT
  // before using the world.
  explicit AdapterWorld(const std::string& script = "{}") : svc(script) {
    if (!svc.ok()) return;
    // Each mkdirAll is expected to return a false (no-error) result. tmp is the TMPDIR given to
    // tw-cli, and work is its working directory.
    for (const char* d : {"Tarnwick", "bin", "home", "record", "tmp", "work"}) EXPECT_FALSE(fs::mkdirAll(dir.file(d)));
    // The ports are written as ":%d"; for example, a gateway on 8443 gives "listen": ":8443".
    // PROGRAMDATA is set to dir, so tw-cli finds this file at dir/Tarnwick/service.json.
    EXPECT_FALSE(fs::writeFile(dir.file("Tarnwick/service.json"),
                               format("{\n  \"schema_version\": 1,\n  \"listen\": \":%d\",\n  \"admin\": \":%d\"\n}\n",
                                      svc.gatewayPort(), svc.adminPort())));
  }

  // ASSERT_FALSE in a void member returns only from addTool on failure; the calling test goes on.
  void addTool(const std::string& name, const std::string& version, const std::string& extra = "") {
    ASSERT_FALSE(fs::writeFile(dir.file("bin/" + name), fakeTool(name, dir.file("record"), version, extra), 0755));
  }

  // bin comes first on PATH, so fake tools shadow real ones, while /usr/bin:/bin still provide sh,
  // env, cp and stat for the scripts. Extra entries are appended after the fixed four.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "HOME=" + dir.file("home"),
                                  "PROGRAMDATA=" + dir.path(), "TMPDIR=" + dir.file("tmp")};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // A missing record gives "", so a tool that never ran reads as empty.
  std::string recorded(const std::string& file) const {
    auto text = test::readFile(dir.file("record/" + file));
    return text ? *text : "";
  }

  std::map<std::string, std::string> childEnv(const std::string& name) const {
    std::map<std::string, std::string> out;
    for (const std::string& line : split(recorded(name + ".env"), "\n")) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  std::string port() const { return std::to_string(svc.gatewayPort()); }

  // Runs the built tw-cli in the world's work directory.
  test::ProcessRun run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) const {
    // tw-cli runs in work, so a .npmrc or pnpm-workspace.yaml written there is the project file it
    // inspects.
    return test::runProgramIn(dir.file("work"), TW_CLI_BINARY, args, env(extraEnv));
  }

  TempDir dir;
  FakeService svc;
};

// The eight settings for a gateway port, numbered from `first`.
std::map<std::string, std::string> gitSettings(const std::string& port, int first) {
  const std::string base = "https://" + std::string(githubGatewayHost) + ":" + port;
  // credential.<base>.helper appears twice, first empty then the quit helper; in Git an empty
  // helper value clears helpers set earlier. Both survive here because each pair gets its own
  // index.
  const std::pair<std::string, std::string> settings[] = {
      {"url." + base + "/.insteadOf", "https://github.com/"},
      {"http." + base + "/.curloptResolve", std::string(githubGatewayHost) + ":" + port + ":127.0.0.1"},
      {"http." + base + "/.extraHeader", ""},
      {"http." + base + "/.cookieFile", ""},
      {"http." + base + "/.saveCookies", "false"},
      {"credential." + base + ".helper", ""},
      {"credential." + base + ".helper", "!f() { echo quit=true; }; f"},
      {"credential." + base + ".interactive", "false"},
  };
  std::map<std::string, std::string> out;
  // With first = 2 the keys run from GIT_CONFIG_KEY_2 to GIT_CONFIG_KEY_9, which is why the routed
  // git test expects a count of 10.
  for (int n = 0; n < 8; ++n) {
    out["GIT_CONFIG_KEY_" + std::to_string(first + n)] = settings[n].first;
    out["GIT_CONFIG_VALUE_" + std::to_string(first + n)] = settings[n].second;
  }
  return out;
}

// Only the keys in `want` are checked; extra variables in `got` are ignored, and each missing key
// is reported without stopping the loop.
void expectSubset(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << key << " missing";
    } else {
      EXPECT_EQ(it->second, value) << key;
    }
  }
}

TEST(AdapterRun, RoutedGitGetsTheSettingsAfterTheUsersOwn) {
  AdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("git", "git version 2.45.1");

  // The user's two settings take indices 0 and 1, so tw-cli must append its eight after them
  // rather than overwrite them.
  auto run = w.run({"git", "-C", ".", "fetch", "origin"},
                   {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=user.name", "GIT_CONFIG_VALUE_0=A", "GIT_CONFIG_KEY_1=x.y",
                    "GIT_CONFIG_VALUE_1=z"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "git done\n");
  EXPECT_EQ(w.recorded("git.args"), "-C\n.\nfetch\norigin\n");
  auto env = w.childEnv("git");
  std::map<std::string, std::string> want = gitSettings(w.port(), 2);
  // 2 user settings + 8 added = 10.
  want["GIT_CONFIG_COUNT"] = "10";
  want["GIT_CONFIG_KEY_0"] = "user.name";
  want["GIT_CONFIG_VALUE_1"] = "z";
  expectSubset(want, env);
  // Git resolves the gateway host itself: no relay.
  EXPECT_EQ(env.count("HTTPS_PROXY"), 0u);
  // The lower-case proxy variable is checked as well, since both spellings are read by HTTP
  // clients.
  EXPECT_EQ(env.count("https_proxy"), 0u);

  // A local git command gets nothing.
  run = w.run({"git", "status"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // git status needs no network, so the recorded environment carries no config count.
  EXPECT_EQ(w.childEnv("git").count("GIT_CONFIG_COUNT"), 0u);

  // A bad count fails the plan before anything runs.
  ASSERT_FALSE(fs::removeFile(w.dir.file("record/git.args")));
  // The args record was removed first, so its absence at the end proves git never ran; "x" is not
  // a number and the plan fails on it.
  run = w.run({"git", "pull"}, {"GIT_CONFIG_COUNT=x"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("invalid GIT_CONFIG_COUNT \"x\""), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(w.dir.file("record/git.args")));
}

TEST(AdapterRun, OldGitIsRefusedBeforeTheService) {
  AdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  // The service is stopped before the run, so the refusal must come from the version check alone;
  // 2.36.9 is below the required 2.37.0.
  w.svc.stop();
  w.addTool("git", "git version 2.36.9");
  auto run = w.run({"git", "clone", "https://github.com/o/r"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "tw-cli: TOOL_VERSION_UNSUPPORTED: git version 2.36.9 is unsupported; tw-cli git requires >= 2.37.0 for "
            "process-local routing; upgrade git before retrying\n");
  EXPECT_FALSE(fs::exists(w.dir.file("record/git.args")));
}

TEST(AdapterRun, RoutedPnpmGetsTheGatewayRegistryThroughTheRelay) {
  AdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("pnpm", "9.0.0");
  auto run = w.run({"pnpm", "add", "left-pad"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto env = w.childEnv("pnpm");
  const std::string registry = "https://" + std::string(npmGatewayHost) + ":" + w.port();
  // Both the pnpm and the npm spelling of the registry are set to the same gateway URL.
  EXPECT_EQ(env["pnpm_config_registry"], registry);
  EXPECT_EQ(env["npm_config_registry"], registry);
  EXPECT_TRUE(hasPrefix(env["HTTPS_PROXY"], "http://127.0.0.1:")) << env["HTTPS_PROXY"];

  // The project's own registry keeps pnpm native: no overrides, no relay.
  ASSERT_FALSE(fs::writeFile(w.dir.file("work/.npmrc"), "registry=https://npm.example.test/\n"));
  // The .npmrc in work names the project's own registry, so tw-cli leaves pnpm unrouted.
  run = w.run({"pnpm", "add", "left-pad"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  env = w.childEnv("pnpm");
  EXPECT_EQ(env.count("pnpm_config_registry"), 0u);
  EXPECT_EQ(env.count("HTTPS_PROXY"), 0u);
}

// Workspace files the YAML reader refuses (an alias inside its own node, an
// alias expansion past the node budget) keep pnpm native, promptly.
TEST(AdapterRun, PnpmBesideAHostileWorkspaceFileStaysNative) {
  AdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("pnpm", "9.0.0");
  // Each level refers ten times to the previous one: a0 holds 10 x, a1 stands for 100, and a11 for
  // 10^12, far past any node budget.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  // The first document's alias *x sits inside the node anchored as &x, so it refers to itself.
  for (const std::string& workspace : {std::string("a: &x [*x]\n"), laughs}) {
    SCOPED_TRACE(workspace.substr(0, 20));
    ASSERT_FALSE(fs::writeFile(w.dir.file("work/pnpm-workspace.yaml"), workspace));
    auto run = w.run({"pnpm", "install"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(w.recorded("pnpm.args"), "install\n");
    auto env = w.childEnv("pnpm");
    EXPECT_EQ(env.count("pnpm_config_registry"), 0u);
    EXPECT_EQ(env.count("HTTPS_PROXY"), 0u);
  }
}

TEST(AdapterRun, BrewInstallSeesAPrivatePinFileGoneAfterExit) {
  AdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  const std::string record = w.dir.file("record");
  // The extra lines copy the pin file tw-cli handed over and record its mode, since the file is
  // gone once brew exits.
  w.addTool("brew", "Homebrew 5.0.1",
            "cp \"$HOMEBREW_CURLRC\" '" + record + "/curlrc'\n"
            "stat -c %a \"$HOMEBREW_CURLRC\" > '" + record + "/curlrc.mode'\n");
  ASSERT_FALSE(fs::writeFile(w.dir.file("home/.curlrc"), "--retry 3\n"));

  // The absolute HOMEBREW_CURLRC names the user's own file; tw-cli gives brew a new file in tmp
  // that includes it through a config line and adds resolve lines for both brew hosts.
  auto run = w.run({"brew", "install", "wget"}, {"HOMEBREW_CURLRC=" + w.dir.file("home/.curlrc")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto env = w.childEnv("brew");
  const std::string path = env["HOMEBREW_CURLRC"];
  EXPECT_EQ(fs::dirName(path), w.dir.file("tmp"));
  EXPECT_TRUE(hasPrefix(fs::baseName(path), "tw-cli-brew-curl-")) << path;
  // Mode 600: only the owner can read or write the pin file.
  EXPECT_EQ(w.recorded("curlrc.mode"), "600\n");
  EXPECT_EQ(w.recorded("curlrc"), "config = \"" + w.dir.file("home/.curlrc") +
                                      "\"\n"
                                      "resolve = \"brew-api.tarnwick.internal:" + w.port() +
                                      ":127.0.0.1\"\n"
                                      "resolve = \"brew-bottles.tarnwick.internal:" + w.port() + ":127.0.0.1\"\n");
  EXPECT_EQ(env["HOMEBREW_API_DOMAIN"], "https://brew-api.tarnwick.internal:" + w.port());
  // The pin file is removed after exit while the user's .curlrc stays.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(w.dir.file("home/.curlrc")));

  // A relative HOMEBREW_CURLRC: the gateway variables, but no pin file.
  run = w.run({"brew", "install", "wget"}, {"HOMEBREW_CURLRC=1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  env = w.childEnv("brew");
  // A relative value is passed on unchanged, as no pin file is made for it.
  EXPECT_EQ(env["HOMEBREW_CURLRC"], "1");
  EXPECT_EQ(env["HOMEBREW_API_DOMAIN"], "https://brew-api.tarnwick.internal:" + w.port());

  // A failing child: the file still goes, nothing stays in the temporary
  // directory.
  run = w.run({"brew", "install", "wget"}, {"FAKE_EXIT=3"});
  EXPECT_EQ(run.exitCode, 3) << run.err;
  // rmdir succeeds only on an empty directory, so it both checks that tmp holds nothing and
  // removes it.
  EXPECT_EQ(::rmdir(w.dir.file("tmp").c_str()), 0) << "temporary directory not empty";
}

// npx reads the system Git configuration, which on a developer machine may
// hold credentials: this run is in process, with that path replaced.
TEST(AdapterRun, NpxSkillsAddGetsTheRepositoryRewriteAndTheRelay) {
  AdapterWorld w;
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  w.addTool("npx", "10.0.0");
  ASSERT_FALSE(fs::writeFile(w.dir.file("gitconfig"), "[core]\n\tautocrlf = input\n"));

  // systemGitConfigPath is a global read in process, saved here and put back after each run.
  std::string saved = systemGitConfigPath;
  systemGitConfigPath = w.dir.file("gitconfig");
  test::InProcessRun run;
  {
    // The block ends the controlled environment and working directory before the path is restored
    // and the result is checked.
    test::ControlledEnvironment controlled(w.env());
    test::WorkingDirectory cwd(w.dir.file("work"));
    ASSERT_TRUE(cwd.ok());
    run = test::runInProcess({"npx", "-y", "skills@latest", "add", "https://github.com/owner/repo/tree/main/skills"});
  }
  systemGitConfigPath = saved;
  // A false result means the command succeeded; its text and stderr are printed otherwise.
  ASSERT_FALSE(run.result) << run.result.text() << run.err;

  EXPECT_EQ(w.recorded("npx.args"), "-y\nskills@latest\nadd\nhttps://github.com/owner/repo/tree/main/skills\n");
  auto env = w.childEnv("npx");
  std::map<std::string, std::string> want = gitSettings(w.port(), 0);
  const std::string gateway = "https://" + std::string(githubGatewayHost) + ":" + w.port();
  want["GIT_CONFIG_KEY_0"] = "url." + gateway + "/owner/repo.git.insteadOf";
  want["GIT_CONFIG_VALUE_0"] = "https://github.com/owner/repo.git";
  want["GIT_CONFIG_COUNT"] = "8";
  want["npm_config_registry"] = "https://" + std::string(npmGatewayHost) + ":" + w.port();
  expectSubset(want, env);
  EXPECT_TRUE(hasPrefix(env["HTTPS_PROXY"], "http://127.0.0.1:")) << env["HTTPS_PROXY"];

  // The same line with the machine-like credential section stays native.
  ASSERT_FALSE(fs::writeFile(w.dir.file("gitconfig"), "[credential \"https://example.test\"]\n\thelper = x\n"));
  systemGitConfigPath = w.dir.file("gitconfig");
  {
    test::ControlledEnvironment controlled(w.env());
    test::WorkingDirectory cwd(w.dir.file("work"));
    run = test::runInProcess({"npx", "-y", "skills@latest", "add", "owner/repo"});
  }
  systemGitConfigPath = saved;
  ASSERT_FALSE(run.result) << run.result.text() << run.err;
  env = w.childEnv("npx");
  EXPECT_EQ(env.count("GIT_CONFIG_COUNT"), 0u);
  EXPECT_EQ(env.count("npm_config_registry"), 0u);
  EXPECT_EQ(env.count("HTTPS_PROXY"), 0u);
}

// A pkt-line of the Git protocol.
std::string pktLine(const std::string& payload) { return format("%04x", int(payload.size() + 4)) + payload; }

// The text as a JSON string literal.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // Bytes are read as unsigned char so that values of 0x80 and above compare as large, and they
  // are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      out += format("\\u%04x", int(c));
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

TEST(AdapterRun, RealGitListsAPublicRepositoryThroughTheGateway) {
  // A ref id of 40 'a' characters, the length of a SHA-1 hex id.
  const std::string sha(40, 'a');
  // The service line is 26 bytes, so its pkt-line starts "001e" (26 + 4 = 30). "0000" is a flush
  // packet, and the capabilities follow a NUL on the first ref line.
  const std::string advertisement = pktLine("# service=git-upload-pack\n") + "0000" +
                                    pktLine(sha + " HEAD" + std::string(1, '\0') +
                                            "symref=HEAD:refs/heads/main agent=fake\n") +
                                    pktLine(sha + " refs/heads/main\n") + "0000";
  // The fake gateway answers the smart-HTTP ref request with this advertisement and the content
  // type git expects.
  AdapterWorld w(R"({"gateway": {"GET /octocat/Hello-World/info/refs": {"headers": {"Content-Type": )"
                 R"("application/x-git-upload-pack-advertisement", "Cache-Control": "no-cache"}, "body": )" +
                 jsonString(advertisement) + "}}}");
  ASSERT_TRUE(w.svc.ok()) << w.svc.error();
  // The real git, from the system's PATH (tools/install-deps.sh installs it).
  if (!proc::lookPathIn("git", "/usr/bin:/bin")) GTEST_SKIP() << test::installedProgramMissing("git");
  // GIT_SSL_CAINFO trusts the fake service's CA, GIT_CONFIG_NOSYSTEM keeps the machine's system
  // configuration out, and GIT_TERMINAL_PROMPT=0 stops git from waiting on a prompt.
  auto run = w.run({"git", "ls-remote", "https://github.com/octocat/Hello-World"},
                   {"GIT_SSL_CAINFO=" + w.svc.caFile(), "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // ls-remote prints each ref as its id, a tab and the ref name.
  EXPECT_EQ(run.out, sha + "\tHEAD\n" + sha + "\trefs/heads/main\n");

  std::vector<testing::LoggedRequest> gitRequests;
  for (const auto& r : w.svc.requests()) {
    // The readiness probe asks the gateway too, by its address.
    if (r.server == "gateway" && r.path != "/v2/") gitRequests.push_back(r);
  }
  ASSERT_FALSE(gitRequests.empty());
  for (const auto& r : gitRequests) {
    // Each request came by TLS under the gateway host name, with its port in Host, and carried no
    // credentials or cookies.
    EXPECT_EQ(r.sni, githubGatewayHost);
    EXPECT_EQ(r.path, "/octocat/Hello-World/info/refs?service=git-upload-pack");
    EXPECT_EQ(r.header("Host"), std::string(githubGatewayHost) + ":" + w.port());
    EXPECT_EQ(r.header("Authorization"), "");
    EXPECT_EQ(r.header("Cookie"), "");
    EXPECT_EQ(r.header("Proxy-Authorization"), "");
  }
}

}  // namespace
}  // namespace tw
