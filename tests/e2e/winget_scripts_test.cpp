// The embedded WinGet scripts as they run on a user's machine: the built
// tw-cli runs `winget download` (the catalog lookup) and `winget source
// update` (the source refresh) with the real scripts under PowerShell
// (support/powershell.h), the fake native `winget`, the Appx stand-in
// (FAKE_APPX_STATE, FAKE_APPX_LOG), a signed-source index database and a
// source package made here with python3, and the fake service as the local
// service. The script's outcome shows in the diagnostics the workspace
// keeps: a failing script's message is what it leaves on standard error.
// What tw-cli cannot tell apart (a stop's exit status, a hash it never
// passes, the console the script shares) is seen by running the scripts by
// themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>

#include "app/winget/winget_powershell.h"
#include "fixtures/fake_service.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/strings.h"
#include "support/cli_runner.h"
#include "support/powershell.h"
#include "support/read_file.h"
#include "support/winget_world.h"

namespace tw {
namespace {

using testing::FakeService;
using testing::TempDir;
using scriptWords = std::vector<std::string>;

const std::string kSourceName = "Microsoft.Winget.Source";
const std::string kSourceFamily = "Microsoft.Winget.Source_8wekyb3d8bbwe";
const std::string kSourcePublisher = "CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";
const std::string kInstalledVersion = "2024.1.1.1";

// One installed package as Get-AppxPackage shows it; InstallLocation is the
// world's source folder.
struct AppxSource {
  std::string name = kSourceName, family = kSourceFamily, publisher = kSourcePublisher;
  std::string version = kInstalledVersion, signatureKind = "Store", status = "Ok";
};

// A row of the index's packages table; `hash` in hexadecimal, stored as a blob.
struct IndexRow {
  std::string id, latest, hash;
};

// The source package's manifest.
struct SourceManifest {
  std::string version = "2024.2.2.2";
  std::string name = kSourceName;
  std::string publisher = kSourcePublisher;
  bool identity = true;  // with its Identity element
  bool decoy = false;    // an earlier element with LocalName="Identity" and a higher version
  size_t size = 0;       // padded to exactly this many bytes when not 0

  std::string text() const {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Package xmlns=\"http://schemas.microsoft.com/appx/manifest/foundation/windows10\">\n";
    std::string body;
    if (decoy) {
      body += "  <Decoy LocalName=\"Identity\" Name=\"" + kSourceName + "\" Publisher=\"" + kSourcePublisher +
              "\" Version=\"9999.0.0.0\"/>\n";
    }
    if (identity) {
      body += "  <Identity Name=\"" + name + "\" Publisher=\"" + publisher + "\" Version=\"" + version +
              "\" ProcessorArchitecture=\"neutral\"/>\n";
    }
    const std::string tail = "</Package>\n";
    if (size == 0) return head + body + tail;
    const size_t frame = head.size() + body.size() + tail.size() + std::string("<!--  -->\n").size();
    return head + body + "<!-- " + std::string(size - frame, 'x') + " -->\n" + tail;
  }
};

// Writes the index database: the signed source's packages table with `rows`,
// or, with `packagesTable` false, an index of another schema without it.
const char* const kIndexWriter = R"py(
import json, sqlite3, sys
path, packages_table, rows = sys.argv[1], sys.argv[2] == "packages", json.loads(sys.argv[3])
db = sqlite3.connect(path)
if packages_table:
    db.execute("CREATE TABLE packages(rowid INTEGER PRIMARY KEY, id TEXT NOT NULL, name TEXT NOT NULL, "
               "moniker TEXT, latest_version TEXT NOT NULL, arp_min_version TEXT, arp_max_version TEXT, hash BLOB)")
    for row in rows:
        db.execute("INSERT INTO packages(id, name, moniker, latest_version, hash) VALUES (?, ?, ?, ?, ?)",
                   (row["id"], row["id"], row["id"].lower(), row["latest"], bytes.fromhex(row["hash"])))
else:
    db.execute("CREATE TABLE ids(rowid INTEGER PRIMARY KEY, id TEXT NOT NULL)")
    for row in rows:
        db.execute("INSERT INTO ids(id) VALUES (?)", (row["id"],))
db.commit()
db.close()
)py";

// Writes a source package: a ZIP with AppxManifest.xml (from a file) and,
// unless told "unsigned", AppxSignature.p7x.
const char* const kPackageWriter = R"py(
import sys, zipfile
out, manifest, signed = sys.argv[1], sys.argv[2], sys.argv[3] == "signed"
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    with open(manifest, "rb") as f:
        z.writestr("AppxManifest.xml", f.read())
    z.writestr("AppxBlockMap.xml", "<BlockMap/>")
    if signed:
        z.writestr("AppxSignature.p7x", b"PKCX" + bytes(60))
)py";

// The package the prepared download pins, its signed metadata and installer.
const std::string kPinnedManifest = "PackageIdentifier: A.B\nPackageVersion: 1.0\n";
const std::string kPinnedManifestPath = "manifests/a/A/B/1.0/A.B.yaml";
const std::string kPinnedInstaller = "installer bytes of A.B 1.0\n";

std::string pinnedVersionData() {
  return "sV: '1.0'\nvD:\n- v: 1.0\n  rP: " + kPinnedManifestPath + "\n  s256H: " + sha256Hex(kPinnedManifest) + "\n";
}

IndexRow pinnedRow() { return {"A.B", "1.0", sha256Hex(pinnedVersionData())}; }

json::Value servedText(const std::string& text) {
  json::Value answer = json::Value::object();
  answer.set("body", text);
  return answer;
}

class WingetScriptWorld {
 public:
  WingetScriptWorld() {
    test::placeWingetFakes(dir);
    // The real PowerShell in place of the fast stand-in.
    test::placePowerShell(dir.path(), dir.file("bin"));
    EXPECT_FALSE(fs::mkdirAll(dir.file("source/Public")));
    EXPECT_FALSE(fs::mkdirAll(dir.file("out")));
  }

  void installed(const std::vector<AppxSource>& packages) const {
    json::Value list = json::Value::array();
    for (const AppxSource& p : packages) {
      json::Value v = json::Value::object();
      v.set("Name", p.name);
      v.set("PackageFamilyName", p.family);
      v.set("Publisher", p.publisher);
      v.set("Version", p.version);
      v.set("SignatureKind", p.signatureKind);
      v.set("Status", p.status);
      v.set("InstallLocation", dir.file("source"));
      list.push(std::move(v));
    }
    ASSERT_FALSE(fs::writeFile(dir.file("appx.json"), json::encode(list)));
  }

  void index(const std::vector<IndexRow>& rows, bool packagesTable = true) const {
    json::Value list = json::Value::array();
    for (const IndexRow& r : rows) {
      json::Value v = json::Value::object();
      v.set("id", r.id);
      v.set("latest", r.latest);
      v.set("hash", r.hash);
      list.push(std::move(v));
    }
    python(kIndexWriter, {dir.file("source/Public/index.db"), packagesTable ? "packages" : "ids", json::encode(list)});
  }

  // Writes DIR/source2.msix and returns its bytes.
  std::string sourcePackage(const SourceManifest& manifest, bool signed_ = true) const {
    EXPECT_FALSE(fs::writeFile(dir.file("AppxManifest.xml"), manifest.text()));
    python(kPackageWriter, {dir.file("source2.msix"), dir.file("AppxManifest.xml"), signed_ ? "signed" : "unsigned"});
    auto bytes = test::readFile(dir.file("source2.msix"));
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : "";
  }

  // The service plans every download onto a route of its own admin
  // listener: "/files" and the path of the requested address.
  void serve(json::Value routes) {
    json::Value plan = json::Value::object();
    plan.set("plan_to", "/files");
    routes.set("POST /api/skeinroute/plan", plan);
    json::Value doc = json::Value::object();
    doc.set("admin", std::move(routes));
    svc = std::make_unique<FakeService>("{}");
    ASSERT_TRUE(svc->ok()) << svc->error();
    ASSERT_TRUE(svc->setScript(json::encode(doc)));
  }

  // The pinned package's version data, manifest and installer, and a fake
  // winget that selects the installer.
  void servePinnedPackage() {
    json::Value routes = json::Value::object();
    routes.set("/files/cache/packages/A.B/" + pinnedRow().hash.substr(0, 8) + "/versionData.mszyml",
               servedText(pinnedVersionData()));
    routes.set("/files/cache/" + kPinnedManifestPath, servedText(kPinnedManifest));
    routes.set("/files/app.exe", servedText(kPinnedInstaller));
    serve(std::move(routes));
    json::Value selection = json::Value::object();
    selection.set("id", "A.B");
    selection.set("version", "1.0");
    selection.set("sha256", sha256Hex(kPinnedInstaller));
    selection.set("type", "exe");
    selection.set("url", "https://downloads.example/app.exe");
    selection.set("name", "app.exe");
    json::Value select = json::Value::array();
    select.push(std::move(selection));
    json::Value run = json::Value::object();
    run.set("select", std::move(select));
    json::Value runs = json::Value::array();
    runs.push(std::move(run));
    json::Value script = json::Value::object();
    script.set("runs", std::move(runs));
    script.set("install", json::Value::object());
    ASSERT_FALSE(fs::writeFile(dir.file("winget.json"), json::encode(script)));
  }

  void serveSourcePackage() {
    json::Value file = json::Value::object();
    file.set("body_file", dir.file("source2.msix"));
    json::Value routes = json::Value::object();
    routes.set("/files/cache/source2.msix", std::move(file));
    serve(std::move(routes));
  }

  test::ProcessRun run(const scriptWords& wingetArgs, const scriptWords& extraEnv = {}, bool json = false) const {
    scriptWords env = test::wingetTestEnvironment(dir, svc ? svc->adminPort() : 9);
    env.insert(env.end(), {"FAKE_WINGET_SCRIPT=" + dir.file("winget.json"), "FAKE_APPX_STATE=" + dir.file("appx.json"),
                           "FAKE_APPX_LOG=" + dir.file("appx.log")});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    scriptWords args{"winget"};
    if (json) args.insert(args.begin(), "--json");
    args.insert(args.end(), wingetArgs.begin(), wingetArgs.end());
    return test::runCLI(args, env);
  }

  test::ProcessRun download(const scriptWords& extraEnv = {}, bool json = false) const {
    return run({"download", "--id", "A.B", "--exact", "--version", "1.0", "--architecture", "x64",
                "--download-directory", dir.file("out/new")},
               extraEnv, json);
  }

  test::ProcessRun sourceUpdate(const scriptWords& extraEnv = {}, bool json = false) const {
    return run({"source", "update", "--name", "winget"}, extraEnv, json);
  }

  // Runs the PowerShell shim by itself with `args`, the Appx stand-in's
  // files, a private home and temporary directory, and `values`.
  test::ProcessRun powerShell(const scriptWords& args, const scriptWords& values) const {
    scriptWords env{"PATH=/usr/bin:/bin",
                    "HOME=" + dir.file("home"),
                    "TEMP=" + dir.file("work"),
                    "TMP=" + dir.file("work"),
                    "FAKE_APPX_STATE=" + dir.file("appx.json"),
                    "FAKE_APPX_LOG=" + dir.file("appx.log")};
    env.insert(env.end(), values.begin(), values.end());
    return test::runPowerShell(dir.file("bin/powershell.exe"), dir.path(), args, std::move(env));
  }

  // Runs `script` with the words tw-cli starts it with and the values it reads.
  test::ProcessRun script(std::string_view script, const scriptWords& values) const {
    return powerShell({"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", wingetEncodedPowerShell(script)},
                      values);
  }

  std::vector<std::string> workspaces() const { return test::wingetWorkspaces(dir); }

  // The Appx cmdlets' calls, one line each.
  std::vector<std::string> appxCalls() const {
    auto text = test::readFile(dir.file("appx.log"));
    if (!text || trimSpace(*text).empty()) return {};
    return split(trimSpace(*text), "\n");
  }

  // Whether Add-AppxPackage was called.
  bool addedPackage() const {
    for (const std::string& call : appxCalls())
      if (hasPrefix(call, "Add-AppxPackage ")) return true;
    return false;
  }

  // The version of the one installed package, as the Appx state now holds it.
  std::string installedVersion() const {
    auto doc = json::parse(*test::readFile(dir.file("appx.json")));
    if (!doc || doc->items().size() != 1) return "";
    return doc->items()[0].find("Version")->asString();
  }

  TempDir dir;
  std::unique_ptr<FakeService> svc;

 private:
  void python(const char* program, const scriptWords& args) const {
    scriptWords all{"-c", program};
    all.insert(all.end(), args.begin(), args.end());
    test::ProcessRun made = test::runProgramIn(dir.path(), "/usr/bin/python3", all, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
  }
};

std::string fileText(const std::string& path) {
  auto text = test::readFile(path);
  return text ? *text : "<missing " + path + ">";
}

unsigned fileMode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

const std::string kLookupAppxCall = "Get-AppxPackage -Name Microsoft.Winget.Source";

// ---------------------------------------------------------------------------
// The catalog lookup.

TEST(WingetScripts, LookupFindsThePinnedPackageInTheSignedIndex) {
  WingetScriptWorld w;
  // An unrelated package beside the source; status in another letter case.
  AppxSource source;
  source.status = "OK";
  AppxSource other;
  other.name = other.family = "Contoso.Tool";
  w.installed({other, source});
  w.index({{"C.D", "2.0", sha256Hex("other")}, pinnedRow()});
  w.servePinnedPackage();
  auto run = w.download({"TARNWICK_WINGET_KEEP_WORK=1"}, true);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(fileText(w.dir.file("out/new/app.exe")), kPinnedInstaller);

  // The version data came from the address the index's row gives and
  // matched the hash the index holds; the manifest the one it lists.
  auto doc = json::parse(run.out);
  ASSERT_TRUE(doc) << run.out;
  const json::Value* metadata = doc->find("metadata_downloads");
  ASSERT_EQ(metadata->size(), 2u) << run.out;
  EXPECT_EQ(metadata->items()[0].find("kind")->asString(), "version-data");
  EXPECT_EQ(metadata->items()[0].find("sha256")->asString(), pinnedRow().hash);
  EXPECT_EQ(metadata->items()[1].find("sha256")->asString(), sha256Hex(kPinnedManifest));
  EXPECT_EQ(w.appxCalls(), scriptWords{kLookupAppxCall});

  // The script's output stays beside the other diagnostics.
  auto kept = w.workspaces();
  ASSERT_EQ(kept.size(), 1u);
  const std::string out = kept[0] + "/catalog-lookup-A.B.stdout", err = kept[0] + "/catalog-lookup-A.B.stderr";
  EXPECT_EQ(fileText(out),
            "{\"status\":\"passed\",\"identity\":\"" + kSourceFamily + "\",\"signature_kind\":\"Store\","
            "\"source_version\":\"" + kInstalledVersion + "\",\"package_id\":\"A.B\",\"latest_version\":\"1.0\","
            "\"version_data_sha256\":\"" + pinnedRow().hash + "\"}\n");
  EXPECT_EQ(fileText(err), "");
  EXPECT_EQ(fileMode(out), 0600u);
  EXPECT_EQ(fileMode(err), 0600u);
}

// A lookup that stops: the prepared download fails before any native
// download with the metadata failure, and the script's message is the one
// line it left on standard error.
struct LookupStop {
  const char* name;
  std::vector<AppxSource> installed = {AppxSource{}};
  std::vector<IndexRow> rows = {pinnedRow()};
  bool packagesTable = true;
  bool indexFile = true;
  std::string message;
};

void PrintTo(const LookupStop& c, std::ostream* os) { *os << c.name; }

AppxSource appxWith(std::string AppxSource::*field, std::string value) {
  AppxSource source;
  source.*field = std::move(value);
  return source;
}

const std::string kUnknownSource = "Preserve an unknown or unpackaged source";

const LookupStop kLookupStops[] = {
    {.name = "NoSourceInstalled", .installed = {}, .message = kUnknownSource},
    {.name = "TwoSourcesInstalled", .installed = {AppxSource{}, AppxSource{}}, .message = kUnknownSource},
    // Family name and publisher: exact, letter case included.
    {.name = "FamilyInAnotherLetterCase",
     .installed = {appxWith(&AppxSource::family, "microsoft.winget.source_8wekyb3d8bbwe")},
     .message = kUnknownSource},
    {.name = "PublisherInAnotherLetterCase",
     .installed = {appxWith(&AppxSource::publisher, toLower(kSourcePublisher))},
     .message = kUnknownSource},
    {.name = "DeveloperSigned", .installed = {appxWith(&AppxSource::signatureKind, "Developer")},
     .message = kUnknownSource},
    {.name = "StatusNotOk", .installed = {appxWith(&AppxSource::status, "Modified")}, .message = kUnknownSource},
    {.name = "IndexMissing", .indexFile = false, .message = "Signed source index is missing"},
    {.name = "IndexWithoutPackagesTable", .packagesTable = false, .message = "Unsupported signed source schema"},
    {.name = "Absent", .rows = {{"C.D", "2.0", sha256Hex("other")}},
     .message = "Package identity is absent from signed source"},
    // The query compares without letter case: two rows that differ only in it.
    {.name = "Ambiguous", .rows = {pinnedRow(), {"a.b", "1.1", sha256Hex("lower")}},
     .message = "Package identity is ambiguous in signed source"},
    {.name = "HashOf31Bytes", .rows = {{"A.B", "1.0", pinnedRow().hash.substr(0, 62)}},
     .message = "Signed source hash is incomplete"},
    {.name = "HashOf33Bytes", .rows = {{"A.B", "1.0", pinnedRow().hash + "00"}},
     .message = "Signed source hash is incomplete"},
};

class WingetLookupStops : public ::testing::TestWithParam<LookupStop> {};

TEST_P(WingetLookupStops, KeepTheScriptsMessage) {
  const LookupStop& c = GetParam();
  WingetScriptWorld w;
  w.installed(c.installed);
  if (c.indexFile) w.index(c.rows, c.packagesTable);
  auto run = w.download();
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, "");
  auto kept = w.workspaces();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(run.err,
            "tw-cli: WINGET_METADATA_UNAVAILABLE: signed catalog metadata could not be acquired through the automatic "
            "downloader; private diagnostic workspace: " + kept[0] + "\n");
  EXPECT_EQ(fileText(kept[0] + "/catalog-lookup-A.B.stderr"), c.message + "\n");
  EXPECT_EQ(fileText(kept[0] + "/catalog-lookup-A.B.stdout"), "");
  EXPECT_FALSE(fs::exists(kept[0] + "/native-00.stdout"));
}

INSTANTIATE_TEST_SUITE_P(Cases, WingetLookupStops, ::testing::ValuesIn(kLookupStops),
                         [](const ::testing::TestParamInfo<LookupStop>& info) { return std::string(info.param.name); });

// The script ignores letter case in the signature kind and reports the
// installed package's own; the program takes only "Store" as it stands.
TEST(WingetScripts, LookupSignatureKindInAnotherLetterCase) {
  WingetScriptWorld w;
  w.installed({appxWith(&AppxSource::signatureKind, "store")});
  w.index({pinnedRow()});
  auto run = w.download();
  EXPECT_EQ(run.exitCode, 1) << run.err;
  auto kept = w.workspaces();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(hasPrefix(run.err, "tw-cli: WINGET_METADATA_UNAVAILABLE: signed catalog metadata could not be acquired"))
      << run.err;
  EXPECT_TRUE(contains(fileText(kept[0] + "/catalog-lookup-A.B.stdout"),
                       "\"status\":\"passed\",\"identity\":\"" + kSourceFamily + "\",\"signature_kind\":\"store\""));
  EXPECT_EQ(fileText(kept[0] + "/catalog-lookup-A.B.stderr"), "");
}

// ---------------------------------------------------------------------------
// The source refresh.

TEST(WingetScripts, RefreshInstallsANewerPackage) {
  WingetScriptWorld w;
  w.installed({AppxSource{}});
  const std::string package = w.sourcePackage(SourceManifest{});
  w.serveSourcePackage();
  auto run = w.sourceUpdate({}, true);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto doc = json::parse(run.out);
  ASSERT_TRUE(doc) << run.out;
  const std::string strategy = doc->find("download")->find("strategy")->asString();
  EXPECT_EQ(run.out, test::updatedSourceResultLine(sha256Hex(package), strategy));
  EXPECT_TRUE(w.workspaces().empty());
  auto calls = w.appxCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], kLookupAppxCall);
  EXPECT_TRUE(hasPrefix(calls[1], "Add-AppxPackage -Path " + w.dir.file("work/tw-cli-winget-source-"))) << calls[1];
  EXPECT_TRUE(hasSuffix(calls[1], "/source2.msix")) << calls[1];
  EXPECT_EQ(calls[2], kLookupAppxCall);
  EXPECT_EQ(w.installedVersion(), "2024.2.2.2");
}

// Refreshes that succeed, in text mode.
struct RefreshPass {
  const char* name;
  SourceManifest manifest;
  std::string line;
  bool installs;
};

void PrintTo(const RefreshPass& c, std::ostream* os) { *os << c.name; }

const RefreshPass kRefreshPasses[] = {
    {"SameVersionIsReused", {.version = kInstalledVersion}, "WinGet official catalog 2024.1.1.1 (reused)\n", false},
    // The package's own Identity element, not an earlier one that carries
    // an attribute LocalName="Identity".
    {"IdentityReadPastADecoy", {.decoy = true}, "WinGet official catalog 2024.2.2.2 (updated)\n", true},
    {"ManifestAtItsLimit", {.size = 1048576}, "WinGet official catalog 2024.2.2.2 (updated)\n", true},
};

class WingetRefreshPasses : public ::testing::TestWithParam<RefreshPass> {};

TEST_P(WingetRefreshPasses, PrintTheVersionAfter) {
  const RefreshPass& c = GetParam();
  WingetScriptWorld w;
  w.installed({AppxSource{}});
  w.sourcePackage(c.manifest);
  w.serveSourcePackage();
  auto run = w.sourceUpdate();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, c.line);
  EXPECT_EQ(w.installedVersion(), c.installs ? "2024.2.2.2" : kInstalledVersion);
  EXPECT_EQ(w.addedPackage(), c.installs);
}

INSTANTIATE_TEST_SUITE_P(Cases, WingetRefreshPasses, ::testing::ValuesIn(kRefreshPasses),
                         [](const ::testing::TestParamInfo<RefreshPass>& info) { return std::string(info.param.name); });

// Refreshes the script stops: the update fails as a deployment failure with
// the script's exit status, the installed source stays as it was, and the
// kept workspace holds the script's message.
struct RefreshStop {
  const char* name;
  SourceManifest manifest = {};
  bool signed_ = true;
  AppxSource installed = {};
  scriptWords env = {};
  std::string message;
  bool adds = false;  // Add-AppxPackage was called
};

void PrintTo(const RefreshStop& c, std::ostream* os) { *os << c.name; }

const std::string kUnboundedManifest = "Original catalog has no bounded signed package manifest";
const std::string kIdentityMismatch = "Original catalog identity mismatch";

const RefreshStop kRefreshStops[] = {
    {.name = "Downgrade", .manifest = {.version = "2023.12.31.1"}, .message = "Refuse catalog downgrade"},
    {.name = "ManifestOverItsLimit", .manifest = {.size = 1048577}, .message = kUnboundedManifest},
    {.name = "NoSignatureEntry", .signed_ = false, .message = kUnboundedManifest},
    {.name = "IdentityNameInAnotherLetterCase", .manifest = {.name = "microsoft.winget.source"},
     .message = kIdentityMismatch},
    {.name = "IdentityPublisherInAnotherLetterCase", .manifest = {.publisher = toLower(kSourcePublisher)},
     .message = kIdentityMismatch},
    // Only the decoy, whose attribute LocalName="Identity" is no Identity element.
    {.name = "NoIdentityElement", .manifest = {.identity = false, .decoy = true}, .message = kIdentityMismatch},
    {.name = "InstalledSourceDeveloperSigned", .installed = appxWith(&AppxSource::signatureKind, "Developer"),
     .message = kUnknownSource},
    {.name = "DeploymentFails", .env = {"FAKE_APPX_ADD=fail"},
     .message = "Deployment failed with HRESULT: 0x80073CF3, Package failed updates, dependency or conflict "
                "validation.",
     .adds = true},
    {.name = "DeploymentChangesNothing", .env = {"FAKE_APPX_ADD=ignore"},
     .message = "Native signed deployment did not establish the expected catalog", .adds = true},
    // The check before deployment leaves the status alone; the one after
    // requires "Ok", also of a package kept as it was.
    {.name = "ReusedSourceWhoseStatusIsNotOk", .manifest = {.version = kInstalledVersion},
     .installed = appxWith(&AppxSource::status, "Modified"),
     .message = "Native signed deployment did not establish the expected catalog"},
};

class WingetRefreshStops : public ::testing::TestWithParam<RefreshStop> {};

TEST_P(WingetRefreshStops, KeepTheScriptsMessage) {
  const RefreshStop& c = GetParam();
  WingetScriptWorld w;
  w.installed({c.installed});
  w.sourcePackage(c.manifest, c.signed_);
  w.serveSourcePackage();
  auto run = w.sourceUpdate(c.env);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, "");
  auto kept = w.workspaces();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(hasPrefix(run.err, "tw-cli: WINGET_CATALOG_DEPLOYMENT_FAILED: native signed catalog deployment failed"))
      << run.err;
  EXPECT_TRUE(contains(run.err, kept[0])) << run.err;
  EXPECT_EQ(fileText(kept[0] + "/deployment.stderr"), c.message + "\n");
  EXPECT_EQ(fileText(kept[0] + "/deployment.stdout"), "");
  EXPECT_EQ(w.installedVersion(), c.installed.version);
  EXPECT_EQ(w.addedPackage(), c.adds);
}

INSTANTIATE_TEST_SUITE_P(Cases, WingetRefreshStops, ::testing::ValuesIn(kRefreshStops),
                         [](const ::testing::TestParamInfo<RefreshStop>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The scripts by themselves.

scriptWords refreshOf(const std::string& package, const std::string& sha256) {
  return {"TARNWICK_WINGET_CATALOG_FILE=" + package, "TARNWICK_WINGET_CATALOG_SHA256=" + sha256};
}

// A package in the index whose latest version is not ASCII.
const IndexRow kGreekVersionRow = {"C.D", "2.0-β", sha256Hex("C.D")};

// The installed source, the index (the pinned package and the one above)
// and a newer source package; gives the package's SHA-256.
std::string placeScriptInputs(const WingetScriptWorld& w) {
  w.installed({AppxSource{}});
  w.index({pinnedRow(), kGreekVersionRow});
  return sha256Hex(w.sourcePackage(SourceManifest{}));
}

// A script that stops, run as tw-cli starts it: its exit status and its two
// streams are all that tw-cli learns of it, and the coded failure tw-cli
// makes of a stop reads the same whatever status the script ended with.
struct DirectStop {
  const char* name;
  const std::string_view* script;
  // The values the script reads, given the source package's path and SHA-256.
  std::function<scriptWords(const std::string& package, const std::string& sha256)> values;
  std::string message;
};

void PrintTo(const DirectStop& c, std::ostream* os) { *os << c.name; }

const DirectStop kDirectStops[] = {
    // tw-cli checks the identifier before it starts the lookup.
    {"LookupOfAnInvalidIdentity", &wingetCatalogLookupScript,
     [](const std::string&, const std::string&) { return scriptWords{"TARNWICK_WINGET_PACKAGE_ID=A B"}; },
     "Invalid package identity"},
    // tw-cli always passes the hash it computed itself; the script compares
    // it exactly, letter case included.
    {"RefreshExpectingItsHashInUpperCase", &wingetSourceRefreshScript,
     [](const std::string& package, const std::string& sha256) { return refreshOf(package, toUpper(sha256)); },
     "Original catalog transfer changed"},
};

class WingetDirectStops : public ::testing::TestWithParam<DirectStop> {};

TEST_P(WingetDirectStops, ExitNonZeroWithTheMessageAlone) {
  const DirectStop& c = GetParam();
  WingetScriptWorld w;
  const std::string sha256 = placeScriptInputs(w);
  auto run = w.script(*c.script, c.values(w.dir.file("source2.msix"), sha256));
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, c.message + "\n");
  EXPECT_EQ(w.appxCalls(), scriptWords{});
  EXPECT_EQ(w.installedVersion(), kInstalledVersion);
}

INSTANTIATE_TEST_SUITE_P(Cases, WingetDirectStops, ::testing::ValuesIn(kDirectStops),
                         [](const ::testing::TestParamInfo<DirectStop>& info) { return std::string(info.param.name); });

// Runs the scripts in PROBED_SCRIPTS (one path a line) one after the other,
// each in a runspace of its own inside this one process, whose console they
// share as a console program shares the console of the program that started
// it. Before each the console's encoding is set to Latin-1; after each, its
// name is appended to PROBE_VERDICT as one line.
const char* const kConsoleEncodingProbe = R"ps(
$ErrorActionPreference = 'Stop'
$Verdict = ''
foreach ($Path in ($env:PROBED_SCRIPTS -split "`n")) {
    [Console]::OutputEncoding = [System.Text.Encoding]::GetEncoding(28591)
    $Shell = [PowerShell]::Create()
    try {
        $null = $Shell.AddScript([System.IO.File]::ReadAllText($Path)).Invoke()
    } finally {
        $Shell.Dispose()
    }
    $Verdict += [Console]::OutputEncoding.WebName + "`n"
}
[System.IO.File]::WriteAllText($env:PROBE_VERDICT, $Verdict)
)ps";

// Either way out, report or stop, each script leaves the console's encoding
// as it found it and writes UTF-8 all the same: the lookup of the package
// whose latest version is not ASCII and a refresh that installs, then both
// stopped by an Appx failure in the system's language.
TEST(WingetScripts, LeaveTheConsoleEncodingAsTheyFoundIt) {
  const std::string localized = "Der Bereitstellungsdienst ist nicht verfügbar.";
  struct Case {
    const char* name;
    scriptWords env;
    bool stops;
  };
  for (const Case& c : {Case{"reports", {}, false}, Case{"stops", {"FAKE_APPX_GET_ERROR=" + localized}, true}}) {
    WingetScriptWorld w;
    const std::string sha256 = placeScriptInputs(w);
    ASSERT_FALSE(fs::writeFile(w.dir.file("lookup.ps1"), std::string(wingetCatalogLookupScript)));
    ASSERT_FALSE(fs::writeFile(w.dir.file("refresh.ps1"), std::string(wingetSourceRefreshScript)));
    scriptWords values = refreshOf(w.dir.file("source2.msix"), sha256);
    values.insert(values.end(), {"TARNWICK_WINGET_PACKAGE_ID=" + kGreekVersionRow.id,
                                 "PROBED_SCRIPTS=" + w.dir.file("lookup.ps1") + "\n" + w.dir.file("refresh.ps1"),
                                 "PROBE_VERDICT=" + w.dir.file("verdict")});
    values.insert(values.end(), c.env.begin(), c.env.end());
    auto run = w.powerShell({"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", kConsoleEncodingProbe}, values);
    ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
    EXPECT_EQ(fileText(w.dir.file("verdict")), "iso-8859-1\niso-8859-1\n") << c.name;
    const std::string reports =
        "{\"status\":\"passed\",\"identity\":\"" + kSourceFamily + "\",\"signature_kind\":\"Store\","
        "\"source_version\":\"" + kInstalledVersion + "\",\"package_id\":\"C.D\",\"latest_version\":\"" +
        kGreekVersionRow.latest + "\",\"version_data_sha256\":\"" + kGreekVersionRow.hash + "\"}\n"
        "{\"status\":\"passed\",\"catalog_sha256\":\"" + sha256 + "\",\"identity\":\"" + kSourceFamily +
        "\",\"source_version_before\":\"" + kInstalledVersion + "\",\"source_version_after\":\"2024.2.2.2\","
        "\"deployment\":\"updated\",\"signature_kind\":\"Store\",\"source_trust_unchanged\":true,"
        "\"source_identity_unchanged\":true}\n";
    EXPECT_EQ(run.out, c.stops ? "" : reports) << c.name;
    EXPECT_EQ(run.err, c.stops ? localized + "\n" + localized + "\n" : "") << c.name;
  }
}

}  // namespace
}  // namespace tw
