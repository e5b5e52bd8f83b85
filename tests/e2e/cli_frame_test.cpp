// The frame as a user meets it: the built binary's standard streams and exit codes.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/strings.h"
#include "support/cli_runner.h"

namespace tw {
namespace {

using test::runCLI;

// Holds one text-mode failure: the exact standard error expected and the exit code.
struct TextFailureCase {
  std::vector<std::string> args;
  std::string stderrText;
  int exitCode;
};

TEST(CLIFrame, TextFailuresArePrintedOnceWithTheirNextAction) {
  const TextFailureCase cases[] = {
      {{"frobnicate"}, "tw-cli: UNKNOWN_COMMAND: unknown command \"frobnicate\"; next action: tw-cli help\n", 1},
      {{"!\u00a0!\u2000!\u3000!"},
       "tw-cli: UNKNOWN_COMMAND: unknown command \"!\\u00a0!\\u2000!\\u3000!\"; next action: tw-cli help\n", 1},
      {{"--explain"}, "tw-cli: INVALID_ARGUMENT: --explain requires a command; next action: tw-cli help\n", 1},
      {{"--strict", "git", "status"},
       "tw-cli: UNSUPPORTED_OPTION: --strict and --verbose are only supported by tw-cli docker; next action: tw-cli "
       "help git\n",
       1},
      {{"--verbose", "status"},
       "tw-cli: UNSUPPORTED_OPTION: --strict and --verbose are only supported by tw-cli docker; next action: tw-cli "
       "help status\n",
       1},
      {{"--explain", "service", "install"},
       "tw-cli: EXPLAIN_UNSUPPORTED: Explain is not supported for service install; next action: tw-cli help service "
       "install\n",
       1},
      {{"service", "x"},
       "tw-cli: UNKNOWN_COMMAND: unknown service command \"x\"; next action: tw-cli help service\n", 1},
      {{"cache"}, "tw-cli: INVALID_ARGUMENT: usage: tw-cli cache clean; next action: tw-cli help cache\n", 1},
      {{"cache", "clean", "now"},
       "tw-cli: INVALID_ARGUMENT: usage: tw-cli cache clean; next action: tw-cli help cache clean\n", 1},
      {{"service", "install", "--mode", "foo"},
       "tw-cli: INVALID_ARGUMENT: invalid service install mode \"foo\"; want auto, native, or docker; next action: "
       "tw-cli help service install\n",
       1},
      {{"installer", "install", "--mode", "foo"},
       "tw-cli: warning: 'tw-cli installer' is deprecated; use 'tw-cli service'\n"
       "tw-cli: INVALID_ARGUMENT: invalid service install mode \"foo\"; want auto, native, or docker; next action: "
       "tw-cli help service install\n",
       1},
      {{"service", "install", "extra"},
       "tw-cli: INVALID_ARGUMENT: usage: tw-cli service install [--mode auto|native|docker] [options]; next action: "
       "tw-cli help service install\n",
       1},
      {{"service", "install", "--bogus"},
       "tw-cli: INVALID_ARGUMENT: flag provided but not defined: -bogus; next action: tw-cli help service install\n",
       1},
      {{"service", "install", "extra", "--help"},
       "tw-cli: INVALID_ARGUMENT: usage: tw-cli service install [--mode auto|native|docker] [options]; next action: "
       "tw-cli help service install\n",
       1},
      {{"service", "start", "now"},
       "tw-cli: INVALID_ARGUMENT: usage: tw-cli service start; next action: tw-cli help service start\n", 1},
      {{"auth", "nosuch"}, "tw-cli: UNKNOWN_COMMAND: unknown auth command \"nosuch\"; next action: tw-cli help auth\n",
       1},
      {{"installer", "set-default-mirror", "x"},
       "tw-cli: warning: 'tw-cli installer' is deprecated; use 'tw-cli service'\n"
       "tw-cli: INVALID_ARGUMENT: usage: tw-cli installer set-default-mirror; next action: tw-cli help installer\n",
       1},
      {{"help", "doctor", "nosuch"},
       "tw-cli: UNKNOWN_COMMAND: unknown help topic doctor nosuch; next action: tw-cli help\n", 1},
      // Not a help request: the path is doctor, help, and the doctor command refuses the word.
      {{"doctor", "help"},
       "tw-cli: UNKNOWN_TOOL: unsupported accelerated tool \"help\"; next action: tw-cli help doctor\n", 1},
  };
  // Every failure must leave standard output empty and exit with code 1.
  for (const auto& c : cases) {
    auto run = runCLI(c.args);
    // args[0] labels the case when a check fails.
    EXPECT_EQ(run.err, c.stderrText) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0];
  }
}

// The JSON error is a single line on stderr. It carries next_command as an array of words and
// repeats the process's exit code in exit_code.
TEST(CLIFrame, JSONErrorDocumentGoesToStandardErrorAlone) {
  auto run = runCLI({"--json", "frobnicate"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "{\"schema_version\":1,\"code\":\"UNKNOWN_COMMAND\",\"message\":\"unknown command "
            "\\\"frobnicate\\\"\",\"next_action\":\"tw-cli help\",\"next_command\":[\"tw-cli\",\"help\"],"
            "\"exit_code\":1}\n");
  EXPECT_EQ(run.exitCode, 1);

  // JSON mode from the command's own arguments; the deprecated word gives no warning there.
  run = runCLI({"help", "doctor", "nosuch", "--json"});
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("\"code\":\"UNKNOWN_COMMAND\",\"message\":\"unknown help topic doctor nosuch\""),
            std::string::npos);
  // A global --json suppresses the deprecation warning that the text form prints.
  run = runCLI({"--json", "installer", "install", "--mode", "foo"});
  EXPECT_EQ(run.err.find("warning"), std::string::npos);
  EXPECT_NE(run.err.find("\"code\":\"INVALID_ARGUMENT\""), std::string::npos);
}

// No arguments, --strict alone, help and -h must all print the text catalog with exit code 0.
TEST(CLIFrame, CatalogInBothForms) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--strict"}, {"help"}, {"-h"}}) {
    auto run = runCLI(args);
    EXPECT_EQ(run.exitCode, 0);
    // rfind(prefix, 0) == 0 is a starts-with test: the search may only match at position 0.
    EXPECT_EQ(run.out.rfind("Usage: tw-cli [--json] [--strict] [--verbose] [--explain] <command> [options]\n"
                            "\nAccelerated workflows:\n  tw-cli gradle <gradle arguments...>\n",
                            0),
              0u);
    EXPECT_NE(run.out.find("  tw-cli git <git arguments...>\n\nManagement:\n  tw-cli status [--json]\n"),
              std::string::npos);
    // The text catalog does not list service start.
    EXPECT_EQ(run.out.find("service start"), std::string::npos);
    EXPECT_NE(run.out.find("  tw-cli version\n\nAI discovery: tw-cli help --json; tw-cli help <command...> [--json]\n"
                           "Use --explain --json only for commands that declare supports_explain=true. JSON errors "
                           "are written to stderr.\n"),
              std::string::npos);
  }
  // The global flag and help's own --json must give the same JSON catalog.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json"}, {"help", "--json"}}) {
    auto run = runCLI(args);
    ASSERT_EQ(run.exitCode, 0);
    auto doc = json::parse(run.out);
    ASSERT_TRUE(doc);
    // The leading keys of the catalog come in alphabetical order.
    EXPECT_EQ(run.out.rfind("{\"error_output\":\"stderr\",\"error_schema_version\":1,\"schema_version\":1,", 0), 0u);
    // These counts pin the catalog's size: adding or removing a command changes them.
    EXPECT_EQ(doc->find("commands")->size(), 45u);
    EXPECT_EQ(doc->find("compatibility_commands")->size(), 5u);
    EXPECT_EQ(run.out.back(), '\n');
    // The only line feed is the last character, so the document fits on one line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    // <, > and & are written as escapes.
    EXPECT_NE(run.out.find("\"usage\":\"npm \\u003cnpm arguments...\\u003e\""), std::string::npos);
    // No raw <, > or & may appear anywhere in the catalog.
    EXPECT_EQ(run.out.find_first_of("<>&"), std::string::npos);
  }
}

TEST(CLIFrame, HelpTopics) {
  auto run = runCLI({"help", "service"});
  EXPECT_EQ(run.exitCode, 0);
  // Counts the service usage blocks by searching again from pos + 1 after each match; 7 are
  // expected.
  size_t blocks = 0;
  for (size_t pos = run.out.find("Usage: tw-cli service "); pos != std::string::npos;
       pos = run.out.find("Usage: tw-cli service ", pos + 1))
    ++blocks;
  EXPECT_EQ(blocks, 7u);

  // Four spellings reach the same service install help: the installer topic, --help, -h, and
  // --help after another flag with its value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"help", "installer", "install"}, {"service", "install", "--help"}, {"service", "install", "-h"},
           {"service", "install", "--listen", ":1", "--help"}}) {
    run = runCLI(args);
    EXPECT_EQ(run.exitCode, 0) << args.back();
    // "(default )" is the admin flag's empty default, printed as it is.
    EXPECT_EQ(run.out.rfind("Usage: tw-cli service install --mode auto|native|docker\nInstall Tarnwick using auto, "
                            "native or docker mode. Use --yes in unattended execution.\nService: never; Explain: "
                            "false; errors: --json (stderr)\n  --admin: Tarnwick admin listen address (default )\n",
                            0),
              0u)
        << run.out;
    EXPECT_NE(run.out.find("  --mode: installation mode: auto, native, or docker (default auto)\n"), std::string::npos);
    // Neither "elevated" nor "force-docker" may appear anywhere in this help.
    EXPECT_EQ(run.out.find("elevated"), std::string::npos);
    EXPECT_EQ(run.out.find("force-docker"), std::string::npos);
    EXPECT_NE(run.out.find("Example: tw-cli service install --mode auto --yes\n"), std::string::npos);
  }

  // help installer service status resolves to the combined status/start/stop/restart block.
  run = runCLI({"help", "installer", "service", "status"});
  EXPECT_EQ(run.out.rfind("Usage: tw-cli service status|start|stop|restart\n", 0), 0u);

  // The whole doctor git help text is pinned exactly.
  run = runCLI({"help", "doctor", "git"});
  EXPECT_EQ(run.out,
            "Usage: tw-cli doctor git [--json]\nRead-only readiness checks for git; never installs, starts, upgrades or "
            "executes the target tool operation.\nService: optional; Explain: false; errors: --json (stderr)\n"
            "  --json: print machine-readable readiness checks (default false)\nExample: tw-cli doctor git --json\n");

  // npm's profile names no minimum version: the description is the first sentence alone.
  run = runCLI({"npm", "--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.rfind("Usage: tw-cli npm <npm arguments...>\nRun npm with process-local acceleration "
                          "configuration; native arguments and exit status are preserved.\nService: "
                          "network_operations; Explain: true; errors: --json (stderr)\n",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("Original tool arguments are forwarded unchanged. Tool help: npm --help\n"), std::string::npos);

  // With a topic, the JSON catalog holds only that command's row.
  run = runCLI({"help", "npm", "--json"});
  auto doc = json::parse(run.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->find("commands")->size(), 1u);
  EXPECT_EQ(doc->find("commands")->items()[0].find("name")->asString(), "npm");

  // "service help" prints the service help, which begins with install's block.
  run = runCLI({"service", "help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.rfind("Usage: tw-cli service install", 0), 0u);
}

TEST(CLIFrame, HelpCatalogRowsCarryHarvestedFlags) {
  auto run = runCLI({"help", "--json"});
  auto doc = json::parse(run.out);
  ASSERT_TRUE(doc);
  // flagsOf collects the flag names of every row with the given name, in catalog order. The
  // expectations therefore also check that the names come sorted.
  auto flagsOf = [&](const std::string& name) {
    std::vector<std::string> names;
    for (const auto& row : doc->find("commands")->items()) {
      if (row.find("name")->asString() != name) continue;
      for (const auto& f : row.find("flags")->items()) names.push_back(f.find("name")->asString());
    }
    return names;
  };
  EXPECT_EQ(flagsOf("service install"),
            (std::vector<std::string>{"admin", "cache-path", "listen", "mode", "version-url", "yes"}));
  EXPECT_EQ(flagsOf("doctor"), (std::vector<std::string>{"fix", "json"}));
  // The admin row has an empty flag list.
  EXPECT_EQ(flagsOf("admin"), std::vector<std::string>{});
  // A flag row lists name, description, default and type, then choices for a restricted string
  // flag.
  EXPECT_NE(run.out.find("{\"name\":\"mode\",\"description\":\"installation mode: auto, native, or docker\","
                         "\"default\":\"auto\",\"type\":\"string\",\"choices\":[\"auto\",\"native\",\"docker\"]}"),
            std::string::npos);
  // A duration default is written in the form "2m0s".
  EXPECT_NE(run.out.find("{\"name\":\"timeout\",\"description\":\"login timeout\",\"default\":\"2m0s\","
                         "\"type\":\"duration\"}"),
            std::string::npos);
}

TEST(CLIFrame, DownloadThroughTheFrame) {
  // "-O" takes the next word as its value, so "--json" does not turn JSON mode on.
  auto run = runCLI({"download", "-O", "--json", "ftp://127.0.0.1:1/x"});
  // JSON mode never turned on, so the failure is the download's own text error, with exit code 1.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err.find("{\"schema_version\""), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("tw-cli download: "), std::string::npos) << run.err;

  // In JSON mode an argument error of the engine is INVALID_ARGUMENT with its text.
  run = runCLI({"--json", "download", "--no-such-flag"});
  EXPECT_EQ(run.exitCode, 1);
  auto doc = json::parse(run.err);
  ASSERT_TRUE(doc) << run.err;
  EXPECT_EQ(doc->find("code")->asString(), "INVALID_ARGUMENT");
  EXPECT_NE(doc->find("message")->asString().find("flag provided but not defined: -no-such-flag"), std::string::npos);
  // next_command points the user at the download help.
  EXPECT_EQ(json::encode(*doc->find("next_command")), "[\"tw-cli\",\"help\",\"download\"]");

  // URLs that libcurl would refuse on every attempt are argument errors,
  // said once: the URL to fetch, and an admin URL given.
  const std::pair<std::vector<std::string>, std::string> refusedURLs[] = {
      {{"--mode", "direct", "http://127.0.0.1:70000/x"}, "invalid URL \"http://127.0.0.1:70000/x\""},
      {{"--mode", "accelerated", "--admin-url", "http://127.0.0.1:5003http:", "http://127.0.0.1:1/x"},
       "parse \"http://127.0.0.1:5003http:\": invalid port \":5003http:\" after host"},
      {{"--mode", "accelerated", "--admin-url", "http://[test.com]:5003", "http://127.0.0.1:1/x"},
       "parse \"http://[test.com]:5003\": invalid IPv6 host"},
      {{"--mode", "accelerated", "--admin-url", "http://h:4294967376", "http://127.0.0.1:1/x"},
       "parse \"http://h:4294967376\": invalid port \":4294967376\" after host"},
  };
  for (const auto& [words, message] : refusedURLs) {
    std::vector<std::string> args = {"download"};
    args.insert(args.end(), words.begin(), words.end());
    run = runCLI(args);
    EXPECT_EQ(run.exitCode, 1) << message;
    EXPECT_TRUE(run.err.starts_with("tw-cli download: " + message + "\nUsage: tw-cli download")) << run.err;
    // Searching again from one past the first match finds nothing. So the message appears only
    // once, even though usage follows it.
    EXPECT_EQ(run.err.find(message, run.err.find(message) + 1), std::string::npos) << "said once: " << run.err;
  }

  // An unknown flag is named escaped: neither its line feed nor its escape
  // sequence reaches the terminal, in text and in JSON mode.
  for (bool json : {false, true}) {
    // The flag holds a line feed, an ESC and a BEL. Text mode must show them as \n, \x1b and \a.
    std::vector<std::string> args = {"download", "--bo\ngus\x1b]0;owned\a", "http://127.0.0.1:1/x"};
    // In JSON mode the global flag goes before download.
    if (json) args.insert(args.begin(), "--json");
    run = runCLI(args);
    EXPECT_EQ(run.exitCode, 1);
    if (!json) {
      EXPECT_TRUE(run.err.starts_with("tw-cli download: flag provided but not defined: -bo\\ngus\\x1b]0;owned\\a\n"
                                      "Usage: tw-cli download"))
          << run.err;
    }
    // Neither raw control byte may appear on stderr, in either mode.
    for (const char* control : {"\x1b", "\a"}) EXPECT_EQ(run.err.find(control), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("\ngus"), std::string::npos) << run.err;
  }

  // A failed download whose diagnostics are silent, with JSON mode from the
  // download's own flag or from the global one: the result's error is the
  // message, whether or not the result is printed.
  auto dir = fs::makeTempDir("", "tw-cli-frame-download-");
  ASSERT_TRUE(dir);
  // --retry 0 keeps the refused connection to one attempt; port 1 on the loopback is expected to
  // refuse.
  const std::vector<std::string> direct = {"--mode", "direct", "--retry", "0"};
  const std::string refused = "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused";
  // before holds the words placed before download. printsResult says whether the result reaches
  // stdout, and message is the expected DOWNLOAD_FAILED message.
  struct Silent {
    std::vector<std::string> before, flags;
    bool printsResult;
    std::string message;
  } silent[] = {
      {{}, {"--json", "--progress", "none", "-O", dir->path() + "/x"}, true, refused},
      {{}, {"--json", "-q", "-O", dir->path() + "/x"}, true, refused},
      {{"--json"}, {"-q", "-O", dir->path() + "/x"}, false, refused},
      {{"--json"}, {"-q", "-O", "-"}, false, refused},
      // Not quiet: the human line is the diagnostics.
      {{"--json"}, {"--progress", "none", "-O", "-"}, false, "download failed: " + refused},
  };
  // Every case exits with 40 and writes a DOWNLOAD_FAILED document on stderr. Only the download's
  // own --json prints the result on stdout.
  for (const Silent& c : silent) {
    std::vector<std::string> args = c.before;
    args.push_back("download");
    args.insert(args.end(), direct.begin(), direct.end());
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("http://127.0.0.1:1/x");
    SCOPED_TRACE(join(args, " "));
    run = runCLI(args);
    EXPECT_EQ(run.exitCode, 40) << run.err;
    if (c.printsResult) {
      auto result = json::parse(run.out);
      ASSERT_TRUE(result) << run.out;
      EXPECT_EQ(result->find("error")->asString(), refused);
    } else {
      EXPECT_EQ(run.out, "");
    }
    // doc is reused from earlier and now holds the error document from stderr.
    doc = json::parse(run.err);
    ASSERT_TRUE(doc) << run.err;
    EXPECT_EQ(doc->find("code")->asString(), "DOWNLOAD_FAILED");
    EXPECT_EQ(doc->find("message")->asString(), c.message);
  }

  // The catalog lists the engine's own flags, in name order.
  run = runCLI({"help", "download", "--json"});
  doc = json::parse(run.out);
  ASSERT_TRUE(doc);
  const auto& flags = *doc->find("commands")->items()[0].find("flags");
  EXPECT_EQ(flags.size(), 19u);
  // Each flag name must sort strictly after the one before it, so duplicates also fail.
  for (size_t i = 1; i < flags.size(); ++i)
    EXPECT_LT(flags.items()[i - 1].find("name")->asString(), flags.items()[i].find("name")->asString());
}

TEST(CLIFrame, VersionInItsThreeSpellings) {
  // Each spelling must print only the version line, with empty stderr and exit code 0.
  for (const char* word : {"version", "--version", "-v"}) {
    auto run = runCLI({word});
    EXPECT_EQ(run.out, "0.9.1\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
  }
}

// Help, usage and version text that cannot be written is a failed command,
// never a silent success.
TEST(CLIFrame, UnwritableStandardOutputFailsHelpAndVersion) {
  const std::vector<std::vector<std::string>> cases = {
      {"help"}, {"help", "--json"}, {"help", "download"}, {"doctor", "--help"}, {"version"}};
  for (const auto& words : cases) {
    // The shell runs the binary as $0 with the words as "$@". Its stdout goes to /dev/full, where
    // every write fails with "no space left on device".
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full", TW_CLI_BINARY};
    args.insert(args.end(), words.begin(), words.end());
    proc::Command cmd;
    cmd.name = "/bin/sh";
    cmd.args = args;
    cmd.input = proc::Command::Input::Null;
    // Only stderr is captured; stdout goes to /dev/full through the shell's redirection.
    cmd.err.mode = proc::Output::Mode::Capture;
    proc::Result result;
    Error err = proc::run(Context::background().withTimeout(std::chrono::seconds(60)), cmd, &result);
    std::string shown;
    for (const auto& w : words) shown += " " + w;
    // err must be set, because the failed write must turn into a failed command.
    EXPECT_TRUE(err) << "tw-cli" << shown << " succeeded";
    // The write error's text must reach stderr.
    EXPECT_NE(result.err.find("no space left on device"), std::string::npos) << shown << ": " << result.err;
  }
}

TEST(CLIFrame, DeprecatedWordsAreRewrittenWithAWarning) {
  // Each run ends in an argument error of the rewritten command, so none of
  // them reaches a service. "-v" is dropped for health (the status parser
  // would refuse it first), and JSON mode stays off: it is decided on the
  // word as typed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"health", "-v", "--json", "extra"},
       "tw-cli: warning: 'tw-cli health' is deprecated; use 'tw-cli status'\n"
       "tw-cli: INVALID_ARGUMENT: usage: tw-cli status [--json]; next action: tw-cli help status\n"},
      {{"login", "--timeout", "10s", "--bogus"},
       "tw-cli: warning: 'tw-cli login' is deprecated; use 'tw-cli auth login'\n"
       "tw-cli: INVALID_ARGUMENT: flag provided but not defined: -bogus; next action: tw-cli help auth login\n"},
      {{"logout", "--bogus"},
       "tw-cli: warning: 'tw-cli logout' is deprecated; use 'tw-cli auth logout'\n"
       "tw-cli: INVALID_ARGUMENT: flag provided but not defined: -bogus; next action: tw-cli help auth logout\n"},
      {{"clear-cache", "extra"},
       "tw-cli: warning: 'tw-cli clear-cache' is deprecated; use 'tw-cli cache clean'\n"
       "tw-cli: INVALID_ARGUMENT: usage: tw-cli cache clean; next action: tw-cli help cache clean\n"},
  };
  // Each stderr is exactly the warning line followed by the rewritten command's error line.
  for (const auto& [args, stderrText] : cases) {
    auto run = runCLI(args);
    EXPECT_EQ(run.err, stderrText) << args[0];
    EXPECT_EQ(run.exitCode, 1) << args[0];
  }

  // With the global flag there is no warning, only the JSON error document.
  auto run = runCLI({"--json", "health", "extra"});
  // The JSON document names the rewritten command and its help, with no warning before it.
  EXPECT_EQ(run.err,
            "{\"schema_version\":1,\"code\":\"INVALID_ARGUMENT\",\"message\":\"usage: tw-cli status [--json]\","
            "\"next_action\":\"tw-cli help status\",\"next_command\":[\"tw-cli\",\"help\",\"status\"],"
            "\"exit_code\":1}\n");
}

}  // namespace
}  // namespace tw
