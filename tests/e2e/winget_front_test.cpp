// `tw-cli winget` as a process: the refusals, the explain plans, and the
// native and `exec` roads against fake programs on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures/fake_service.h"
#include "platform/json.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::detail::readFile;
using testing::detail::writeFile;
using words = std::vector<std::string>;

// Reports whether stat succeeds on the path, so any stat failure counts as absent. Each fake
// writes its .args file as soon as it starts, so a missing .args file proves that program never
// ran.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Each test gets a fresh temporary directory with a bin/ folder holding fake winget and prog
// scripts. env() puts that folder first on PATH, so the CLI reaches the fakes before any system
// program of the same name.
class WingetFront : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every later path is built from dir, so an empty path would scatter the fakes and their
    // records relative to the working directory.
    ASSERT_FALSE(dir.path().empty());
    // mkdir with 0700 fails if bin already exists, so a nonzero result means the temporary
    // directory was not fresh.
    ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0700), 0);
    // Records its arguments one per line and its standard input, writes a
    // line on each stream and exits with $FAKE_STATUS.
    for (const char* name : {"winget", "prog"}) {
      // The redirections truncate NAME.args and NAME.stdin on every run, so they only ever hold
      // the latest call. An argument with spaces stays on one line: the arguments "search" and
      // "Foo Bar" are recorded as "search\nFoo Bar\n".
      std::string script = std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > ") + dir.file(std::string(name) + ".args") +
                           "\ncat > " + dir.file(std::string(name) + ".stdin") + "\necho " + name + "-out\necho " +
                           name + "-err >&2\nexit ${FAKE_STATUS:-0}\n";
      // The script must be executable before the CLI runs it, otherwise exec fails with a
      // permission error instead of reaching the fake.
      writeFile(dir.file(std::string("bin/") + name), script);
      ::chmod(dir.file(std::string("bin/") + name).c_str(), 0755);
    }
  }

  // Builds the environment list passed to runCLI. With withFakes false, PATH holds only
  // /usr/bin:/bin, so the lookup of winget fails. HOME and TMPDIR point into the test directory.
  // With status "5", the fakes exit with 5.
  std::vector<std::string> env(const std::string& status = "0", bool withFakes = true) const {
    return {"PATH=" + (withFakes ? dir.file("bin") + ":" : std::string()) + "/usr/bin:/bin", "HOME=" + dir.path(),
            "TMPDIR=" + dir.path(), "FAKE_STATUS=" + status};
  }

  // Every run feeds "typed input" on standard input, so tests can check that the child reads what
  // the CLI was given.
  test::ProcessRun run(const words& args, const std::string& status = "0", bool withFakes = true) {
    return test::runCLI(args, env(status, withFakes), std::string("typed input"));
  }

  // Returns the argument lines the named fake wrote on its most recent run.
  std::string recorded(const std::string& name) { return readFile(dir.file(name + ".args")); }

  TempDir dir;
};

// Each refusal must exit 1 with empty standard output, exactly one line on standard error, and no
// child process started.
TEST_F(WingetFront, RefusalsInTextAndJSON) {
  // Most refusals end with this pointer to the winget help page.
  const std::string help = "; next action: tw-cli help winget\n";
  const std::string proxy =
      "tw-cli: INVALID_ARGUMENT: WinGet proxy options are unsupported; tw-cli does not provide WinGet CONNECT routing" +
      help;
  const std::string execUsage = "tw-cli: INVALID_ARGUMENT: use winget exec -- PROGRAM ARGS" + help;
  // Pairs a command line with the exact standard error it must produce.
  struct row {
    words args;
    std::string err;
  };
  // Proxy options are refused wherever they appear, even after exec -- PROGRAM or next to --help.
  // exec needs "--" followed by a non-empty program name. --explain does not bypass any of these
  // checks.
  const row rows[] = {
      {{"winget"}, "tw-cli: INVALID_ARGUMENT: winget requires native arguments or exec -- PROGRAM ARGS" + help},
      {{"--explain", "winget"},
       "tw-cli: INVALID_ARGUMENT: winget requires native arguments or exec -- PROGRAM ARGS" + help},
      {{"winget", "search", "foo", "--proxy=http://127.0.0.1:9"}, proxy},
      {{"winget", "exec", "--", "prog", "--no-proxy"}, proxy},
      {{"winget", "source", "update", "--help", "--proxy"}, proxy},
      {{"--explain", "winget", "search", "--proxy"}, proxy},
      {{"winget", "exec", "prog"}, execUsage},
      {{"winget", "exec", "--"}, execUsage},
      {{"winget", "exec", "--", ""}, execUsage},
      {{"winget", "exec", "--help"}, execUsage},
      {{"--explain", "winget", "exec"}, execUsage},
      {{"winget", "install", "--id", "A"},
       "tw-cli: INVALID_ARGUMENT: WinGet preparation requires --id ID --exact --version VERSION" + help},
      {{"winget", "download", "--id", "A", "--exact", "--version", "1", "--architecture", "x64"},
       "tw-cli: INVALID_ARGUMENT: prepared download requires an explicit --download-directory" + help},
      {{"--explain", "winget", "install", "-e"},
       "tw-cli: INVALID_ARGUMENT: unsupported WinGet preparation argument; use explicit long-form selectors and "
       "preserve native integrity policy" +
           help},
      // The source update's refusals carry no next command.
      {{"winget", "source", "update"}, "tw-cli: INVALID_ARGUMENT: source update requires --name winget\n"},
      {{"winget", "source", "update", "--name", "msstore"},
       "tw-cli: INVALID_ARGUMENT: source update requires --name winget\n"},
      {{"winget", "source", "update", "--name=winget"},
       "tw-cli: INVALID_ARGUMENT: unsupported official source update option\n"},
      {{"--explain", "winget", "source", "update", "--name", "winget", "--verbose-logs", "--verbose-logs"},
       "tw-cli: INVALID_ARGUMENT: duplicate source update option\n"},
  };
  // All rows share one fixture, so a child started by any row would leave an .args file; that is
  // checked after the loop.
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto result = run(r.args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, r.err);
  }
  // No fake ran, so every refusal happened before a process was launched.
  EXPECT_FALSE(fileExists(dir.file("winget.args")));
  EXPECT_FALSE(fileExists(dir.file("prog.args")));

  // With --json, the same refusal becomes one JSON object on standard error, and the next action
  // is also split into words in next_command.
  auto result = run({"--json", "winget"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "{\"schema_version\":1,\"code\":\"INVALID_ARGUMENT\",\"message\":\"winget requires native arguments or "
            "exec -- PROGRAM ARGS\",\"next_action\":\"tw-cli help winget\",\"next_command\":[\"tw-cli\",\"help\","
            "\"winget\"],\"exit_code\":1}\n");
  // A refusal with no next action still emits both fields, as an empty string and an empty array.
  result = run({"--json", "winget", "source", "update", "--name", "winget", "--x"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "{\"schema_version\":1,\"code\":\"INVALID_ARGUMENT\",\"message\":\"unsupported official source update "
            "option\",\"next_action\":\"\",\"next_command\":[],\"exit_code\":1}\n");
}

// --explain prints a plan and exits 0 without launching winget or the exec program.
TEST_F(WingetFront, ExplainPlans) {
  struct row {
    words args;
    std::string out;
  };
  const row rows[] = {
      {{"--explain", "--json", "winget", "exec", "--", "prog", "a", "<b&>"},
       "{\"arguments\":[\"a\",\"\\u003cb\\u0026\\u003e\"],\"command\":\"prog\",\"metadata_transport\":\"native-"
       "direct\","
       "\"mode\":\"sdk-exec\",\"payload_scope\":\"prepared-downloads-only\",\"payload_transport\":\"tw-cli-auto\","
       "\"policy\":\"native-direct\",\"schema_version\":1,\"system_proxy_changed\":false,\"tool\":\"winget\"}\n"},
      {{"--json", "--explain", "winget", "exec", "--", "prog"},
       "{\"arguments\":[],\"command\":\"prog\",\"metadata_transport\":\"native-direct\",\"mode\":\"sdk-exec\","
       "\"payload_scope\":\"prepared-downloads-only\",\"payload_transport\":\"tw-cli-auto\",\"policy\":"
       "\"native-direct\",\"schema_version\":1,\"system_proxy_changed\":false,\"tool\":\"winget\"}\n"},
      {{"--explain", "--json", "winget", "install", "--id", "A", "--exact", "--version", "1", "--architecture", "x64"},
       "{\"arguments\":[\"install\",\"--id\",\"A\",\"--exact\",\"--version\",\"1\",\"--architecture\",\"x64\"],"
       "\"catalog_refresh\":\"separate-from-metadata\",\"command\":\"winget\",\"metadata_transport\":\"native-direct\","
       "\"mode\":\"native-cli\",\"native_version\":\"v1.29.380\",\"payload_scope\":\"prepared-downloads-only\","
       "\"payload_transport\":\"tw-cli-auto\",\"policy\":\"native-validated-auto-prefetch\",\"schema_version\":1,"
       "\"stages\":[\"official-source\",\"native-metadata\",\"tw-cli-auto-download\",\"native-hash-verification\","
       "\"install\"],\"system_proxy_changed\":false,\"tool\":\"winget\"}\n"},
      {{"--explain", "--json", "winget", "source", "update", "--name", "winget"},
       "{\"arguments\":[\"source\",\"update\",\"--name\",\"winget\"],\"command\":\"winget\",\"metadata_transport\":"
       "\"native-direct\",\"mode\":\"native-cli\",\"payload_scope\":\"prepared-downloads-only\",\"payload_transport\":"
       "\"tw-cli-auto\",\"policy\":\"native-signed-catalog-refresh\",\"schema_version\":1,\"stages\":["
       "\"official-source\",\"tw-cli-auto-source-package\",\"native-store-signed-deployment\",\"source-identity\"],"
       "\"system_proxy_changed\":false,\"tool\":\"winget\"}\n"},
      // A help request for a prepared operation is a native command.
      {{"--explain", "--json", "winget", "download", "--id", "A", "--help"},
       "{\"arguments\":[\"download\",\"--id\",\"A\",\"--help\"],\"command\":\"winget\",\"metadata_transport\":"
       "\"native-direct\",\"mode\":\"native-cli\",\"payload_scope\":\"prepared-downloads-only\",\"payload_transport\":"
       "\"tw-cli-auto\",\"policy\":\"native-direct\",\"schema_version\":1,\"system_proxy_changed\":false,\"tool\":"
       "\"winget\"}\n"},
  };
  // Plans go to standard output only; standard error must stay empty.
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto result = run(r.args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, "");
  }

  // Text mode prints this same line for search, exec and source update.
  const std::string line =
      "WinGet: native metadata access; tw-cli auto-download for prepared payloads; no proxy changes\n";
  for (const words& args :
       {words{"--explain", "winget", "search", "foo"}, words{"--explain", "winget", "exec", "--", "prog"},
        words{"--explain", "winget", "source", "update", "--name", "winget"}}) {
    auto result = run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, line);
  }
  // Explaining never runs either fake.
  EXPECT_FALSE(fileExists(dir.file("winget.args")));
  EXPECT_FALSE(fileExists(dir.file("prog.args")));
}

// The example the catalog gives for winget is one the command takes: run as
// it is written (its first word is the program's name), it succeeds.
TEST_F(WingetFront, TheCatalogExampleRuns) {
  // Reads the catalog entry for winget as JSON; exactly one command entry is expected.
  auto help = run({"help", "winget", "--json"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  auto doc = json::parse(help.out);
  ASSERT_TRUE(doc) << help.out;
  const json::Value* commands = doc->find("commands");
  ASSERT_TRUE(commands && commands->size() == 1) << help.out;
  // Each example is an array of words, not a single string.
  const json::Value* examples = commands->items()[0].find("examples");
  ASSERT_TRUE(examples && examples->size() > 0) << help.out;
  for (const json::Value& example : examples->items()) {
    words args;
    // Every word of an example must be a JSON string.
    for (const json::Value& word : example.items()) args.push_back(word.asString());
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "tw-cli");
    // The leading "tw-cli" is dropped because runCLI supplies the binary itself. The fakes are on
    // PATH, so an example that reaches winget exits with the fake's status 0.
    auto result = run(words(args.begin() + 1, args.end()));
    EXPECT_EQ(result.exitCode, 0) << result.err;
  }
}

TEST_F(WingetFront, NativePassThrough) {
  struct row {
    words args;
    std::string recorded;
  };
  // Help requests and words in another order or case go to WinGet as they are.
  const row rows[] = {
      {{"winget", "search", "Foo Bar", "--json"}, "search\nFoo Bar\n--json\n"},
      {{"winget", "download", "--id", "A", "--help"}, "download\n--id\nA\n--help\n"},
      {{"winget", "source", "update", "-h"}, "source\nupdate\n-h\n"},
      {{"winget", "Source", "update"}, "Source\nupdate\n"},
      {{"winget", "update", "source"}, "update\nsource\n"},
  };
  // Each run overwrites winget.args, so the comparison sees only this row's arguments. The fake's
  // two output lines and the typed input show that both streams and standard input pass through
  // unchanged.
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto result = run(r.args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "winget-out\n");
    EXPECT_EQ(result.err, "winget-err\n");
    EXPECT_EQ(recorded("winget"), r.recorded);
    EXPECT_EQ(readFile(dir.file("winget.stdin")), "typed input");
  }

  // The child's status 5 becomes the CLI's exit code. Standard error holds the child's line first,
  // then the CLI's own error line.
  auto result = run({"winget", "list"}, "5");
  EXPECT_EQ(result.exitCode, 5);
  EXPECT_EQ(result.err, "winget-err\ntw-cli: TOOL_EXECUTION_FAILED: cannot run WinGet command: exit status 5\n");

  // JSON mode folds the child's error output into the failure.
  result = run({"--json", "winget", "list"}, "5");
  // In JSON mode the child's standard output still reaches standard output unchanged.
  EXPECT_EQ(result.exitCode, 5);
  EXPECT_EQ(result.out, "winget-out\n");
  EXPECT_NE(result.err.find("\"message\":\"cannot run WinGet command: winget-err: exit status 5\""), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("\"exit_code\":5"), std::string::npos) << result.err;

  // Without the fakes on PATH, winget is not found and the CLI exits 1.
  result = run({"winget", "list"}, "0", false);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("cannot run WinGet command: exec: \"winget\": executable file not found in $PATH"),
            std::string::npos)
      << result.err;
}

TEST_F(WingetFront, ExecRunsTheProgramWithTheWordsAfterIt) {
  // The program's status 3 becomes the CLI's exit code.
  auto result = run({"winget", "exec", "--", "prog"}, "3");
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.out, "prog-out\n");
  EXPECT_EQ(recorded("prog"), "\n");  // printf of no arguments writes one empty line
  EXPECT_EQ(readFile(dir.file("prog.stdin")), "typed input");

  // A second "--" after the program name is passed to the program as a word, and "x y" stays one
  // argument.
  result = run({"winget", "exec", "--", "prog", "--", "-h", "x y"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(recorded("prog"), "--\n-h\nx y\n");
  // The exec road never calls winget itself.
  EXPECT_FALSE(fileExists(dir.file("winget.args")));

  // An unknown program fails with exit 1 and the same message prefix as the native road.
  result = run({"winget", "exec", "--", "no-such-program-anywhere"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("cannot run WinGet command: exec: \"no-such-program-anywhere\": executable file not "
                            "found in $PATH"),
            std::string::npos)
      << result.err;
}

// mise through `exec` runs as any other program: the road tells it no
// gateway URL, so nothing is put between mise and its downloads, in text
// mode as with the global --json.
TEST_F(WingetFront, ExecRunsMiseAsItIs) {
  // Besides its arguments, this fake also dumps its whole environment to mise.env, so the test can
  // inspect what the CLI exported.
  writeFile(dir.file("bin/mise"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.file("mise.args") + "\nenv > " +
                                      dir.file("mise.env") + "\necho mise-out\nexit ${FAKE_STATUS:-0}\n");
  ::chmod(dir.file("bin/mise").c_str(), 0755);
  // The same run is checked in text mode and with the global --json.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON mode" : "text mode");
    words args = {"winget", "exec", "--", "mise", "install", "node@20"};
    // --json is a global option, so it goes before "winget".
    if (json) args.insert(args.begin(), "--json");
    auto result = run(args, "4");
    EXPECT_EQ(result.exitCode, 4) << result.err;
    EXPECT_EQ(result.out, "mise-out\n");
    EXPECT_EQ(recorded("mise"), "install\nnode@20\n");
    // No "cannot observe" diagnostic may appear in either mode.
    EXPECT_EQ(result.err.find("cannot observe"), std::string::npos) << result.err;
    const std::string childEnv = readFile(dir.file("mise.env"));
    // The absence of MISE_RAW and MISE_URL_REPLACEMENTS in the child's environment is what shows
    // that nothing was placed between mise and its downloads.
    EXPECT_EQ(childEnv.find("MISE_RAW="), std::string::npos) << childEnv;
    EXPECT_EQ(childEnv.find("MISE_URL_REPLACEMENTS="), std::string::npos) << childEnv;
  }
}

}  // namespace
}  // namespace tw
