// The source update's failures inside its workspace, against a runner that
// answers the native checks and the refresh script as told and a download
// engine that leaves what each case needs at the package path; the refresh
// runs end to end in tests/e2e/winget_source_update_test.cpp.
#include "app/winget/winget_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/core/exit_code.h"
#include "app/tools/tool_command.h"
#include "app/winget/winget_download.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/scoped.h"

namespace tw {
namespace {

using testing::ScopedEnv;
using testing::ScopedValue;

// The report's catalog_sha256 is computed from these bytes, so a served package and the passing
// report agree.
const std::string kSourceUpdatePackage = "signed source package\n";
// Returned for the first source export. When sourceChanges is set, later exports return a
// different Name, so the check after the refresh sees a changed source.
const std::string kTrustedExport =
    R"({"Name":"winget","Type":"Microsoft.PreIndexed.Package","Arg":"https://cdn.winget.microsoft.com/cache",)"
    R"("Data":"Microsoft.Winget.Source_8wekyb3d8bbwe","Identifier":"Microsoft.Winget.Source_8wekyb3d8bbwe",)"
    R"("TrustLevel":["Trusted"]})";

// A complete passing report. Cases corrupt it through report or reportErr.
std::string sourceUpdateReport() {
  return R"({"status":"passed","catalog_sha256":")" + sha256Hex(kSourceUpdatePackage) +
         R"(","identity":"Microsoft.Winget.Source_8wekyb3d8bbwe","source_version_before":"1",)"
         R"("source_version_after":"2",)"
         R"("deployment":"updated","signature_kind":"Store","source_trust_unchanged":true,)"
         R"("source_identity_unchanged":true})";
}

// Answers the version, the source export (trusted, or untrusted from the
// second export on when `sourceChanges`) and the refresh script.
struct sourceUpdateRunner final : toolCommandRunner, wingetCaptureRunner {
  // The update is expected to use Capture only, so any Run call fails.
  Error Run(const Context&, const toolCommand&) override { return newError("not expected"); }
  // Dispatch is by command: powershell.exe gets the report and its error, "--version" gets a
  // version string, and every other capture is treated as a source export.
  Error Capture(const Context&, const toolCommand& command, std::string* out, std::string*) override {
    if (command.Name == "powershell.exe") {
      *out = report;
      return reportErr;
    }
    if (command.Args == std::vector<std::string>{"--version"}) {
      *out = "v1.29.380\n";
      return Error();
    }
    *out = ++exports > 1 && sourceChanges ? R"({"Name":"elsewhere"})" : kTrustedExport;
    return Error();
  }
  // Reports Windows so the update does not stop before the native checks.
  std::string Platform() const override { return "windows"; }

  std::string report = sourceUpdateReport();
  Error reportErr;
  bool sourceChanges = false;
  int exports = 0;
};

struct sourceUpdateCase {
  const char* name;
  // Leaves the package path as the case needs; gives the engine's result.
  std::function<downloadcmd::Result(const std::string& package)> download;
  std::function<void(sourceUpdateRunner&)> arrange;
  std::string text;  // ROOT stands for the workspace
  // Every case expects 1 except the script failure, whose exit status 4 is passed through.
  int exitCode = 1;
};

// The strategy is fixed. status, selected route and mode vary by case.
downloadcmd::Result sourceUpdateResult(const std::string& status, const std::string& selected,
                                       const std::string& mode = "auto") {
  downloadcmd::Result result;
  result.status = status;
  result.mode = mode;
  result.selected = selected;
  result.strategy = "adaptive_direct";
  return result;
}

// The package in place and the engine's result.
downloadcmd::Result servedPackage(const std::string& package,
                                  downloadcmd::Result result = sourceUpdateResult("ok", "origin")) {
  // writeFile returns an Error that is false on success. Mode 0600 leaves the file a plain regular
  // file.
  EXPECT_FALSE(fs::writeFile(package, kSourceUpdatePackage, 0600));
  return result;
}

// The package in place, then changed by `change`.
std::function<downloadcmd::Result(const std::string&)> servedThen(std::function<void(const std::string&)> change) {
  // The change runs after the file is written and before the engine returns, so the update sees
  // the altered package.
  return [change](const std::string& package) {
    downloadcmd::Result result = servedPackage(package);
    change(package);
    return result;
  };
}

TEST(WingetSourceUpdateRun, FailuresInsideTheWorkspaceNameIt) {
  const std::string root = "; private diagnostic workspace: ROOT";
  const auto served = [](const std::string& p) { return servedPackage(p); };
  // Mode "race" leaves no acquisition receipt, and route "mirror" is not a known one. 33554433
  // bytes is 32 MiB plus one, just past the package limit. ExitError(4, 0) makes the script fail
  // with exit status 4.
  const sourceUpdateCase cases[] = {
      {"the engine fails", [](const std::string&) { return sourceUpdateResult("failed", ""); }, nullptr,
       "WINGET_CATALOG_UNAVAILABLE: tw-cli automatic download could not acquire the official catalog; private "
       "diagnostics: ROOT"},
      {"no receipt",
       [](const std::string& p) { return servedPackage(p, sourceUpdateResult("ok", "origin", "race")); }, nullptr,
       "WINGET_CATALOG_UNAVAILABLE: no valid original acquisition receipt" + root},
      {"an unknown route", [](const std::string& p) { return servedPackage(p, sourceUpdateResult("ok", "mirror")); },
       nullptr, "WINGET_CATALOG_UNAVAILABLE: unknown automatic download route" + root},
      {"an empty package", servedThen([](const std::string& p) { EXPECT_EQ(::truncate(p.c_str(), 0), 0); }), nullptr,
       "WINGET_CATALOG_UNAVAILABLE: original catalog is absent, linked or exceeds the reviewed package limit" + root},
      {"a linked package",
       servedThen([](const std::string& p) {
         // The file is moved aside and a symlink to it takes its place, so the bytes are unchanged
         // and only the link triggers the refusal.
         EXPECT_EQ(::rename(p.c_str(), (p + ".real").c_str()), 0);
         EXPECT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       }),
       nullptr,
       "WINGET_CATALOG_UNAVAILABLE: original catalog is absent, linked or exceeds the reviewed package limit" + root},
      {"a missing package", servedThen([](const std::string& p) { EXPECT_EQ(::unlink(p.c_str()), 0); }), nullptr,
       "WINGET_CATALOG_UNAVAILABLE: original catalog is absent, linked or exceeds the reviewed package limit" + root},
      {"a package above 32 MiB",
       servedThen([](const std::string& p) { EXPECT_EQ(::truncate(p.c_str(), 33554433), 0); }), nullptr,
       "WINGET_CATALOG_UNAVAILABLE: original catalog is absent, linked or exceeds the reviewed package limit" + root},
      {"the script fails", served,
       [](sourceUpdateRunner& r) { r.reportErr = Error(std::make_shared<proc::ExitError>(4, 0)); },
       "WINGET_CATALOG_DEPLOYMENT_FAILED: native signed catalog deployment failed; private diagnostics: ROOT", 4},
      {"incomplete evidence", served, [](sourceUpdateRunner& r) { r.report = "{}"; },
       "WINGET_CATALOG_DEPLOYMENT_FAILED: native deployment returned no complete signed catalog evidence; private "
       "diagnostics: ROOT"},
      {"the source changed", served, [](sourceUpdateRunner& r) { r.sourceChanges = true; },
       "WINGET_SOURCE_UNTRUSTED: registered source changed during refresh" + root},
  };
  for (const sourceUpdateCase& c : cases) {
    testing::TempDir work;
    ScopedEnv workDir("TARNWICK_WINGET_WORK_DIR", work.path());
    // The keep variable is unset, yet each case below still finds one kept workspace.
    ScopedEnv keep("TARNWICK_WINGET_KEEP_WORK", std::nullopt);
    auto runner = std::make_shared<sourceUpdateRunner>();
    if (c.arrange) c.arrange(*runner);
    // Replaces the global runner for this iteration only; the scoped value restores it afterwards.
    ScopedValue<std::shared_ptr<toolCommandRunner>> held(packageToolRunner, runner);
    ScopedValue<wingetDownloadEngine> engine(runWingetDownloadEngine, [&](const Context&, downloadcmd::Options opts, Writer&) {
      return c.download(opts.outputPath);
    });
    Error err = runWingetSourceUpdate(false);

    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(work.path())) kept.push_back(e.path().string());
    // Exactly one workspace remains and its name starts "tw-cli-winget-source-". Its path replaces
    // ROOT in the expected text, and its auto.stdout must exist.
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_TRUE(hasPrefix(kept[0], work.path() + "/tw-cli-winget-source-")) << c.name << ": " << kept[0];
    EXPECT_EQ(err.text(), replaceAll(c.text, "ROOT", kept[0])) << c.name;
    EXPECT_EQ(processExitStatus(err), c.exitCode) << c.name;
    EXPECT_TRUE(fs::isRegularFile(kept[0] + "/auto.stdout")) << c.name;
  }
}

}  // namespace
}  // namespace tw
