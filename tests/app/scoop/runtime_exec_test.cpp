/*
 * Tests the runtime exec pieces: parsing its flags and child command, checking the service
 * binary's version line and SHA256, copying it into a private runtime directory, removing that
 * directory with bounded retries, and allocating two loopback ports. Several steps go through
 * replaceable globals: the hooks runtimeReadBinaryVersion, removeRuntimeDirectory and
 * runtimeDirectoryRemains, plus the settings runtimeCleanupMaxAttempts and
 * runtimeCleanupRetryDelay. Tests save each one, substitute it to force a path, and put the saved
 * value back, because other tests rely on the defaults.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/core/cli_failure.h"
#include "app/scoop/runtime_exec.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "support/read_file.h"

namespace tw {
namespace {

// Looks for a cliFailure in the error and returns null when there is none.
const cliFailure* runtimeFailureOf(const Error& err) { return findError<cliFailure>(err); }

TEST(RuntimeExecOptions, ParsesFlagsAndTheChildCommand) {
  // These inputs show how parsing treats each argument. Values are trimmed and paths cleaned ("
  // /opt/./tw//tarnwick " becomes "/opt/tw/tarnwick"). Single-dash and "=" forms are accepted.
  // Capabilities are trimmed, deduplicated and sorted ("b", " a ", "b" gives a, b). Everything
  // after "--" is kept verbatim, spaces included.
  auto opts = parseRuntimeExecOptions({"--service-binary", " /opt/./tw//tarnwick ", "-identity=/etc/id.json",
                                       "--require-capability", "b", "--require-capability= a ",
                                       "--require-capability", "b", "--json", "--", " sh ", "-c", " x "});
  ASSERT_TRUE(opts) << opts.error().text();
  EXPECT_EQ(opts->ServiceBinary, "/opt/tw/tarnwick");
  EXPECT_EQ(opts->IdentityPath, "/etc/id.json");
  EXPECT_EQ(opts->RequiredCapabilities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opts->Command, (std::vector<std::string>{" sh ", "-c", " x "}));
}

TEST(RuntimeExecOptions, Failures) {
  // Both required paths are valid and absolute, so each case fails only because of its extra
  // arguments.
  const std::vector<std::string> paths = {"--service-binary", "/a", "--identity", "/b"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = paths;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {with({}), "runtime exec requires -- COMMAND..."},
      {with({"--"}), "runtime exec requires -- COMMAND..."},
      {with({"--require-capability", " ", "--", "x"}),
       "invalid value \" \" for flag -require-capability: capability must not be empty"},
      {with({"--bogus", "--", "x"}), "flag provided but not defined: -bogus"},
      {with({"word", "--", "x"}), "runtime flags must precede --"},
      {with({"--", " ", "x"}), "runtime child command is empty"},
      {{"--service-binary", "rel/tarnwick", "--identity", "/b", "--", "x"},
       "service-binary and identity must be absolute paths"},
      {{"--identity", "/b", "--", "x"}, "service-binary and identity must be absolute paths"},
  };
  for (const Case& c : cases) {
    auto opts = parseRuntimeExecOptions(c.args);
    ASSERT_FALSE(opts) << c.message;
    const cliFailure* f = runtimeFailureOf(opts.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, "INVALID_ARGUMENT");
    EXPECT_EQ(f->Message, c.message);
    // Every parse failure has the code INVALID_ARGUMENT and points the user to the exec help page.
    EXPECT_EQ(f->NextCommand, (std::vector<std::string>{"tw-cli", "help", "runtime", "exec"}));
  }

  // A subcommand word other than exec yields the usage message instead of a parse error.
  Error usage = runRuntimeCommand(Context::background(), {"run"}, false);
  ASSERT_NE(runtimeFailureOf(usage), nullptr);
  EXPECT_EQ(runtimeFailureOf(usage)->Message, "usage: tw-cli runtime exec [options] -- COMMAND...");
}

TEST(RuntimeExecIdentity, VersionLineMustMatchExactly) {
  testing::TempDir dir;
  const std::string binary = dir.file("tarnwick");
  // The file's SHA256 matches id, so only the version line decides each result below.
  testing::detail::writeFile(binary, "payload");
  runtimeExpectedIdentity id;
  id.Version = "1.0";
  id.Commit = "c";
  id.BuildNumber = "7";
  id.SHA256 = sha256Hex("payload");
  auto saved = runtimeReadBinaryVersion;
  std::string line;
  // The hook captures line by reference, so changing line between calls changes what verification
  // reads.
  runtimeReadBinaryVersion = [&line](const Context&, const std::string&) -> Expected<std::string> { return line; };
  // The expected line is "VERSION commit=COMMIT build-number=BUILD". A trailing newline is
  // accepted, but the doubled inner space below is not.
  line = "1.0 commit=c build-number=7\n";
  EXPECT_TRUE(verifyRuntimeBinary(Context::background(), binary, id));
  line = "1.0  commit=c build-number=7";
  auto bad = verifyRuntimeBinary(Context::background(), binary, id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(runtimeFailureOf(bad.error())->Message,
            "runtime version \"1.0  commit=c build-number=7\" does not match \"1.0 commit=c build-number=7\"");
  runtimeReadBinaryVersion = saved;
}

TEST(RuntimeExecIdentity, TheServiceRunsFromAVerifiedPrivateCopy) {
  testing::TempDir dir;
  const std::string binary = dir.file("tarnwick");
  testing::detail::writeFile(binary, "payload");
  runtimeExpectedIdentity id;
  id.SHA256 = sha256Hex("payload");

  const std::string runtimeDir = dir.file("runtime");
  ASSERT_FALSE(fs::mkdirAll(runtimeDir, 0700));
  auto copy = copyVerifiedRuntimeBinary(Context::background(), binary, runtimeDir, id);
  ASSERT_TRUE(copy) << copy.error().text();
  // The copy lands under bin/ of the given runtime directory.
  EXPECT_EQ(*copy, runtimeDir + "/bin/tarnwick");
  EXPECT_EQ(*test::readFile(*copy), "payload");
  struct stat st;
  ASSERT_EQ(::stat(copy->c_str(), &st), 0);
  // The copy is owner-only: read, write and execute for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file replaced after it was verified is refused, not run.
  const std::string again = dir.file("runtime2");
  ASSERT_FALSE(fs::mkdirAll(again, 0700));
  // id still holds the hash of "payload". Because the copied bytes are checked against it, the
  // swapped file is rejected before it could run.
  testing::detail::writeFile(binary, "swapped");
  auto refused = copyVerifiedRuntimeBinary(Context::background(), binary, again, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(runtimeFailureOf(refused.error())->Code, "SCOOP_RUNTIME_IDENTITY_MISMATCH");
  EXPECT_EQ(runtimeFailureOf(refused.error())->Message, "runtime binary SHA256 mismatch");
}

TEST(RuntimeExecCleanup, DirectoryRemovalGivesUpWithTheLastReason) {
  auto savedRemove = removeRuntimeDirectory;
  auto savedRemains = runtimeDirectoryRemains;
  auto savedAttempts = runtimeCleanupMaxAttempts;
  auto savedDelay = runtimeCleanupRetryDelay;
  // Three attempts and no delay keep the failing-retry path fast and make the attempt count exact.
  runtimeCleanupMaxAttempts = 3;
  runtimeCleanupRetryDelay = std::chrono::milliseconds(0);
  const fs::FileIdentity made{1, 2};
  int removals = 0;
  // Each removal must receive the identity recorded when the directory was made.
  removeRuntimeDirectory = [&](const std::string&, const fs::FileIdentity& identity) {
    EXPECT_EQ(identity, made);
    ++removals;
    return newError("busy");
  };
  runtimeDirectoryRemains = [](const std::string&, const fs::FileIdentity&) -> Expected<bool> { return true; };
  // The directory remains after every attempt, so all 3 removals run and the message ends with the
  // last removal's reason.
  EXPECT_EQ(removeControlledRuntimeDirectory("/tmp/x", made).text(), "runtime directory remains at /tmp/x: busy");
  EXPECT_EQ(removals, 3);

  // Removal reports success but the follow-up state check fails, so the result is "unresolved"
  // with the check's error.
  removeRuntimeDirectory = [](const std::string&, const fs::FileIdentity&) { return Error(); };
  runtimeDirectoryRemains = [](const std::string&, const fs::FileIdentity&) -> Expected<bool> {
    return newError("lstat /tmp/x: input/output error");
  };
  EXPECT_EQ(removeControlledRuntimeDirectory("/tmp/x", made).text(),
            "runtime directory state at /tmp/x is unresolved: lstat /tmp/x: input/output error");
  // Removal reports no error yet the directory remains: the message carries no reason suffix.
  runtimeDirectoryRemains = [](const std::string&, const fs::FileIdentity&) -> Expected<bool> { return true; };
  EXPECT_EQ(removeControlledRuntimeDirectory("/tmp/x", made).text(), "runtime directory remains at /tmp/x");

  // The default hooks on a real tree: the folder made goes; a folder that
  // has taken its name since is someone else's, stays, and ends the cleanup.
  removeRuntimeDirectory = savedRemove;
  runtimeDirectoryRemains = savedRemains;
  runtimeCleanupMaxAttempts = savedAttempts;
  testing::TempDir dir;
  EXPECT_FALSE(fs::mkdirAll(dir.file("r/cache/sub")));
  auto identity = fs::directoryIdentity(dir.file("r"));
  ASSERT_TRUE(identity);
  // The identity matches the directory, so the whole tree, subfolders included, is removed.
  EXPECT_FALSE(removeControlledRuntimeDirectory(dir.file("r"), *identity));
  EXPECT_FALSE(fs::exists(dir.file("r")));
  // The same path now names a new directory with a different identity. The cleanup leaves it in
  // place and returns no error.
  EXPECT_FALSE(fs::mkdirAll(dir.file("r/theirs")));
  EXPECT_FALSE(removeControlledRuntimeDirectory(dir.file("r"), *identity));
  EXPECT_TRUE(fs::exists(dir.file("r/theirs")));
  runtimeCleanupRetryDelay = savedDelay;
}

TEST(RuntimeExecPorts, TwoDistinctLoopbackPortsReleasedOnce) {
  auto ports = allocateRuntimePorts();
  ASSERT_TRUE(ports) << ports.error().text();
  EXPECT_NE(ports->tlsPort, ports->adminPort);
  EXPECT_GT(ports->tlsPort, 0);
  // A second release must be harmless.
  ports->release();
  ports->release();
}

}  // namespace
}  // namespace tw
