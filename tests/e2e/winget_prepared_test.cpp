// `tw-cli winget download|install` run by the built binary against a
// scripted fake `winget` and `powershell.exe` first on PATH and the fake
// service as the local service. The service plans every download onto a
// route of its own admin listener, so the signed metadata and the
// installers WinGet selects come from loopback; a proxy on a closed port
// catches any request that would leave the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <functional>

#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/mszip_encoder.h"
#include "support/read_file.h"
#include "support/winget_prepared_world.h"
#include "support/winget_world.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;
using words = std::vector<std::string>;

using test::binaryBody;
using test::body;
using test::extraManifest;
using test::extraManifestPath;
using test::Installer;
using test::kExtraManifests;
using test::kInstaller;
using test::kManifest;
using test::kManifestPath;
using test::kPinned;
using test::PreparedWorld;
using test::selecting;
using test::versionData;
using test::with;

// The engine's strategy depends on how fast the origin answered its probe.
std::string steadyStrategy(std::string text) {
  // Both adaptive strategy values become "S" so a receipt compares equal whatever the probe
  // timing. Any other strategy value is left as it is and fails the comparison.
  text = replaceAll(text, "\"strategy\":\"adaptive_direct\"", "\"strategy\":\"S\"");
  return replaceAll(text, "\"strategy\":\"adaptive_race\"", "\"strategy\":\"S\"");
}

// Builds the expected receipt entry for one metadata download, with keys in sorted order: bytes is
// the size and sha256 is the hash of the given bytes. For example, record("manifest", kManifest)
// describes the manifest fetch.
std::string record(const std::string& kind, const std::string& bytes) {
  return "{\"acceleration_validation\":\"direct-selected-no-acceleration-claim\",\"bytes\":" +
         std::to_string(bytes.size()) + ",\"kind\":\"" + kind + "\",\"mode\":\"auto\",\"selected\":\"origin\","
         "\"sha256\":\"" + sha256Hex(bytes) + "\",\"strategy\":\"S\"}";
}

TEST(WingetPrepared, DownloadDeliversIntoANewDirectoryWithTheReceipt) {
  PreparedWorld w;
  Installer app;
  w.serve({app});
  w.script({selecting({app})});
  // The second argument makes the run print the JSON receipt compared below.
  auto run = w.download({}, true);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The receipt lists two metadata downloads, the version data first and then the manifest. The
  // package entry carries the hash of the served installer.
  EXPECT_EQ(steadyStrategy(run.out),
            "{\"catalog_refresh\":\"not-independently-verified\",\"metadata_downloads\":[" +
                record("version-data", versionData()) + "," + record("manifest", kManifest) +
                "],\"metadata_validation\":\"store-signed-index-sha256-and-native-winget\",\"native_exit_code\":0,"
                "\"native_version\":\"v1.29.380\",\"operation\":\"download\",\"packages\":[{\"id\":\"A.B\","
                "\"version\":\"1.0\",\"sha256\":\"" + app.sha256() + "\",\"installer_type\":\"exe\",\"download\":"
                "{\"acceleration_validation\":\"direct-selected-no-acceleration-claim\",\"bytes\":" +
                std::to_string(kInstaller.size()) + ",\"mode\":\"auto\",\"selected\":\"origin\",\"sha256\":\"" +
                app.sha256() + "\",\"strategy\":\"S\"}}],\"schema_version\":1,\"status\":\"passed\","
                "\"system_proxy_changed\":false,\"tool\":\"winget\"}\n");
  EXPECT_EQ(run.err, "");
  // out/new did not exist before the run, and now it holds the delivered installer.
  EXPECT_EQ(*test::readFile(w.dir.file("out/new/app.exe")), kInstaller);
  // A successful run leaves no workspace behind.
  EXPECT_TRUE(w.workspaces().empty());

  // The first run selects, the second confirms; each gets the selection and
  // the workspace's export folder.
  auto calls = w.calls();
  // The four calls are the version probe, the source export, and the two download runs.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "--version");
  EXPECT_EQ(calls[1], "source export --name winget");
  // Both download runs carry the pinned selectors plus --source winget. Their download directory
  // lies inside a workspace under work/ named tw-cli-winget-…, ending in /prepared.
  for (size_t i : {2, 3}) {
    EXPECT_TRUE(hasPrefix(calls[i], "download --id A.B --exact --version 1.0 --architecture x64 --source winget "
                                    "--download-directory " + w.dir.file("work/tw-cli-winget-")))
        << calls[i];
    EXPECT_TRUE(hasSuffix(calls[i], "/prepared --verbose-logs")) << calls[i];
  }
}

TEST(WingetPrepared, InstallShowsTheNativeOutputThenTheSummary) {
  PreparedWorld w;
  Installer app;
  w.serve({app});
  json::Value install = json::Value::object();
  install.set("stdout", "installed <A.B>\n");
  install.set("stderr", "install notes\n");
  // The client's own source update failed in the confirming run.
  w.script({selecting({app}), with(selecting({app}), "lines", words{"Failed to update source: winget"})}, install);
  // Setting this variable keeps the workspace after success, so its capture files can be
  // inspected.
  auto run = w.install({"TARNWICK_WINGET_KEEP_WORK=1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The native install's standard output passes through. Standard error gets the native error
  // output first, then the one-line summary.
  EXPECT_EQ(run.out, "installed <A.B>\n");
  EXPECT_EQ(run.err,
            "install notes\ntw-cli winget: verified 1 original(s); catalog_refresh=failed-native-cache-used; Windows "
            "default proxy unchanged\n");
  // The install call drops --download-directory and adds --silent.
  EXPECT_EQ(w.calls().back(), "install --id A.B --exact --version 1.0 --architecture x64 --silent --source winget");

  auto kept = w.workspaces();
  ASSERT_EQ(kept.size(), 1u);
  // Each native run's output is captured in the workspace.
  for (const char* name : {"native-00.stdout", "native-00.stderr", "native-01.stdout", "install.stdout"}) {
    EXPECT_TRUE(fs::isRegularFile(kept[0] + "/" + name)) << name;
  }
  // native-01 holds the output of the fake's download run 1. The absence of native-02 shows that
  // no third native run was captured.
  EXPECT_EQ(*test::readFile(kept[0] + "/native-01.stdout"), "fake download run 1\n");
  EXPECT_FALSE(fs::exists(kept[0] + "/native-02.stdout"));
  // The installer sits where WinGet expects it.
  EXPECT_EQ(*test::readFile(kept[0] + "/WinGet/A.B.1.0/" + app.sha256()), kInstaller);
}

// In JSON mode the native install's output is not printed: standard output parses as a single
// receipt, and standard error stays empty.
TEST(WingetPrepared, InstallInJSONPrintsOnlyTheReceipt) {
  PreparedWorld w;
  Installer app;
  w.serve({app});
  json::Value install = json::Value::object();
  install.set("stdout", "installed\n");
  w.script({selecting({app})}, install);
  auto run = w.install({}, true);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto doc = json::parse(run.out);
  ASSERT_TRUE(doc) << run.out;
  EXPECT_EQ(doc->find("operation")->asString(), "install");
  EXPECT_EQ(doc->find("packages")->size(), 1u);
  EXPECT_TRUE(w.workspaces().empty());
}

// Describes one failing download scenario for expectFailures.
struct FailureCase {
  const char* name;
  // Sets up the world (what is served and what the fake winget does) before the run.
  std::function<void(PreparedWorld&)> arrange;
  std::string text;  // ends with the workspace note unless `noWorkspace`
  // Most failures exit 1. A failing native run passes its own status through instead.
  int exitCode = 1;
  // Set when the run must stop before any workspace is created.
  bool noWorkspace = false;
};

// Runs each download case in a world of its own: the failure names the
// workspace it keeps (or, before one exists, makes none) and prints nothing
// on standard output.
void expectFailures(const std::vector<FailureCase>& cases) {
  // Each case runs in a world of its own, so no files or workspaces carry over between cases.
  for (const FailureCase& c : cases) {
    PreparedWorld w;
    c.arrange(w);
    // In noWorkspace cases the fake reports another version, so the run must stop right after the
    // --version call.
    auto run = w.download(c.noWorkspace ? words{"FAKE_WINGET_VERSION=v1.29.381"} : words{});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    auto kept = w.workspaces();
    if (c.noWorkspace) {
      EXPECT_TRUE(kept.empty()) << c.name;
      EXPECT_EQ(run.err, "tw-cli: " + c.text + "\n") << c.name;
      // Only the version probe ran.
      EXPECT_EQ(w.calls(), std::vector<std::string>{"--version"}) << c.name;
      continue;
    }
    ASSERT_EQ(kept.size(), 1u) << c.name;
    // Otherwise exactly one workspace is kept, and its path closes the message.
    EXPECT_EQ(run.err, "tw-cli: " + c.text + "; private diagnostic workspace: " + kept[0] + "\n") << c.name;
    // Nothing reached the target of the linked directory used in one of the cases.
    EXPECT_FALSE(fs::exists(w.dir.file("out/real/app.exe"))) << c.name;
  }
}

TEST(WingetPrepared, SelectionFailures) {
  Installer app;
  // Serves bytes other than the installer's own, so the hash check fails.
  Installer tampered = app;
  tampered.served = "tampered bytes\n";
  Installer moved = app;  // the same temporary download path, another URL
  moved.name = "other.exe";
  // Same id as the pin but version 2.0, with its own bytes.
  Installer otherPin = app;
  otherPin.name = "dep.exe";
  otherPin.version = "2.0";
  otherPin.bytes = "A.B 2.0\n";
  Installer lowerCase = app;
  // Differs from the pinned id only in letter case.
  lowerCase.id = "a.b";

  expectFailures({
      {"installer hash mismatch",
       [&](PreparedWorld& w) {
         w.serve({tampered});
         w.script({selecting({tampered})});
       },
       "WINGET_ORIGINAL_UNVERIFIED: automatic original acquisition or integrity validation failed"},
      {"selection changed between runs",
       [&](PreparedWorld& w) {
         w.serve({app, moved});
         // The confirming run selects a different installer than the first run did.
         w.script({selecting({app}), selecting({moved})});
       },
       "WINGET_METADATA_CHANGED: native selection changed within preparation"},
      {"the same path in another letter case",
       [&](PreparedWorld& w) {
         w.serve({app, moved});
         // The confirming run names the installer under folder a.b.1.0, the first run's folder in
         // lower case. This is still treated as a changed selection.
         json::Value later = moved.selection();
         later.set("folder", "a.b.1.0");
         json::Value run = json::Value::object();
         json::Value select = json::Value::array();
         select.push(later);
         run.set("select", select);
         w.script({selecting({app}), run});
       },
       "WINGET_METADATA_CHANGED: native selection changed within preparation"},
      {"another version of the pinned id",
       [&](PreparedWorld& w) {
         w.serve({app, otherPin});
         // The pinned id is selected again at 2.0 in the same run, which conflicts with the
         // requested version.
         w.script({selecting({app, otherPin})});
       },
       "WINGET_METADATA_CHANGED: native version differs from the requested pin"},
      {"the pinned id in another letter case",
       [&](PreparedWorld& w) {
         // a.b does not match the pinned A.B, so the primary package is treated as not selected.
         w.serve({lowerCase});
         w.script({selecting({lowerCase})});
       },
       "WINGET_METADATA_UNAVAILABLE: the pinned primary package was not selected"},
  });
}

TEST(WingetPrepared, FailuresAfterTheLoop) {
  Installer app;
  expectFailures({
      {"version unsupported",
       [&](PreparedWorld& w) {
         w.serve({app});
         w.script({selecting({app})});
       },
       "WINGET_VERSION_UNSUPPORTED: native WinGet version has no reviewed preparation contract", 1, true},
      {"the last native run fails",
       [&](PreparedWorld& w) {
         w.serve({app});
         // Only the confirming run exits 5, and that status becomes the CLI's exit code.
         w.script({selecting({app}), with(selecting({app}), "exit", 5)});
       },
       "WINGET_METADATA_OR_NATIVE_DOWNLOAD_FAILED: native preparation failed; payload selection cannot replace source "
       "or native security checks",
       5},
      {"no export folder",
       [&](PreparedWorld& w) {
         w.serve({app});
         // The fake runs without producing its export folder.
         w.script({with(selecting({app}), "export", false)});
       },
       "WINGET_NATIVE_DOWNLOAD_INCOMPLETE: native download did not produce verified originals (including "
       "cancellation)"},
      {"a linked download directory",
       [&](PreparedWorld& w) {
         w.serve({app});
         w.script({selecting({app})});
         // mkdirAll returns a falsy error value on success.
         ASSERT_FALSE(fs::mkdirAll(w.dir.file("out/real")));
         // out/new is a symlink to out/real, so delivery must refuse; expectFailures then checks
         // that out/real stayed empty.
         ASSERT_EQ(::symlink(w.dir.file("out/real").c_str(), w.dir.file("out/new").c_str()), 0);
       },
       "WINGET_EXPORT_CONFLICT: native export was not delivered"},
  });
}

TEST(WingetPrepared, DeliveryRefusalCopiesNothingAndKeepsTheUsersFile) {
  PreparedWorld w;
  Installer app, second;
  // A second package is delivered as b.exe alongside app.exe.
  second.name = "b.exe";
  second.id = "B.C";
  second.bytes = "dependency\n";
  w.serve({app, second});
  w.script({selecting({app, second})});
  // A file the user already had sits where b.exe would go.
  ASSERT_FALSE(fs::mkdirAll(w.dir.file("out/new")));
  ASSERT_FALSE(fs::writeFile(w.dir.file("out/new/b.exe"), "mine\n"));
  auto run = w.download();
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // The conflict refuses the whole delivery.
  EXPECT_TRUE(hasPrefix(run.err, "tw-cli: WINGET_EXPORT_CONFLICT: native export was not delivered; private "
                                 "diagnostic workspace: " + w.dir.file("work/")))
      << run.err;
  // app.exe does not conflict, yet it is not copied either.
  EXPECT_FALSE(fs::exists(w.dir.file("out/new/app.exe")));
  // The user's file keeps its own content.
  EXPECT_EQ(*test::readFile(w.dir.file("out/new/b.exe")), "mine\n");
}

TEST(WingetPrepared, FailedInstallOutputStaysInTheWorkspace) {
  PreparedWorld w;
  Installer app;
  w.serve({app});
  json::Value install = json::Value::object();
  install.set("stdout", "install-out\n");
  install.set("stderr", "install-err\n");
  install.set("exit", 3);
  w.script({selecting({app})}, install);
  auto run = w.install();
  // The installer's status 3 becomes the CLI's exit code.
  EXPECT_EQ(run.exitCode, 3);
  auto kept = w.workspaces();
  ASSERT_EQ(kept.size(), 1u);
  // On failure the native install output is not printed. It stays in the workspace files checked
  // below.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "tw-cli: WINGET_NATIVE_INSTALL_FAILED: verified payload preparation did not imply native installation "
            "success; private diagnostic workspace: " + kept[0] + "\n");
  EXPECT_EQ(*test::readFile(kept[0] + "/install.stdout"), "install-out\n");
  EXPECT_EQ(*test::readFile(kept[0] + "/install.stderr"), "install-err\n");
}

// The version data as the source publishes it, an MSZIP buffer: the
// pinned entry first, then every other version up to the entry bound, each
// with keys the reader skips.
std::string publishedVersionData() {
  // Starts from versionData(), then appends entries numbered kExtraManifests+1 through 2047, so
  // the last one is 9.2047. Each appended entry has a 64-character hash field and 25 keys the
  // reader skips.
  std::string doc = versionData();
  for (int n = kExtraManifests + 1; n < 2048; ++n) {
    doc += "- v: 9." + std::to_string(n) + "\n  rP: manifests/b/B/" + std::to_string(n) + ".yaml\n  s256H: " +
           std::string(64, 'e') + "\n";
    for (int k = 0; k < 25; ++k) doc += "  k" + std::to_string(k) + ": ignored\n";
  }
  return doc;
}

TEST(WingetPrepared, VersionDataAsCompressedBuffers) {
  const std::string plain = publishedVersionData();
  {
    // 2048 entries with their ignored keys: every one of them is read.
    PreparedWorld w;
    // The receipt's version-data record is computed from w.versionDataBytes, the compressed buffer
    // as published, not from the plain text.
    w.publishVersionData(testing::encodeMSZIP(plain));
    Installer app;
    w.serve({app});
    w.script({selecting({app})});
    auto run = w.download({}, true);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(contains(steadyStrategy(run.out), "\"metadata_downloads\":[" +
                                                      record("version-data", w.versionDataBytes) + "," +
                                                      record("manifest", kManifest) + "]"))
        << run.out;
    EXPECT_EQ(*test::readFile(w.dir.file("out/new/app.exe")), kInstaller);
  }
  {
    // A buffer whose chunks stop before its declared size is refused, even
    // though what is there holds the pinned entry.
    std::vector<testing::mszipChunk> chunks;
    // The loop stops while a full chunk still fits, so the tail is dropped while the declared size
    // stays the full length. For 100000 bytes, chunks start at 0, 32768 and 65536; 98304+32768
    // passes the size, so 1696 bytes are missing.
    for (size_t pos = 0; pos + 32768 < plain.size(); pos += 32768) chunks.push_back({plain.substr(pos, 32768)});
    PreparedWorld w;
    w.publishVersionData(testing::encodeMSZIPChunks(chunks, int64_t(plain.size())));
    Installer app;
    w.serve({app});
    w.script({selecting({app})});
    auto run = w.download();
    EXPECT_EQ(run.exitCode, 1) << run.err;
    auto kept = w.workspaces();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(run.err,
              "tw-cli: WINGET_METADATA_UNAVAILABLE: signed catalog metadata could not be acquired through the "
              "automatic downloader; private diagnostic workspace: " + kept[0] + "\n");
    // The refusal comes before any native download run.
    EXPECT_EQ(w.downloadRuns(), 0u);
    // The download directory is never created.
    EXPECT_FALSE(fs::exists(w.dir.file("out/new")));
  }
}

TEST(WingetPrepared, Bounds) {
  {
    // New metadata in every run: the 17th run is the last one.
    PreparedWorld w;
    Installer app;
    w.serve({app});
    std::vector<json::Value> runs;
    // Each run reports another extra manifest URL, so the metadata never settles. The run gives up
    // at its 17th download run.
    for (int n = 0; n < kExtraManifests; ++n) {
      json::Value run = selecting({app});
      run.set("metadata", words{"https://cdn.winget.microsoft.com/cache/" + extraManifestPath(n)});
      runs.push_back(run);
    }
    w.script(runs);
    auto run = w.download();
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "WINGET_DEPENDENCY_LIMIT: native preparation did not converge within the reviewed "
                                  "bound; private diagnostic workspace: "))
        << run.err;
    EXPECT_EQ(w.downloadRuns(), 17u);
  }
  {
    // A 17th distinct installer is refused before it is fetched.
    PreparedWorld w;
    std::vector<Installer> installers;
    // Seventeen packages with distinct ids, names and bytes, so every installer hash differs.
    for (int n = 0; n < 17; ++n) {
      Installer i;
      i.id = "Dep.N" + std::to_string(n);
      i.name = "dep" + std::to_string(n) + ".exe";
      i.bytes = "dependency " + std::to_string(n) + "\n";
      installers.push_back(i);
    }
    w.serve(installers);
    w.script({selecting(installers)});
    auto run = w.download();
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "WINGET_DEPENDENCY_LIMIT: native preparation exceeded the reviewed package limit"))
        << run.err;
    // The limit is hit within the first download run.
    EXPECT_EQ(w.downloadRuns(), 1u);
    auto kept = w.workspaces();
    ASSERT_EQ(kept.size(), 1u);
    // The 16th installer (index 15) was fetched, which left its capture file. The 17th was refused
    // before its fetch began.
    EXPECT_TRUE(fs::exists(kept[0] + "/auto-" + installers[15].sha256() + ".stdout"));
    EXPECT_FALSE(fs::exists(kept[0] + "/auto-" + installers[16].sha256() + ".stdout"));
  }
}

// A download killed (SIGKILL) while it delivers a large installer leaves
// no part of it under the installer's name, so the next run delivers it
// whole instead of refusing to replace a truncated one.
TEST(WingetPrepared, DeliveryKilledMidCopyLeavesNoPartialInstaller) {
  PreparedWorld w;
  Installer app;
  // A 32 MiB installer, served from a file, makes the copy last long enough to be interrupted.
  app.bytes = std::string(size_t(32) << 20, 'x');
  app.servedFile = w.dir.file("origin-app.exe");
  ASSERT_FALSE(fs::writeFile(app.servedFile, app.bytes));
  w.serve({app});
  w.script({selecting({app})});
  const std::string out = w.dir.file("out/new");
  // Builds the same command line as w.download but starts the process directly, so the test can
  // kill it mid-run.
  words args{"winget", "download"};
  args.insert(args.end(), kPinned.begin(), kPinned.end());
  args.insert(args.end(), {"--download-directory", out});
  proc::Command cmd;
  cmd.name = TW_CLI_BINARY;
  cmd.args = args;
  cmd.env = w.environment();
  // Standard input and both outputs are null, so no unread pipe can stall the child.
  cmd.input = proc::Command::Input::Null;
  cmd.out.mode = proc::Output::Mode::Null;
  cmd.err.mode = proc::Output::Mode::Null;
  auto run = proc::start(cmd);
  ASSERT_TRUE(run) << run.error().text();
  // The delivery has begun once the destination holds anything.
  auto delivering = [&] {
    auto entries = fs::readDir(out);
    return entries && !entries->empty();
  };
  // Busy-waits for up to 60 seconds for the delivery to begin.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!delivering() && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_TRUE(delivering());
  // SIGKILL cannot be caught, so the CLI gets no chance to clean up; wait then reaps the child.
  run->signal(SIGKILL);
  (void)run->wait(Context::background());

  struct stat st;
  // lstat also catches a symlink or other entry left under the final name.
  if (::lstat((out + "/app.exe").c_str(), &st) == 0) {
    // The copy ended before the kill: what stands there is whole.
    EXPECT_EQ(st.st_size, off_t(app.bytes.size())) << "a partial installer under its final name";
    return;
  }
  // The rerun must succeed, so nothing left by the killed run blocks it, and the file it delivers
  // must be the whole installer.
  auto again = w.download();
  ASSERT_EQ(again.exitCode, 0) << again.err;
  auto delivered = test::readFile(out + "/app.exe");
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(*delivered == app.bytes) << "delivered " << delivered->size() << " bytes";
}

}  // namespace
}  // namespace tw
